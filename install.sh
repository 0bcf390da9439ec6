#!/bin/sh
# Installs tarvix as a systemd service, or removes it again.
#
#   install.sh [--binary PATH]   install or update: the executable (/usr/bin/tarvix), the unit,
#                                the system user "tarvix" and the settings directory /etc/tarvix,
#                                then enable and (re)start the service
#   install.sh --uninstall       stop the service and remove the executable and the unit;
#                                the settings and the user stay
#   install.sh --purge           the same, and remove the settings and the user as well
#
# Run from the source tree it installs build/tarvix (or --binary PATH). When the Debian package
# is installed, the package owns the files: this script then only makes sure that the user, the
# settings directory and the enabled service are in place, and hands removal to dpkg.
# Running it again is harmless.
set -eu

BIN=/usr/bin/tarvix
HOLD_DIR=/usr/lib/tarvix
UNIT_DIR=/lib/systemd/system
UNIT=$UNIT_DIR/tarvix.service

say() { printf 'install.sh: %s\n' "$*"; }
die() {
	printf 'install.sh: error: %s\n' "$*" >&2
	exit 1
}

usage() {
	cat <<'EOF'
usage: install.sh [--binary PATH] | --uninstall | --purge
  (no option)     install or update tarvix as a service and start it
  --binary PATH   the tarvix executable to install (default: build/tarvix beside this script)
  --uninstall     stop the service, remove the executable and the unit; keep the settings
  --purge         like --uninstall, and also remove /etc/tarvix and the user "tarvix"
EOF
}

action=install
binary=""
while [ $# -gt 0 ]; do
	case "$1" in
	--uninstall) action=uninstall ;;
	--purge) action=purge ;;
	--binary)
		[ $# -ge 2 ] || die "--binary needs a path"
		binary=$2
		shift
		;;
	--binary=*) binary=${1#--binary=} ;;
	-h | --help)
		usage
		exit 0
		;;
	*)
		usage >&2
		exit 2
		;;
	esac
	shift
done

[ "$(id -u)" -eq 0 ] || die "must be run as root (try: sudo sh $0)"

here=$(cd "$(dirname "$0")" && pwd)

# The user and settings steps the package's maintainer scripts take as well: beside this script
# in the source tree, or where the package puts them.
setup=$here/packaging/setup.sh
[ -f "$setup" ] || setup=/usr/share/tarvix/setup.sh
[ -f "$setup" ] || die "missing packaging/setup.sh beside $0"
# shellcheck source=packaging/setup.sh
. "$setup"

# systemd is the service manager only when it runs as PID 1.
systemd_running() { [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; }

package_status() {
	if command -v dpkg-query >/dev/null 2>&1; then
		dpkg-query -W -f='${Status}' tarvix 2>/dev/null || true
	fi
}
packaged() { [ "$(package_status)" = "install ok installed" ]; }
# Removed, with its settings still recorded by dpkg.
package_config_left() { [ "$(package_status)" = "deinstall ok config-files" ]; }

ensure_user() {
	if tarvix_user_exists; then
		return
	fi
	tarvix_add_user
	say "created the system user $TARVIX_USER"
}

# The panel's address as the settings file has it (defaults when there is no file yet).
panel_address() {
	bind=127.0.0.1
	port=8787
	if [ -f "$TARVIX_SETTINGS/config.json" ]; then
		b=$(sed -n 's/^ *"bind": *"\([^"]*\)".*/\1/p' "$TARVIX_SETTINGS/config.json" | head -n 1)
		p=$(sed -n 's/^ *"port": *\([0-9][0-9]*\).*/\1/p' "$TARVIX_SETTINGS/config.json" | head -n 1)
		if [ -n "$b" ]; then bind=$b; fi
		if [ -n "$p" ]; then port=$p; fi
	fi
	# listening on every address: this machine reaches it on the loopback one
	if [ "$bind" = "0.0.0.0" ]; then bind=127.0.0.1; fi
	printf 'http://%s:%s/\n' "$bind" "$port"
}

enable_and_start() {
	if systemd_running; then
		systemctl daemon-reload
		systemctl enable --quiet tarvix.service
		# restart, so that an update runs the new executable
		systemctl restart tarvix.service
		say "the service is enabled and running (systemctl status tarvix, journalctl -u tarvix)"
	else
		if command -v systemctl >/dev/null 2>&1; then
			systemctl enable --quiet tarvix.service 2>/dev/null || true
		fi
		say "systemd is not running on this machine: the files are installed, the service is not started"
		say "start it by hand with: runuser -u $TARVIX_USER -- $BIN run -config $TARVIX_SETTINGS/config.json"
	fi
	say "admin panel: $(panel_address)"
}

stop_and_disable() {
	if systemd_running; then
		systemctl disable --now --quiet tarvix.service 2>/dev/null || true
	elif command -v systemctl >/dev/null 2>&1; then
		systemctl disable --quiet tarvix.service 2>/dev/null || true
	fi
	# Without systemctl nothing else removes the enablement link.
	rm -f /etc/systemd/system/multi-user.target.wants/tarvix.service
}

do_install() {
	if packaged; then
		say "the Debian package tarvix is installed: using its $BIN and $UNIT"
	else
		[ -n "$binary" ] || binary=$here/build/tarvix
		if [ ! -f "$binary" ] || [ ! -x "$binary" ]; then
			die "no tarvix executable at $binary (build it with 'make build', or pass --binary PATH)"
		fi
		version=$("$binary" version) || die "$binary does not run"
		[ -f "$here/packaging/tarvix.service" ] || die "missing $here/packaging/tarvix.service"
		# Copy beside the target, then rename: a running service keeps its old executable.
		install -m 0755 "$binary" "$BIN.new"
		mv -f "$BIN.new" "$BIN"
		# The library it preloads into on-demand rules' ffmpeg, built beside it; without it they
		# start ffmpeg at "start".
		hold=$(dirname "$binary")/libtarvix_hold.so
		if [ -f "$hold" ]; then
			mkdir -p "$HOLD_DIR"
			install -m 0644 "$hold" "$HOLD_DIR/libtarvix_hold.so.new"
			mv -f "$HOLD_DIR/libtarvix_hold.so.new" "$HOLD_DIR/libtarvix_hold.so"
		fi
		mkdir -p "$UNIT_DIR"
		install -m 0644 "$here/packaging/tarvix.service" "$UNIT.new"
		mv -f "$UNIT.new" "$UNIT"
		say "installed $BIN ($version) and $UNIT"
	fi
	ensure_user
	tarvix_own_settings
	enable_and_start
}

do_remove() {
	if packaged; then
		# The package's own scripts do the same, and dpkg keeps its records right.
		if [ "$action" = purge ]; then
			say "removing the Debian package tarvix with its settings (dpkg --purge tarvix)"
			exec dpkg --purge tarvix
		fi
		say "removing the Debian package tarvix, keeping the settings (dpkg --remove tarvix)"
		exec dpkg --remove tarvix
	fi
	stop_and_disable
	for f in "$BIN" "$UNIT" "$HOLD_DIR"; do
		if [ -e "$f" ]; then
			rm -rf "$f"
			say "removed $f"
		fi
	done
	if systemd_running; then
		systemctl daemon-reload
	fi
	if [ "$action" = purge ]; then
		if [ -e "$TARVIX_SETTINGS" ]; then
			rm -rf "$TARVIX_SETTINGS"
			say "removed the settings $TARVIX_SETTINGS"
		fi
		if [ -e /var/cache/tarvix ]; then
			rm -rf /var/cache/tarvix
			say "removed the slate cache /var/cache/tarvix"
		fi
		had_user=false
		if tarvix_user_exists; then had_user=true; fi
		tarvix_remove_user
		if $had_user; then say "removed the user $TARVIX_USER"; fi
		if package_config_left; then
			say "purging what dpkg remembers of the removed package tarvix (dpkg --purge tarvix)"
			dpkg --purge tarvix
		fi
	elif [ -e "$TARVIX_SETTINGS" ]; then
		say "kept the settings in $TARVIX_SETTINGS and the user $TARVIX_USER (--purge removes them)"
	fi
	say "tarvix is uninstalled"
}

case "$action" in
install) do_install ;;
*) do_remove ;;
esac
