#!/usr/bin/env bash
# scripts/demo for real: the rule goes on air (seen through the admin API and by a reader of the
# ingest), SIGINT stops everything it started; a second run keeps the admin password and stops
# on SIGTERM. Each run is its own session, so "nothing left" means no process in that session.
set -eu
src=$1 bin=$2
# shellcheck source=lib.sh source-path=SCRIPTDIR
. "$(dirname "$0")/lib.sh"

work=$(mktemp -d)
pid=""
cleanup() {
	if [ -n "$pid" ]; then
		kill -TERM "$pid" 2>/dev/null || true
		sleep 1
		pkill -KILL -s "$pid" 2>/dev/null || true
	fi
	rm -rf "$work"
}
trap cleanup EXIT

password=demo-password-1
json() { /usr/bin/python3 -c "import json, sys; d = json.load(sys.stdin); print($1)"; }

# start_demo N: runs scripts/demo in a new session with SIGINT at its default (a background job
# of a script inherits it ignored), output in $work/N.out and $work/N.err.
start_demo() {
	: >"$work/$1.out"
	TARVIX_BINARY=$bin TARVIX_DEMO_DIR=$work/state setsid env --default-signal=INT "$src/scripts/demo" \
		>"$work/$1.out" 2>"$work/$1.err" &
	pid=$!
	panel="" ingest=""
	for ((i = 0; i < 600; i++)); do
		panel=$(sed -n 's|^  admin panel: \(http://[^ ]*/\).*|\1|p' "$work/$1.out")
		ingest=$(sed -n 's|^  ingest: *\(rtmp://[^ ]*\)$|\1|p' "$work/$1.out")
		if [ -n "$panel" ] && [ -n "$ingest" ]; then return 0; fi
		kill -0 "$pid" 2>/dev/null || break
		sleep 0.1
	done
	cat "$work/$1.out" "$work/$1.err" >&2
	fail "run $1: the demo printed no panel address"
	finish
}

# stop_demo SIGNAL STATUS: the demo ends within 40 s with STATUS and leaves no process behind.
stop_demo() {
	local sig=$1 want=$2 rc=0 i left
	kill -"$sig" "$pid"
	for ((i = 0; i < 400; i++)); do
		kill -0 "$pid" 2>/dev/null || break
		sleep 0.1
	done
	if kill -0 "$pid" 2>/dev/null; then fail "the demo still runs 40 s after SIG$sig"; fi
	wait "$pid" || rc=$?
	check "SIG$sig: the demo ends with status $rc" [ "$rc" -eq "$want" ]
	# Orphans would be reparented and reaped late: allow them a moment to show up as gone.
	for ((i = 0; i < 50; i++)); do
		left=$(ps -e -o sid=,stat=,pid=,args= | awk -v s="$pid" '$1 == s && $2 !~ /^Z/')
		[ -n "$left" ] || break
		sleep 0.1
	done
	check "SIG$sig: nothing of the demo is left${left:+: $left}" [ -z "$left" ]
	if [ -n "$left" ]; then pkill -KILL -s "$pid" || true; fi
	pid=""
}

# --- first run: on air, then Ctrl-C ----------------------------------------------------------------
start_demo 1
check "the demo runs in its own session" [ "$(ps -o sid= -p "$pid" | tr -d ' ')" = "$pid" ]
reply=$(curl -sS -c "$work/cookies" -H "Content-Type: application/json" -d "{\"password\": \"$password\"}" "${panel}api/setup" 2>&1) || true
check "first login: setup answers $reply" grep -q '"ok":true' <<<"$reply"
state=""
for ((i = 0; i < 60; i++)); do
	rules=$(curl -sS -b "$work/cookies" "${panel}api/rules" 2>/dev/null) || rules=""
	state=$(json '[r["status"]["state"] for r in d if r["id"] == "r-de0001"][0]' <<<"$rules" 2>/dev/null) || state=""
	[ "$state" != running ] || break
	sleep 1
done
check "the demo rule is running (last state '$state')" [ "$state" = running ]
codecs=$(timeout 20 ffprobe -v error -rw_timeout 5000000 -show_entries stream=codec_name -of csv=p=0 "$ingest" 2>&1 | sort | tr '\n' ' ') || true
check "a reader of the ingest sees H.264 and AAC ($codecs)" [ "$codecs" = "aac h264 " ]
if [ "$failures" -ne 0 ]; then cat "$work/1.err" >&2; fi
stop_demo INT 130
check "the agent stopped in order" grep -q 'service stopped' "$work/1.err"

# --- second run: the settings were kept; SIGTERM stops it ------------------------------------------
# shellcheck disable=SC2016 # a bcrypt hash's prefix, literally
check "the settings keep the password" grep -qF '"password_hash": "$2a$' "$work/state/config.json"
start_demo 2
reply=$(curl -sS -c "$work/cookies2" -H "Content-Type: application/json" -d "{\"password\": \"$password\"}" "${panel}api/login" 2>&1) || true
check "the second run accepts the first run's password: $reply" grep -q '"ok":true' <<<"$reply"
stop_demo TERM 143
check "one demo rule in the settings" [ "$(grep -c '"id": "r-de0001"' "$work/state/config.json")" -eq 1 ]
finish
