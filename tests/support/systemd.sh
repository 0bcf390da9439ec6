# A real systemd for the service tests: booted as PID 1 of fresh PID, mount, UTS, IPC and
# network namespaces, ended by the PID this fixture started. Needs root. Source it from bash:
#
#   sd_possible DIR...  whether a systemd can boot here and see DIRs (prints why not)
#   sd_boot DIR       boots; DIR holds the boot script and log and must be reachable from inside
#                     (not under /tmp or /var/tmp, which are private tmpfs mounts there)
#   sd CMD...         runs a command inside the namespaces (systemctl, dpkg, curl, ...)
#   sd_end            kills the namespace's PID 1, which ends every process inside; safe to call
#                     twice and from an EXIT trap
#   sd_tarvix_absent  true when the machine has no tarvix of its own (no package, program,
#                     user or settings); tests skip otherwise
#   sd_cleanup        for an EXIT trap: sd_end, then, after sd_tarvix_absent said so, removes
#                     from the machine whatever of tarvix the test installed (the package or
#                     install.sh's files, the unit's links and drop-ins, the settings, the user),
#                     and DIR
#
# Inside, the root file system is the machine's own, so files written there (a package's
# files, its user) are real: sd_cleanup removes them, pass or fail. What the boot would change
# on the machine stays private: /run, /tmp and /var/tmp are fresh tmpfs mounts (booting
# systemd empties /tmp), the journal is kept in memory, every unit the machine itself enables
# (its databases, web servers, timers such as the package updates) is masked for this boot
# only, and policy-rc.d is replaced by one that allows starts, so maintainer scripts start
# services as they do on a real machine. The network namespace has only loopback: services,
# cameras and ingests started inside talk on 127.0.0.1.
# shellcheck shell=bash

SD_PID=""     # systemd, as seen from outside
SD_UNSHARE="" # the unshare process started by sd_boot
SD_DIR=""
SD_OWNS_TARVIX="" # set by sd_tarvix_absent: what the test installs may be removed

sd() {
	nsenter -t "$SD_PID" -m -p -u -i -n -- "$@"
}

# Whether this machine can boot a namespaced systemd that sees the given directories (prints
# why not). The boot mounts fresh file systems on /tmp and /var/tmp, so a tree below them is out
# of sight inside.
sd_possible() {
	if [ "$(id -u)" -ne 0 ]; then
		echo "needs root"
		return 1
	fi
	local d
	for d in "$@"; do
		case "$(realpath -m "$d")" in
		/tmp | /tmp/* | /var/tmp | /var/tmp/*)
			echo "$d is below /tmp or /var/tmp, which the booted systemd does not see; use a checkout elsewhere"
			return 1
			;;
		esac
	done
	local tool
	for tool in unshare nsenter /lib/systemd/systemd systemctl; do
		command -v "$tool" >/dev/null || {
			echo "$tool is missing"
			return 1
		}
	done
	return 0
}

sd_boot() {
	SD_DIR=$1
	case "$SD_DIR" in
	/tmp | /tmp/* | /var/tmp | /var/tmp/* | "")
		echo "sd_boot: $SD_DIR is not reachable from inside the namespace" >&2
		return 1
		;;
	esac
	printf '#!/bin/sh\nexit 0\n' >"$SD_DIR/policy-rc.d"
	chmod 0755 "$SD_DIR/policy-rc.d"
	cat >"$SD_DIR/boot.sh" <<'EOF'
#!/bin/bash
# Runs as PID 1 of the new namespaces, then becomes systemd. Any failure stops before systemd.
set -eu
dir=$1
mount --make-rprivate /
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /var/tmp
for m in /run /tmp /var/tmp; do
	[ "$(stat -f -c %T "$m")" = tmpfs ] || { echo "boot: $m is not private" >&2; exit 1; }
done
if ! mountpoint -q /sys/fs/cgroup/systemd; then
	mkdir -p /sys/fs/cgroup/systemd
	mount -t cgroup -o none,name=systemd cgroup /sys/fs/cgroup/systemd
fi
mkdir -p /run/systemd/system /run/systemd/journald.conf.d
for link in /etc/systemd/system/*.wants/*; do
	[ -L "$link" ] || [ -e "$link" ] || continue
	ln -sf /dev/null "/run/systemd/system/${link##*/}"
done
printf '[Journal]\nStorage=volatile\n' >/run/systemd/journald.conf.d/volatile.conf
if [ -e /usr/sbin/policy-rc.d ]; then mount --bind "$dir/policy-rc.d" /usr/sbin/policy-rc.d; fi
ip link set lo up 2>/dev/null || true
exec /lib/systemd/systemd --system --unit=multi-user.target
EOF
	chmod 0755 "$SD_DIR/boot.sh"
	setsid unshare --pid --fork --mount --uts --ipc --net --mount-proc --propagation private \
		"$SD_DIR/boot.sh" "$SD_DIR" </dev/null >"$SD_DIR/boot.log" 2>&1 &
	SD_UNSHARE=$!
	local i comm
	for ((i = 0; i < 100; i++)); do
		SD_PID=$(pgrep -P "$SD_UNSHARE" | head -n 1 || true)
		if [ -n "$SD_PID" ]; then
			comm=$(cat "/proc/$SD_PID/comm" 2>/dev/null || true)
			[ "$comm" = systemd ] && break
		fi
		kill -0 "$SD_UNSHARE" 2>/dev/null || break
		sleep 0.1
	done
	if [ "${comm:-}" != systemd ]; then
		echo "sd_boot: systemd did not start:" >&2
		cat "$SD_DIR/boot.log" >&2
		sd_end
		return 1
	fi
	# systemctl answers once systemd has opened its socket; then it waits for the boot to end.
	local state=""
	for ((i = 0; i < 240; i++)); do
		state=$(timeout 120 nsenter -t "$SD_PID" -m -p -u -i -n -- systemctl is-system-running --wait 2>&1 || true)
		case "$state" in *"Failed to connect"*) sleep 0.5 ;; *) break ;; esac
	done
	if [ "$state" != running ]; then
		echo "sd_boot: the system is '$state'" >&2
		sd systemctl --failed --no-pager >&2 || true
		[ "$state" = degraded ] || {
			sd_end
			return 1
		}
	fi
	return 0
}

sd_end() {
	if [ -n "$SD_PID" ]; then
		kill -KILL "$SD_PID" 2>/dev/null || true
		SD_PID=""
	fi
	if [ -n "$SD_UNSHARE" ]; then
		wait "$SD_UNSHARE" 2>/dev/null || true
		SD_UNSHARE=""
	fi
}

sd_tarvix_absent() {
	if dpkg-query -W -f='${Status}' tarvix 2>/dev/null | grep -q installed || [ -e /usr/bin/tarvix ] ||
		getent passwd tarvix >/dev/null || [ -e /etc/tarvix ]; then
		return 1
	fi
	SD_OWNS_TARVIX=1
}

sd_cleanup() {
	sd_end
	if [ -n "$SD_OWNS_TARVIX" ]; then
		dpkg --purge tarvix >/dev/null 2>&1 || true
		rm -rf /usr/bin/tarvix /lib/systemd/system/tarvix.service /etc/tarvix /etc/systemd/system/tarvix.service.d \
			/etc/systemd/system/multi-user.target.wants/tarvix.service \
			/var/lib/systemd/deb-systemd-helper-enabled/tarvix.service.dsh-also \
			/var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/tarvix.service \
			/var/lib/systemd/deb-systemd-helper-masked/tarvix.service
		if getent passwd tarvix >/dev/null; then userdel tarvix || true; fi
		if getent group tarvix >/dev/null; then groupdel tarvix || true; fi
	fi
	if [ -n "$SD_DIR" ]; then rm -rf "$SD_DIR"; fi
}
