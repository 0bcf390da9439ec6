#!/usr/bin/env bash
# The maintainer scripts where systemd is the service manager: start on install, restart on
# upgrade (never a stop first), stop on removal, each after the units are reloaded. Run in a
# private mount namespace where /run/systemd/system exists and systemctl and deb-systemd-invoke
# are stand-ins that only record their arguments; dpkg and everything else are real. Needs root.
set -eu

# shellcheck source=lib.sh source-path=SCRIPTDIR
. "$(dirname "$0")/lib.sh"

if [ "${1:-}" = --inside ]; then
	# In the namespace: $2 the package, $3 the record, $4 a scratch directory.
	deb=$2 record=$3 scratch=$4
	stand_in_systemd "$record" "$scratch"
	step() {
		echo "== $1" >>"$record"
		shift
		"$@" >>"$scratch/dpkg.log" 2>&1
	}
	step install dpkg -i "$deb"
	step upgrade dpkg -i "$deb"
	step remove dpkg -r tarvix
	step purge dpkg -P tarvix
	exit 0
fi

build=$2

[ "$(id -u)" -eq 0 ] || skip "needs root"
can_stand_in_systemd || skip "cannot stand in for systemd here (no unshare, mount namespace or systemd files)"
if dpkg-query -W -f='${Status}' tarvix 2>/dev/null | grep -q installed || [ -e /usr/bin/tarvix ] ||
	getent passwd tarvix >/dev/null || [ -e /etc/tarvix ]; then
	skip "tarvix is installed on this machine; the round trip would disturb it"
fi

work=$(mktemp -d)
cleanup() {
	dpkg --purge tarvix >/dev/null 2>&1 || true
	if getent passwd tarvix >/dev/null; then userdel tarvix || true; fi
	if getent group tarvix >/dev/null; then groupdel tarvix || true; fi
	rm -rf /etc/tarvix "$work"
}
trap cleanup EXIT

if ! (cd "$build" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") >"$work/cpack.log" 2>&1; then
	cat "$work/cpack.log" >&2
	fail "cpack failed"
	finish
fi
deb=$(ls "$work"/out/tarvix_*.deb)
record=$work/record
: >"$record"
# Another package manager may hold dpkg's lock: try again a few times.
for ((i = 0; i < 30; i++)); do
	: >"$record"
	unshare -m --propagation private bash "$0" --inside "$deb" "$record" "$work" || true
	grep -qi 'lock' "$work/dpkg.log" 2>/dev/null || break
	dpkg --purge tarvix >/dev/null 2>&1 || true
	rm -f "$work/dpkg.log"
	sleep 5
done
cat "$record"

# The calls of one step, in order, without the lines that name another unit.
calls() { sed -n "/^== $1\$/,/^== /p" "$record" | grep -v '^== ' | grep -E 'tarvix|daemon-reload' || true; }

install_calls=$(calls install)
check "install reloads, then starts" [ "$(grep -E 'daemon-reload|start tarvix' <<<"$install_calls" | tail -n 2 | tr '\n' '|')" = \
	"systemctl --system daemon-reload|deb-systemd-invoke start tarvix.service|" ]
check "install tells where the panel is" grep -q 'open the admin panel at http://127.0.0.1:8787/' "$work/dpkg.log"
upgrade_calls=$(calls upgrade)
check "upgrade restarts: $upgrade_calls" grep -qx 'deb-systemd-invoke restart tarvix.service' <<<"$upgrade_calls"
lacks() { ! grep -q "$1" <<<"$2"; }
check "upgrade does not stop first" lacks 'stop tarvix' "$upgrade_calls"
remove_calls=$(calls remove)
check "remove stops first: $remove_calls" [ "$(head -n 1 <<<"$remove_calls")" = "deb-systemd-invoke stop tarvix.service" ]
check "remove then reloads the units" grep -q 'daemon-reload' <<<"$(tail -n +2 <<<"$remove_calls")"
check "purge removes the settings" [ ! -e /etc/tarvix ]
check "purge removes the user" lacks '^tarvix:' "$(getent passwd)"
finish
