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
