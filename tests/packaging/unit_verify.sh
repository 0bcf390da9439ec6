#!/usr/bin/env bash
# systemd's own checks of packaging/tarvix.service, in a scratch root that holds the system's
# units, the built executable at /usr/bin/tarvix and its manual page. Any diagnostic fails the test.
set -eu
src=$1 bin=$2
# shellcheck source=lib.sh source-path=SCRIPTDIR
. "$(dirname "$0")/lib.sh"

command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"
[ -d /lib/systemd/system ] || skip "no systemd units on this machine"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/bin" "$root/etc/systemd/system" "$root/lib/systemd"
cp -a /lib/systemd/system "$root/lib/systemd/"
cp "$bin" "$root/usr/bin/tarvix"
cp "$src/packaging/tarvix.service" "$root/etc/systemd/system/"
# The unit's Documentation= names the manual page, which verify looks up with man.
mkdir -p "$root/usr/share/man/man1"
cp "$src/packaging/tarvix.1" "$root/usr/share/man/man1/"

out=$(MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" tarvix.service 2>&1) || fail "systemd-analyze verify exited with $?"
if [ -n "$out" ]; then fail "systemd-analyze verify reported: $out"; else pass "systemd-analyze verify is silent"; fi

unit=$root/etc/systemd/system/tarvix.service
# ffmpeg is found through PATH: the unit's PATH must hold /usr/bin.
path_line=$(grep -E '^Environment=PATH=' "$unit" || true)
if [[ ":${path_line#Environment=PATH=}:" == *:/usr/bin:* ]]; then pass "PATH has /usr/bin"; else fail "PATH lacks /usr/bin: $path_line"; fi
# The stop timeout covers the web server's 10 s and the relays' 5 s.
t=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s\{0,1\}$/\1/p' "$unit")
if [ -n "$t" ] && [ "$t" -gt 15 ]; then pass "TimeoutStopSec=$t"; else fail "TimeoutStopSec must exceed 15 s, got '$t'"; fi
# Memory is capped as a share of the box's, throttled before it is limited, with room left for
# the rest of the box; an OOM kill of one ffmpeg does not stop the service.
high=$(sed -n 's/^MemoryHigh=\([0-9]*\)%$/\1/p' "$unit")
max=$(sed -n 's/^MemoryMax=\([0-9]*\)%$/\1/p' "$unit")
if [ -n "$high" ] && [ -n "$max" ] && [ "$high" -ge 25 ] && [ "$high" -lt "$max" ] && [ "$max" -le 90 ]; then
	pass "MemoryHigh=$high% MemoryMax=$max%"
else
	fail "MemoryHigh= and MemoryMax= must be shares of memory, 25% <= High < Max <= 90%; got '$high' and '$max'"
fi
if grep -qx 'OOMPolicy=continue' "$unit"; then pass "OOMPolicy=continue"; else fail "OOMPolicy=continue is missing"; fi
finish
