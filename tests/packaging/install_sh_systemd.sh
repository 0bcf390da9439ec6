#!/usr/bin/env bash
# install.sh under a real systemd (booted in namespaces, tests/support/systemd.sh): the service is
# ready when the script returns, shows its status, serves the panel and relays; install.sh
# --purge stops it, leaves no ffmpeg and removes every file, the settings and the user. Needs
# root; removes what it installed, pass or fail.
set -eu
src=$1 bin=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh source-path=SCRIPTDIR
. "$here/lib.sh"
# shellcheck source=../support/systemd.sh source-path=SCRIPTDIR
. "$here/../support/systemd.sh"

why=$(sd_possible "$src" "$(dirname "$bin")") || skip "$why"
sd_tarvix_absent || skip "tarvix is installed on this machine; the test would disturb it"

# Outside /tmp: the namespace has a /tmp of its own. sd_boot takes it over, and sd_cleanup removes it.
WORK=$(mktemp -d "$(dirname "$bin")/systemd-test.XXXXXX")
chmod 0755 "$WORK"
SD_DIR=$WORK
trap sd_cleanup EXIT

sd_boot "$WORK" || {
	fail "systemd did not boot"
	finish
}
start_media "$src" || fail "the camera or the ingest did not start"

# --- install: ready when the script returns ---------------------------------------------------------
if out=$(sd sh "$src/install.sh" --binary "$bin" 2>&1); then pass "install.sh"; else fail "install.sh: $out"; fi
printf '%s\n' "$out"
check "says the service runs" grep -q 'enabled and running' <<<"$out"
check "the unit is Type=notify" [ "$(unit_prop Type)" = notify ]
check "active when install.sh returns: $(unit_prop ActiveState)/$(unit_prop SubState)" \
	[ "$(unit_prop ActiveState)/$(unit_prop SubState)" = active/running ]
check "enabled: $(sd systemctl is-enabled tarvix)" [ "$(sd systemctl is-enabled tarvix)" = enabled ]
status_text=$(unit_prop StatusText)
check "status line: $status_text" [ "$status_text" = "0 relays on air, 0 waiting, 0 failing; panel on http://127.0.0.1:8787" ]
api GET /api/state
check "the panel answers at once ($code): $reply" grep -q '"needs_setup":true' <<<"$reply"
api POST /api/setup '{"password":"service test password"}'
copy=$(add_rule Copy rtsp://127.0.0.1:8554/h264aac rtmp://127.0.0.1:1935/live/copy) || fail "no rule"
check "a relay goes on air under the sandbox" wait_for 60 rule_is "$copy" running
check "the ingest gets it" [ "$(ingest_codec copy v)" = h264 ]

# --- install.sh again restarts the service with its settings --------------------------------------------
pid0=$(unit_prop MainPID)
sd sh "$src/install.sh" --binary "$bin" >/dev/null 2>&1 || fail "install.sh a second time"
check "the second run restarted the service" [ "$(unit_prop MainPID)" != "$pid0" ]
check "the relay is on air again" wait_for 60 rule_is "$copy" running

# --- purge: stopped, nothing left -------------------------------------------------------------------------
check "ffmpeg runs before the purge" [ -n "$(ffmpeg_pids)" ]
if out=$(sd sh "$src/install.sh" --purge 2>&1); then pass "install.sh --purge"; else fail "install.sh --purge: $out"; fi
printf '%s\n' "$out"
lacks_line() { ! grep -q "$1" <<<"$2"; }
gone() { [ ! -e "$1" ] && [ ! -L "$1" ]; }
check "no ffmpeg after the purge: $(ffmpeg_pids | tr '\n' ' ')" [ -z "$(ffmpeg_pids)" ]
check "the log says the service stopped" grep -q 'service stopped' <<<"$(sd journalctl -u tarvix -o cat --no-pager)"
check "systemd no longer knows the unit: $(unit_prop LoadState)" [ "$(unit_prop LoadState)" = not-found ]
for f in /usr/bin/tarvix /usr/lib/tarvix /lib/systemd/system/tarvix.service /etc/systemd/system/multi-user.target.wants/tarvix.service /etc/tarvix; do
	check "$f removed" gone "$f"
done
check "no user tarvix" lacks_line '^tarvix:' "$(getent passwd)"
check "no group tarvix" lacks_line '^tarvix:' "$(getent group)"
finish
