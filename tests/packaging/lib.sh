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

# wait_for SECONDS COMMAND...: runs the command every 0.5 s until it succeeds or time runs out.
wait_for() {
	local limit=$1 i
	shift
	for ((i = 0; i < limit * 2; i++)); do
		if "$@"; then return 0; fi
		sleep 0.5
	done
	"$@"
}

# dpkg_waiting COMMAND...: runs a dpkg command, again while another package manager holds
# dpkg's lock (bounded); its output goes to stdout either way.
dpkg_waiting() {
	local i out
	for ((i = 0; i < 60; i++)); do
		if out=$("$@" 2>&1); then
			printf '%s\n' "$out"
			return 0
		fi
		grep -qi 'lock' <<<"$out" || break
		sleep 5
	done
	printf '%s\n' "$out"
	return 1
}

# --- the service under the namespaced systemd of tests/support/systemd.sh ------------------------
# These run their commands inside it (sd); WORK is a directory both sides reach.

# api METHOD PATH [BODY]: one request to the panel at 127.0.0.1:8787, with a cookie jar; the
# status lands in $code, the body in $reply.
api() {
	local method=$1 path=$2 body=${3:-}
	local args=(-s -o "$WORK/reply" -w '%{http_code}' -b "$WORK/jar" -c "$WORK/jar" -X "$method" --max-time 10)
	if [ -n "$body" ]; then args+=(-H 'Content-Type: application/json' --data-binary "$body"); fi
	rm -f "$WORK/reply"
	code=$(sd curl "${args[@]}" "http://127.0.0.1:8787$path" 2>/dev/null) || code=000
	reply=$(cat "$WORK/reply" 2>/dev/null || true)
}
# json EXPRESSION: evaluates a Python expression over the JSON document d read from stdin.
json() { /usr/bin/python3 -c "import json, sys; d = json.load(sys.stdin); print($1)"; }
# rule_state ID: the state of rule ID in the rule list (empty when unknown).
rule_state() {
	api GET /api/rules
	[ "$code" = 200 ] || return 0
	json "next((r['status']['state'] for r in d if r['id'] == '$1'), '')" <<<"$reply"
}
rule_is() { [ "$(rule_state "$1")" = "$2" ]; }
# add_rule NAME SOURCE TARGET [MORE_JSON_MEMBERS]: creates an enabled rule and prints its id.
add_rule() {
	api POST /api/rules "{\"name\":\"$1\",\"source\":\"$2\",\"target\":\"$3\",\"enabled\":true${4:+,$4}}"
	if [ "$code" != 200 ]; then
		echo "creating rule $1: $code $reply" >&2
		return 1
	fi
	json "d['id']" <<<"$reply"
}
unit_prop() { sd systemctl show -p "$1" --value tarvix.service; }
# ingest_codec KEY TYPE: the codec of the first stream of TYPE (v or a) that the ingest has
# under KEY, as ffprobe reads it there.
ingest_codec() {
	sd timeout 20 ffprobe -v error -rw_timeout 10000000 -select_streams "$2:0" -show_entries stream=codec_name \
		-of csv=p=0 "rtmp://127.0.0.1:1935/live/$1" 2>/dev/null | head -n 1
}
# start_media SRC: the test camera (rtsp://127.0.0.1:8554) and an RTMP ingest
# (rtmp://127.0.0.1:1935/live/KEY) inside, as transient units that end with the namespace.
start_media() {
	local src=$1
	mkdir -p "$WORK/nginx/logs"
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
    listen 127.0.0.1:1935;
    application live { live on; record off; }
  }
}
EOF
	sd systemd-run --quiet --unit=test-camera /usr/bin/python3 "$src/tests/fixtures/camsim.py" --port 8554 &&
		sd systemd-run --quiet --unit=test-ingest /usr/sbin/nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" \
			-e stderr -g 'daemon off;' &&
		wait_for 30 sd bash -c 'exec 3<>/dev/tcp/127.0.0.1/8554 && exec 4<>/dev/tcp/127.0.0.1/1935' 2>/dev/null
}
# ffmpeg_pids: the ffmpeg processes inside.
ffmpeg_pids() { sd pgrep -x ffmpeg || true; }
