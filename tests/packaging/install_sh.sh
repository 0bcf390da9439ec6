#!/usr/bin/env bash
# install.sh from the source tree on this machine: refuses without root, installs, is idempotent,
# repairs the settings' owner without following what the service user put there, uninstalls
# keeping the settings, purges. Needs root; leaves nothing behind. Skipped where tarvix is
# installed for real. (install_sh_systemd.sh runs it under a real systemd.)
set -eu
# shellcheck source=lib.sh source-path=SCRIPTDIR
. "$(dirname "$0")/lib.sh"

src=$1 bin=$2

[ "$(id -u)" -eq 0 ] || skip "needs root"
if dpkg-query -W -f='${Status}' tarvix 2>/dev/null | grep -q installed || [ -e /usr/bin/tarvix ] ||
	getent passwd tarvix >/dev/null || [ -e /etc/tarvix ]; then
	skip "tarvix is installed on this machine; the round trip would disturb it"
fi

cleanup() {
	rm -f /usr/bin/tarvix /lib/systemd/system/tarvix.service /etc/systemd/system/multi-user.target.wants/tarvix.service
	rm -rf /etc/tarvix /usr/lib/tarvix
	if getent passwd tarvix >/dev/null; then userdel tarvix || true; fi
	if getent group tarvix >/dev/null; then groupdel tarvix || true; fi
}
trap cleanup EXIT

owner_mode() { stat -c '%U:%G %a' "$1" 2>&1 || true; }
gone() { [ ! -e "$1" ] && [ ! -L "$1" ]; }
has_entry() { getent "$1" "$2" >/dev/null; }
no_entry() { ! has_entry "$@"; }
# run_install ARGS...: runs install.sh, leaving its output in $out and its status in $rc.
run_install() {
	rc=0
	out=$(sh "$src/install.sh" "$@" 2>&1) || rc=$?
	printf '%s\n' "$out"
}

# --- without root: refused, nothing changed --------------------------------------------------------
# (a copy, as the tree may sit where nobody cannot read)
public=$(mktemp -d)
chmod 0755 "$public"
install -m 0644 "$src/install.sh" "$public/install.sh"
rc=0
out=$(cd / && runuser -u nobody -- sh "$public/install.sh" --binary "$bin" 2>&1) || rc=$?
rm -rf "$public"
check "refused without root (status $rc)" [ "$rc" -eq 1 ]
check "says it needs root: $out" grep -q 'must be run as root' <<<"$out"
check "nothing installed without root" gone /usr/bin/tarvix

run_install --frobnicate
check "an unknown option is a usage error (status $rc)" [ "$rc" -eq 2 ]

# --- install, twice --------------------------------------------------------------------------------
installed_state() {
	check "install.sh exits 0" [ "$rc" -eq 0 ]
	check "/usr/bin/tarvix is the built program" cmp -s /usr/bin/tarvix "$bin"
	check "/usr/bin/tarvix: $(owner_mode /usr/bin/tarvix)" [ "$(owner_mode /usr/bin/tarvix)" = "root:root 755" ]
	check "the hold library built beside it" cmp -s /usr/lib/tarvix/libtarvix_hold.so "$(dirname "$bin")/libtarvix_hold.so"
	check "hold library: $(owner_mode /usr/lib/tarvix/libtarvix_hold.so)" \
		[ "$(owner_mode /usr/lib/tarvix/libtarvix_hold.so)" = "root:root 644" ]
	check "the unit is packaging/tarvix.service" cmp -s /lib/systemd/system/tarvix.service "$src/packaging/tarvix.service"
	check "unit: $(owner_mode /lib/systemd/system/tarvix.service)" [ "$(owner_mode /lib/systemd/system/tarvix.service)" = "root:root 644" ]
	check "one user tarvix" [ "$(getent passwd | grep -c '^tarvix:')" -eq 1 ]
	check "tarvix cannot log in" [ "$(getent passwd tarvix | cut -d: -f7)" = /usr/sbin/nologin ]
	check "/etc/tarvix: $(owner_mode /etc/tarvix)" [ "$(owner_mode /etc/tarvix)" = "tarvix:tarvix 700" ]
	check "no temporary files left" [ -z "$(ls /usr/bin/tarvix.new /lib/systemd/system/tarvix.service.new 2>/dev/null)" ]
	if [ -d /run/systemd/system ]; then
		check "says the service runs" grep -q 'enabled and running' <<<"$out"
	else
		check "says systemd is not running" grep -q 'systemd is not running' <<<"$out"
	fi
	if command -v systemctl >/dev/null; then
		check "the unit is enabled" [ -L /etc/systemd/system/multi-user.target.wants/tarvix.service ]
	fi
}
run_install --binary "$bin"
installed_state
check "prints the default panel address" grep -qF 'admin panel: http://127.0.0.1:8787/' <<<"$out"
check "the service user runs the program" [ "$(runuser -u tarvix -- /usr/bin/tarvix version)" = "$("$bin" version)" ]

# Settings (another port, every address) that root wrote by hand, and a link the service user
# planted to a file of root's: the settings go back to tarvix, the link is not followed.
umask 077
printf '{\n  "web": {\n    "bind": "0.0.0.0",\n    "port": 9123\n  }\n}\n' >/etc/tarvix/config.json
umask 022
secret=$(mktemp)
runuser -u tarvix -- ln -s "$secret" /etc/tarvix/planted
chmod 0755 /etc/tarvix
run_install --binary "$bin"
installed_state
check "prints the panel address of the settings" grep -qF 'admin panel: http://127.0.0.1:9123/' <<<"$out"
check "the settings root wrote are given to tarvix: $(owner_mode /etc/tarvix/config.json)" \
	[ "$(owner_mode /etc/tarvix/config.json)" = "tarvix:tarvix 600" ]
check "a link planted in /etc/tarvix is not followed: $(owner_mode "$secret")" [ "$(stat -c %U "$secret")" = root ]
rm -f "$secret"
check "the settings are kept" grep -q 9123 /etc/tarvix/config.json

# --- uninstall, twice: the settings and the user stay ----------------------------------------------------
for i in 1 2; do
	run_install --uninstall
	check "--uninstall ($i) exits 0" [ "$rc" -eq 0 ]
	check "--uninstall ($i) removes the program" gone /usr/bin/tarvix
	check "--uninstall ($i) removes the hold library" gone /usr/lib/tarvix
	check "--uninstall ($i) removes the unit" gone /lib/systemd/system/tarvix.service
	check "--uninstall ($i) removes the enablement" gone /etc/systemd/system/multi-user.target.wants/tarvix.service
	check "--uninstall ($i) keeps the settings" grep -q 9123 /etc/tarvix/config.json
	check "--uninstall ($i) keeps the user" has_entry passwd tarvix
done

# --- purge, twice: nothing is left ------------------------------------------------------------------
for i in 1 2; do
	run_install --purge
	check "--purge ($i) exits 0" [ "$rc" -eq 0 ]
	check "--purge ($i) removes the settings" gone /etc/tarvix
	check "--purge ($i) removes the user" no_entry passwd tarvix
	check "--purge ($i) removes the group" no_entry group tarvix
done

finish
