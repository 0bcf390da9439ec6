#!/usr/bin/env bash
# The Debian package under a real systemd (booted in namespaces, tests/support/systemd.sh): dpkg
# starts the service, which is ready when systemctl returns; relays from the test camera to an
# RTMP ingest go on air inside the sandbox (a copy relay and an H.265 relay transcoded to H.264);
# a restart keeps the settings; a frozen agent is restarted by the watchdog; a stop leaves no
# ffmpeg; the journal files a failing relay as an error with one time stamp; apt purge leaves
# nothing. Needs root; purges what it installed, pass or fail.
set -eu
src=$1 build=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh source-path=SCRIPTDIR
. "$here/lib.sh"
# shellcheck source=../support/systemd.sh source-path=SCRIPTDIR
. "$here/../support/systemd.sh"

why=$(sd_possible "$src" "$build") || skip "$why"
sd_tarvix_absent || skip "tarvix is installed on this machine; the test would disturb it"

# Outside /tmp: the namespace has a /tmp of its own. sd_boot takes it over, and sd_cleanup removes it.
WORK=$(mktemp -d "$build/systemd-test.XXXXXX")
chmod 0755 "$WORK"
SD_DIR=$WORK
trap sd_cleanup EXIT

if ! (cd "$build" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$WORK/out") >"$WORK/cpack.log" 2>&1; then
	cat "$WORK/cpack.log" >&2
	fail "cpack failed"
	finish
fi
deb=$(ls "$WORK"/out/tarvix_*.deb)

sd_boot "$WORK" || {
	fail "systemd did not boot"
	finish
}
start_media "$src" || fail "the camera or the ingest did not start"

# --- install: the postinst starts the service, ready when systemctl returns ----------------------
if out=$(dpkg_waiting sd dpkg -i "$deb"); then pass "dpkg -i"; else
	printf '%s\n' "$out" >&2
	fail "dpkg -i failed"
	finish
fi
check "the unit is Type=notify" [ "$(unit_prop Type)" = notify ]
# The postinst's start has returned: a notify service is active only after READY=1.
check "active right after dpkg -i: $(unit_prop ActiveState)/$(unit_prop SubState)" \
	[ "$(unit_prop ActiveState)/$(unit_prop SubState)" = active/running ]
status_text=$(unit_prop StatusText)
check "status line: $status_text" [ "$status_text" = "0 relays on air, 0 waiting, 0 failing; panel on http://127.0.0.1:8787" ]
api GET /api/state
check "the panel answers at once ($code): $reply" grep -q '"needs_setup":true' <<<"$reply"
check "the watchdog is armed: $(unit_prop WatchdogUSec)" [ "$(unit_prop WatchdogUSec)" = 30s ]

# --- relays under the sandbox: a copy and an H.265 one transcoded ----------------------------------
api POST /api/setup '{"password":"service test password"}'
check "setup ($code)" [ "$code" = 200 ]
copy=$(add_rule Copy rtsp://127.0.0.1:8554/h264aac rtmp://127.0.0.1:1935/live/copy) || fail "no copy rule"
hevc=$(add_rule Hevc rtsp://127.0.0.1:8554/h265pcma rtmp://127.0.0.1:1935/live/hevc '"transcode_hevc":true') ||
	fail "no H.265 rule"
check "the copy relay goes on air" wait_for 60 rule_is "$copy" running
check "the H.265 relay goes on air" wait_for 60 rule_is "$hevc" running
check "the ingest gets H.264 from the copy relay" [ "$(ingest_codec copy v)" = h264 ]
check "the ingest gets H.264 from the H.265 relay" [ "$(ingest_codec hevc v)" = h264 ]
check "the ingest gets AAC from the H.265 relay's A-law" [ "$(ingest_codec hevc a)" = aac ]
on_air() { [ "$(unit_prop StatusText)" = "2 relays on air, 0 waiting, 0 failing; panel on http://127.0.0.1:8787" ]; }
check "status line with both on air: $(unit_prop StatusText)" wait_for 10 on_air
echo "--- systemctl status tarvix, two relays on air:"
sd systemctl status tarvix --no-pager --lines=0 || true
echo "---"
# The sandbox reaches ffmpeg: no privileges, no capabilities, a system call filter.
pids=$(ffmpeg_pids)
check "two ffmpeg run: $(tr '\n' ' ' <<<"$pids")" [ "$(wc -w <<<"$pids")" -eq 2 ]
for pid in $pids; do
	st=$(sd cat "/proc/$pid/status" | awk '/^(CapEff|CapBnd|NoNewPrivs|Seccomp):/ {printf "%s%s ", $1, $2}')
	check "ffmpeg $pid: no capabilities, no new privileges, a system call filter: $st" \
		[ "$st" = "CapEff:0000000000000000 CapBnd:0000000000000000 NoNewPrivs:1 Seccomp:2 " ]
	check "ffmpeg $pid runs as tarvix" [ "$(sd stat -c %U "/proc/$pid")" = tarvix ]
done

# --- restart keeps the settings ------------------------------------------------------------------
# From here on a system call outside the unit's filter kills the caller instead of failing
# quietly with EPERM: the relays coming back on air shows that ffmpeg needs none.
sd mkdir -p /etc/systemd/system/tarvix.service.d
printf '[Service]\nSystemCallErrorNumber=\n' | sd tee /etc/systemd/system/tarvix.service.d/filter.conf >/dev/null
sd systemctl daemon-reload
pid0=$(unit_prop MainPID)
sd systemctl restart tarvix
check "restart: a new process ($pid0 -> $(unit_prop MainPID))" [ "$(unit_prop MainPID)" != "$pid0" ]
api GET /api/rules
check "restart keeps the rules and the session" [ "$(json 'len(d)' <<<"$reply")" = 2 ]
check "both relays on air again, with nothing refused by the filter" wait_for 60 on_air

# --- the watchdog restarts a frozen agent -------------------------------------------------------------
printf '[Service]\nWatchdogSec=5s\nRestartSec=1s\n' | sd tee /etc/systemd/system/tarvix.service.d/watchdog.conf >/dev/null
sd systemctl daemon-reload
sd systemctl restart tarvix
check "short watchdog: $(unit_prop WatchdogUSec)" [ "$(unit_prop WatchdogUSec)" = 5s ]
sleep 12 # more than two periods: a live agent is not restarted
check "a live agent keeps running under a 5 s watchdog" [ "$(unit_prop NRestarts)" = 0 ]
frozen=$(unit_prop MainPID)
sd kill -STOP "$frozen"
restarted() { [ "$(unit_prop NRestarts)" = 1 ] && [ "$(unit_prop ActiveState)" = active ] && [ "$(unit_prop MainPID)" != "$frozen" ]; }
check "the frozen agent is restarted" wait_for 20 restarted
check "the journal names the watchdog" grep -q 'Watchdog timeout' <<<"$(sd journalctl -u tarvix --no-pager)"
sd rm -rf /etc/systemd/system/tarvix.service.d
sd systemctl daemon-reload
check "relays on air after the watchdog restart" wait_for 60 on_air

# --- stop with relays on air leaves no ffmpeg ----------------------------------------------------------
check "ffmpeg runs before the stop" [ -n "$(ffmpeg_pids)" ]
sd systemctl stop tarvix
check "stopped cleanly: $(unit_prop Result), status $(unit_prop ExecMainStatus)" \
	[ "$(unit_prop Result)/$(unit_prop ExecMainStatus)" = success/0 ]
check "no ffmpeg after the stop: $(ffmpeg_pids | tr '\n' ' ')" [ -z "$(ffmpeg_pids)" ]
check "the log says the service stopped" grep -q 'service stopped' <<<"$(sd journalctl -u tarvix -o cat --no-pager)"

# --- the journal: a failing relay is an error, with the journal's time stamp only ------------------------
sd systemctl start tarvix
bad=$(add_rule Broken rtsp://127.0.0.1:9/none rtmp://127.0.0.1:1935/live/broken) || fail "no failing rule"
errors() { sd journalctl -u tarvix -p err -o cat --no-pager; }
failing() { grep -q "^rule $bad: " <<<"$(errors)"; }
check "journalctl -p err shows the failing relay" wait_for 30 failing
line=$(sd journalctl -u tarvix -p err --no-pager -o short-iso | grep "rule $bad: " | head -n 1)
echo "journal: $line"
check "one time stamp on the line" [ "$(grep -oE '[0-9]{4}[-/][0-9]{2}[-/][0-9]{2}' <<<"$line" | wc -l)" -eq 1 ]
lacks_line() { ! grep -q "$1" <<<"$2"; }
check "relays on air are not errors" lacks_line "rule $copy: " "$(errors)"
check "the start is info, not an error" lacks_line 'admin panel is available' "$(errors)"

# --- apt purge leaves nothing ---------------------------------------------------------------------
files=$(sd dpkg-query -L tarvix | while read -r f; do [ -d "$f" ] || echo "$f"; done)
if out=$(sd env DEBIAN_FRONTEND=noninteractive apt-get purge -y -o DPkg::Lock::Timeout=300 tarvix 2>&1); then
	pass "apt purge"
else
	printf '%s\n' "$out" >&2
	fail "apt purge failed"
fi
left=$(for f in $files; do if [ -e "$f" ] || [ -L "$f" ]; then echo "$f"; fi; done)
check "every file of the package is gone: $left" [ -z "$left" ]
check "no user tarvix" lacks_line '^tarvix:' "$(getent passwd)"
check "no group tarvix" lacks_line '^tarvix:' "$(getent group)"
check "no /etc/tarvix" [ ! -e /etc/tarvix ]
check "no unit links left" [ -z "$(find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
	/var/lib/systemd/deb-systemd-helper-masked -name 'tarvix*' 2>/dev/null)" ]
check "systemd no longer knows the unit: $(unit_prop LoadState)" [ "$(unit_prop LoadState)" = not-found ]
check "no tarvix process" [ -z "$(sd pgrep -u tarvix 2>/dev/null || true)" ]
finish
