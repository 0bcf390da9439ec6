# Shared by the packaging tests: failures name what was expected; exit 77 means skipped.
# shellcheck shell=bash

failures=0
fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}
skip() {
	echo "SKIP: $*"
	exit 77
}
pass() { echo "ok: $*"; }
# Ends the test: non-zero when any check failed.
finish() {
	if [ "$failures" -ne 0 ]; then
		echo "$failures check(s) failed" >&2
		exit 1
	fi
	echo "all checks passed"
}
# check DESCRIPTION COMMAND...: runs the command, records a failure when it fails.
check() {
	local what=$1
	shift
	if "$@"; then pass "$what"; else fail "$what"; fi
}

# Inside a private mount namespace (unshare -m): makes systemd look like the running service
# manager, with systemctl and deb-systemd-invoke replaced by stand-ins that append their
# arguments to RECORD. SCRATCH holds the stand-ins.
stand_in_systemd() {
	local record=$1 scratch=$2 tool
	mount -t tmpfs tmpfs /run/systemd
	mkdir -p /run/systemd/system
	for tool in systemctl deb-systemd-invoke; do
		printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$record" >"$scratch/$tool"
		chmod 0755 "$scratch/$tool"
		mount --bind "$scratch/$tool" "/usr/bin/$tool"
	done
}
# Whether stand_in_systemd can work here.
can_stand_in_systemd() {
	[ -d /run/systemd ] && [ -x /usr/bin/systemctl ] && [ -x /usr/bin/deb-systemd-invoke ] &&
		command -v unshare >/dev/null && unshare -m --propagation private true 2>/dev/null
}
