#!/usr/bin/env bash
# The arm64 package end to end, under qemu's user-mode emulation: an arm64 Debian 12 root (made
# once by mmdebstrap, then taken from a cache), the package installed there with apt (which brings
# the arm64 ffmpeg), and `tarvix run` in that root relaying this machine's test camera to this
# machine's RTMP ingest: a copy relay, whose recording ffprobe reads, then an H.265 relay
# transcoded to H.264. Ends with figures (not checked): the agent's memory and threads on arm64
# with 10 relays on the benchmark's stub ffmpeg. Emulation is slow: bounds are generous, and no
# time measured here says anything about a board.
#
#   tests/arm64/e2e.sh SOURCE_DIR ARM64_BUILD_DIR      (the build holding tarvix_*_arm64.deb)
# TARVIX_ARM64_CACHE names the cache (default ~/.cache/tarvix-arm64). Needs root (chroot, mounts).
# Exit 77: skipped, with the reason.
set -eu
src=$1 build=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../packaging/lib.sh source-path=SCRIPTDIR
. "$here/../packaging/lib.sh"
# shellcheck source=lib.sh source-path=SCRIPTDIR
. "$here/lib.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root (chroot and mounts)"
if why=$(arm64_unrunnable); then skip "$why"; fi
command -v mmdebstrap >/dev/null || skip "mmdebstrap is missing: scripts/install-deps --arm64 installs it"
if [ ! -x /usr/sbin/nginx ] || [ ! -f /usr/lib/nginx/modules/ngx_rtmp_module.so ] || ! command -v ffprobe >/dev/null; then
	skip "the RTMP ingest or ffprobe is missing: scripts/install-deps --test installs them"
fi
deb=$(find "$build" -maxdepth 1 -name 'tarvix_*_arm64.deb' | sort | tail -n 1)
if [ -z "$deb" ]; then
	fail "no arm64 package in $build: make package ARCH=arm64 makes it"
	finish
fi

cache=${TARVIX_ARM64_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvix-arm64}
WORK=$(mktemp -d /tmp/tarvix-arm64.XXXXXX)
ROOT=$WORK/root
mkdir -p "$ROOT" "$WORK/rec" "$WORK/nginx/logs"
chmod 0777 "$WORK/rec"
pids=()
cleanup() {
	local pid
	for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
	arm64_root_release "$ROOT"
	wait 2>/dev/null || true
	if ! mountpoint -q "$ROOT/proc" && ! mountpoint -q "$ROOT/dev"; then rm -rf --one-file-system "$WORK"; fi
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
cam_port=$(free_port)
rtmp_port=$(free_port)
web_port=$(free_port)

# lib.sh's requests, sent from this machine to the agent in the root.
api() {
	local method=$1 path=$2 body=${3:-}
	local args=(-s -o "$WORK/reply" -w '%{http_code}' -b "$WORK/jar" -c "$WORK/jar" -X "$method" --max-time 30)
	if [ -n "$body" ]; then args+=(-H 'Content-Type: application/json' --data-binary "$body"); fi
	rm -f "$WORK/reply"
	code=$(curl "${args[@]}" "http://127.0.0.1:$web_port$path" 2>/dev/null) || code=000
	reply=$(cat "$WORK/reply" 2>/dev/null || true)
}
# recorded KEY: "codec,packets" of the first video stream that the ingest recorded under KEY.
recorded() {
	ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=codec_name,nb_read_packets \
		-of csv=p=0 "$WORK/rec/$1.flv" 2>/dev/null | head -n 1
}
recorded_h264() { [[ "$(recorded "$1")" =~ ^h264,([0-9]+)$ ]] && [ "${BASH_REMATCH[1]}" -ge "$2" ]; }
# start_agent LOG [ENV=VALUE...]: tarvix run in the root as the service user; its pid in $agent.
start_agent() {
	local log=$1
	shift
	env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@" \
		chroot --userspec=tarvix:tarvix "$ROOT" /usr/bin/tarvix run -config /etc/tarvix/config.json \
		</dev/null >"$log" 2>&1 &
	agent=$!
	pids+=("$agent")
	wait_for 120 grep -q 'admin panel is available at http://' "$log"
}
# in_root_count TEXT: how many processes of the root have TEXT in their command line.
in_root_count() {
	local dir n=0
	for dir in /proc/[0-9]*; do
		[ "$(readlink "$dir/root" 2>/dev/null)" = "$ROOT" ] || continue
		if tr '\0' ' ' <"$dir/cmdline" 2>/dev/null | grep -qF -- "$1"; then n=$((n + 1)); fi
	done
	echo "$n"
}
gone() { ! kill -0 "$agent" 2>/dev/null && [ "$(in_root_count ffmpeg)" = 0 ]; }
# stop_agent: SIGTERM, then the agent and every ffmpeg it started must be gone.
stop_agent() {
	kill -TERM "$agent"
	wait_for 60 gone
}

# --- the root and the package ---------------------------------------------------------------------
started=$SECONDS
if ! arm64_root_prepare "$cache" "$ROOT"; then
	fail "could not prepare the arm64 root"
	finish
fi
check "arm64 programs run in the root: $(in_root uname -m)" [ "$(in_root uname -m)" = aarch64 ]
cp "$deb" "$ROOT/tmp/"
if in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
	"/tmp/$(basename "$deb")" >"$WORK/apt.log" 2>&1; then
	pass "apt installs $(basename "$deb") in the root ($((SECONDS - started)) s with the root, emulated)"
else
	cat "$WORK/apt.log" >&2
	fail "apt could not install the package"
	finish
fi
# shellcheck disable=SC2016 # dpkg-query's own fields
arches=$(in_root dpkg-query -W -f '${Package}:${Architecture} ' ffmpeg tarvix)
check "the package and ffmpeg are arm64: $arches" [ "$arches" = "ffmpeg:arm64 tarvix:arm64 " ]
check "the service user exists" in_root id -u tarvix

# --- the camera and the ingest on this machine ---------------------------------------------------
cat >"$WORK/nginx/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
user root;
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log stderr warn;
events { worker_connections 256; }
rtmp {
  access_log off;
  server {
    listen 127.0.0.1:$rtmp_port;
    application live { live on; record all; record_path $WORK/rec; }
  }
}
EOF
/usr/bin/python3 "$src/tests/fixtures/camsim.py" --port "$cam_port" >"$WORK/camera.log" 2>&1 &
pids+=($!)
/usr/sbin/nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e stderr -g 'daemon off;' >"$WORK/nginx.log" 2>&1 &
pids+=($!)
check "the camera and the ingest listen" wait_for 30 bash -c \
	"exec 3<>/dev/tcp/127.0.0.1/$cam_port && exec 4<>/dev/tcp/127.0.0.1/$rtmp_port" 2>/dev/null

# --- the agent in the root, reached from this machine ---------------------------------------------
echo "{\"web\": {\"port\": $web_port}}" >"$ROOT/etc/tarvix/config.json"
in_root chown tarvix:tarvix /etc/tarvix/config.json
if ! start_agent "$WORK/agent.log"; then
	cat "$WORK/agent.log" >&2
	fail "the agent did not start in the root"
	finish
fi
page=$(curl -s --max-time 30 "http://127.0.0.1:$web_port/" || true)
check "the panel answers on port $web_port" grep -qi '<html' <<<"$page"
api GET /api/state
check "the panel asks for a password ($code)" grep -q '"needs_setup":true' <<<"$reply"
api POST /api/setup '{"password":"arm64 test password"}'
check "setup ($code)" [ "$code" = 200 ]

copy=$(add_rule Copy "rtsp://127.0.0.1:$cam_port/h264aac" "rtmp://127.0.0.1:$rtmp_port/live/copy") ||
	fail "no copy rule"
check "the copy relay goes on air" wait_for 180 rule_is "$copy" running
check "the ingest records at least 30 H.264 packets from the copy relay" wait_for 60 recorded_h264 copy 30
echo "recorded from the copy relay (codec,packets): $(recorded copy)"
hevc=$(add_rule Hevc "rtsp://127.0.0.1:$cam_port/h265pcma" "rtmp://127.0.0.1:$rtmp_port/live/hevc" \
	'"transcode_hevc":true') || fail "no H.265 rule"
check "the H.265 relay transcoded to H.264 goes on air" wait_for 300 rule_is "$hevc" running
check "the ingest records H.264 from the H.265 relay" wait_for 120 recorded_h264 hevc 1
echo "recorded from the H.265 relay (codec,packets): $(recorded hevc)"
echo "--- the agent's log and the rules' states, relays on air:"
cat "$WORK/agent.log"
api GET /api/rules
json "'\n'.join(r['name'] + ': ' + json.dumps(r['status']) for r in d)" <<<"$reply" || true
echo "---"
check "the agent stops on SIGTERM and leaves no ffmpeg" stop_agent

# --- figures, not checked: 10 relays on the benchmark's stub ffmpeg -------------------------------
# Under qemu-user each guest thread is a host thread, and the resident set includes qemu itself
# (its code and translation cache): an idle arm64 program's figures are given beside the agent's.
tools=$build/bench/agent/tools
if [ -x "$tools/ffmpeg" ] && [ -x "$tools/ffprobe" ]; then
	mkdir -p "$ROOT/opt/stub" && cp "$tools/ffmpeg" "$tools/ffprobe" "$ROOT/opt/stub/"
	/usr/bin/python3 - "$ROOT/etc/tarvix/config.json" "$web_port" <<'EOF'
import json, sys
rules = [{"name": f"camera {i}", "source": f"rtsp://192.0.2.{i + 1}:554/stream",
          "target": f"rtmp://live.example.net/app/key-{i}", "enabled": True} for i in range(10)]
json.dump({"web": {"port": int(sys.argv[2])}, "rules": rules}, open(sys.argv[1], "w"))
EOF
	in_root chown tarvix:tarvix /etc/tarvix/config.json
	rm -f "$WORK/jar"
	if start_agent "$WORK/stub.log" TARVIX_FFMPEG_DIR=/opt/stub; then
		stubs_up() { [ "$(in_root_count /opt/stub/ffmpeg)" -ge 10 ]; }
		wait_for 120 stubs_up || true
		sleep 10
		in_root sleep 600 &
		idle=$!
		pids+=("$idle")
		sleep 3
		field() { awk -v k="$2:" '$1 == k {print $2 $3}' "/proc/$1/status"; }
		echo "figures (arm64 under qemu-user): the agent with $(in_root_count /opt/stub/ffmpeg) stub relays:" \
			"VmRSS $(field "$agent" VmRSS), Threads $(field "$agent" Threads);" \
			"an idle arm64 sleep under the same qemu: VmRSS $(field "$idle" VmRSS), Threads $(field "$idle" Threads)"
		kill "$idle" 2>/dev/null || true
		stop_agent || true
	else
		echo "figures: the agent on stub ffmpeg did not start:" >&2
		cat "$WORK/stub.log" >&2
	fi
else
	echo "figures: no stub ffmpeg in $tools (cmake --build $build --target bench_tools)"
fi
finish
