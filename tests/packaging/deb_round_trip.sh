#!/usr/bin/env bash
# The Debian package's life on this machine: build it with cpack, inspect it, install it, run the
# agent as the service user, reinstall over it, remove it, purge it. Needs root; leaves nothing
# behind. Skipped where tarvix is installed for real, which it must not disturb.
set -eu
src=$1 build=$2
# shellcheck source=lib.sh source-path=SCRIPTDIR
. "$(dirname "$0")/lib.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root"
for tool in cpack dpkg dpkg-deb curl setpriv runuser; do
	command -v "$tool" >/dev/null || skip "$tool is not installed"
done
if dpkg-query -W -f='${Status}' tarvix 2>/dev/null | grep -q installed || [ -e /usr/bin/tarvix ] ||
	getent passwd tarvix >/dev/null || [ -e /etc/tarvix ]; then
	skip "tarvix is installed on this machine; the round trip would disturb it"
fi

work=$(mktemp -d)
agent_pid=""
cleanup() {
	if [ -n "$agent_pid" ]; then kill -KILL "$agent_pid" 2>/dev/null || true; fi
	dpkg --purge tarvix >/dev/null 2>&1 || true
	if getent passwd tarvix >/dev/null; then userdel tarvix || true; fi
	if getent group tarvix >/dev/null; then groupdel tarvix || true; fi
	rm -rf /etc/tarvix "$work"
}
trap cleanup EXIT

# dpkg refuses while another dpkg or apt holds its lock: wait for it (bounded).
dpkg_locked() {
	local i out
	for ((i = 0; i < 60; i++)); do
		if out=$(dpkg "$@" 2>&1); then
			printf '%s\n' "$out"
			return 0
		fi
		if ! grep -qi 'lock' <<<"$out"; then
			printf '%s\n' "$out" >&2
			return 1
		fi
		sleep 5
	done
	printf '%s\n' "$out" >&2
	return 1
}

version=$("$build/tarvix" version)
status() { dpkg-query -W -f='${Status}' tarvix 2>/dev/null || true; }
owner_mode() { stat -c '%U:%G %a' "$1" 2>&1 || true; }
gone() { [ ! -e "$1" ] && [ ! -L "$1" ]; }
has_entry() { getent "$1" "$2" >/dev/null; }
no_entry() { ! has_entry "$@"; }
not_line() { ! grep -qxF "$1" "$2"; }
lacks_tag() { ! grep -qE '^[EW]: ' <<<"$1"; }

# --- build ---------------------------------------------------------------------------------------
if ! (cd "$build" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") >"$work/cpack.log" 2>&1; then
	cat "$work/cpack.log" >&2
	fail "cpack failed"
	finish
fi
deb=$work/out/tarvix_${version}-1_$(dpkg --print-architecture).deb
[ -f "$deb" ] || {
	ls -l "$work/out" >&2
	fail "no $deb"
	finish
}
pass "built $(basename "$deb")"

# --- inspect: files, modes, owners ----------------------------------------------------------------
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)
want=$(sort <<'EOF'
-rw-r--r-- root/root ./lib/systemd/system/tarvix.service
-rw-r--r-- root/root ./usr/share/doc/tarvix/README.md
-rw-r--r-- root/root ./usr/share/doc/tarvix/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/tarvix/copyright
-rw-r--r-- root/root ./usr/share/doc/tarvix/install.sh
-rw-r--r-- root/root ./usr/share/lintian/overrides/tarvix
-rw-r--r-- root/root ./usr/share/man/man1/tarvix.1.gz
-rw-r--r-- root/root ./usr/share/tarvix/setup.sh
-rwxr-xr-x root/root ./usr/bin/tarvix
-rw-r--r-- root/root ./usr/lib/tarvix/libtarvix_hold.so
EOF
)
if [ "$files" = "$want" ]; then pass "package files and modes"; else fail "package files:"$'\n'"$files"$'\n'"expected:"$'\n'"$want"; fi
bad_dirs=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") {print}')
if [ -z "$bad_dirs" ]; then pass "directories 0755 root"; else fail "directories: $bad_dirs"; fi
if dpkg-deb -c "$deb" | grep -q ' \./etc'; then fail "the package ships files under /etc"; else pass "nothing shipped under /etc"; fi
dpkg-deb -x "$deb" "$work/root"
check "the packaged unit is packaging/tarvix.service" cmp -s "$work/root/lib/systemd/system/tarvix.service" "$src/packaging/tarvix.service"
check "the packaged install.sh is the tree's" cmp -s "$work/root/usr/share/doc/tarvix/install.sh" "$src/install.sh"
check "the packaged setup.sh is the tree's" cmp -s "$work/root/usr/share/tarvix/setup.sh" "$src/packaging/setup.sh"

# --- inspect: control ------------------------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
check "Package: $(field Package)" [ "$(field Package)" = tarvix ]
check "Version: $(field Version), the program's $version with revision 1" [ "$(field Version)" = "$version-1" ]
changelog_top=$(zcat "$work/root/usr/share/doc/tarvix/changelog.Debian.gz" | head -n 1)
check "the changelog names the package's version: $changelog_top" grep -qF "tarvix ($(field Version)) " <<<"$changelog_top"
check "the manual page names the program's version" grep -qF "\"tarvix $version\"" <(zcat "$work/root/usr/share/man/man1/tarvix.1.gz")

# --- static checks: systemd's exposure rating of the unit, and lintian ------------------------------------
if command -v systemd-analyze >/dev/null; then
	rating=$(systemd-analyze security --offline=true "$src/packaging/tarvix.service" 2>&1 | tail -n 1)
	exposure=$(sed -n 's/.*exposure level for tarvix.service: \([0-9.]*\).*/\1/p' <<<"$rating")
	echo "$rating"
	check "exposure $exposure is at most 2.5" awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.5) }'
else
	fail "systemd-analyze is missing"
fi
if command -v lintian >/dev/null; then
	tags=$(lintian --allow-root "$deb" 2>&1 || true)
	echo "lintian: ${tags:-no tags}"
	check "lintian reports no error or warning" lacks_tag "$tags"
else
	fail "lintian is missing (scripts/install-deps installs it)"
fi
check "Architecture: $(field Architecture)" [ "$(field Architecture)" = "$(dpkg --print-architecture)" ]
depends=$(field Depends)
dep_names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')
for dep in ffmpeg adduser fonts-dejavu-core libc6 libstdc++6 libcurl4 libssl3; do
	check "Depends on $dep ($depends)" grep -qxF "$dep" <<<"$dep_names"
done
dpkg-deb -e "$deb" "$work/control"
for s in postinst prerm postrm; do
	if [ -x "$work/control/$s" ] && sh -n "$work/control/$s"; then pass "$s is an executable shell script"; else fail "$s missing, not executable or not valid sh"; fi
done
for s in postinst postrm; do
	check "$s carries packaging/setup.sh" grep -qxF 'tarvix_remove_user() {' "$work/control/$s"
	check "$s has no #TARVIX_SETUP# line left" not_line '#TARVIX_SETUP#' "$work/control/$s"
done

# --- install ---------------------------------------------------------------------------------------
if out=$(dpkg_locked -i "$deb"); then pass "dpkg -i"; else
	fail "dpkg -i failed"
	finish
fi
printf '%s\n' "$out"
check "dpkg status: $(status)" [ "$(status)" = "install ok installed" ]
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd tarvix) || true
if [ -n "${uid:-}" ] && [ "$uid" -lt 1000 ]; then pass "system user tarvix (uid $uid)"; else fail "no system user tarvix (uid '${uid:-}')"; fi
check "tarvix's shell: ${shell:-}" [ "${shell:-}" = /usr/sbin/nologin ]
check "tarvix's home: ${home:-}" [ "${home:-}" = /nonexistent ]
check "/etc/tarvix: $(owner_mode /etc/tarvix)" [ "$(owner_mode /etc/tarvix)" = "tarvix:tarvix 700" ]
out=$(runuser -u tarvix -- /usr/bin/tarvix version 2>&1) || true
check "tarvix version as the service user: $out" [ "$out" = "$version" ]
if [ -x /usr/bin/deb-systemd-helper ]; then
	check "the unit is enabled" [ "$(readlink /etc/systemd/system/multi-user.target.wants/tarvix.service)" = /lib/systemd/system/tarvix.service ]
fi
if command -v systemd-analyze >/dev/null; then
	out=$(systemd-analyze verify /lib/systemd/system/tarvix.service 2>&1) || true
	check "systemd-analyze verify of the installed unit: ${out:-silent}" [ -z "$out" ]
fi

# --- the service user runs the agent with the unit's command line and PATH -----------------------------
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
runuser -u tarvix -- sh -c "umask 077; printf '{\"web\": {\"port\": $port}}\n' > /etc/tarvix/config.json"
(cd / && exec env -i PATH=/usr/local/bin:/usr/bin:/bin \
	setpriv --reuid=tarvix --regid=tarvix --init-groups --no-new-privs \
	/usr/bin/tarvix run -config /etc/tarvix/config.json) 2>"$work/agent.log" &
agent_pid=$!
state=""
for ((i = 0; i < 100; i++)); do
	if state=$(curl -fsS --max-time 2 "http://127.0.0.1:$port/api/state" 2>/dev/null); then break; fi
	kill -0 "$agent_pid" 2>/dev/null || break
	sleep 0.2
done
check "the agent serves the panel as tarvix: $state" grep -q '"needs_setup":true' <<<"$state"
kill -TERM "$agent_pid" 2>/dev/null || true
rc=0
wait "$agent_pid" || rc=$?
agent_pid=""
check "SIGTERM ends the agent with status $rc" [ "$rc" -eq 0 ]
check "ffmpeg found through PATH" grep -q 'ffmpeg: /usr/bin/ffmpeg' "$work/agent.log"
if [ "$failures" -ne 0 ]; then cat "$work/agent.log" >&2; fi
check "settings file: $(owner_mode /etc/tarvix/config.json)" [ "$(owner_mode /etc/tarvix/config.json)" = "tarvix:tarvix 600" ]
check "/etc/tarvix after the agent wrote to it: $(owner_mode /etc/tarvix)" [ "$(owner_mode /etc/tarvix)" = "tarvix:tarvix 700" ]
secret=$(grep '"session_secret"' /etc/tarvix/config.json || true)
check "a session secret was made: $secret" grep -qE '"session_secret": "[0-9a-f]{64}"' <<<"$secret"

# --- install.sh from the package leaves the package's files alone ----------------------------------------
sum=$(md5sum /usr/bin/tarvix)
out=$(sh /usr/share/doc/tarvix/install.sh 2>&1) || fail "install.sh with the package failed: $out"
check "install.sh says the package is installed" grep -q 'Debian package tarvix is installed' <<<"$out"
check "install.sh left the packaged executable alone" [ "$(md5sum /usr/bin/tarvix)" = "$sum" ]

# --- reinstall (as an upgrade does) keeps the settings ------------------------------------------------
if dpkg_locked -i "$deb" >/dev/null; then pass "dpkg -i over the installed package"; else fail "reinstall failed"; fi
check "settings kept by the reinstall" [ "$(grep '"session_secret"' /etc/tarvix/config.json 2>/dev/null)" = "$secret" ]
check "/etc/tarvix after the reinstall: $(owner_mode /etc/tarvix)" [ "$(owner_mode /etc/tarvix)" = "tarvix:tarvix 700" ]

# --- remove: the program goes, the settings and the user stay -------------------------------------------
if dpkg_locked -r tarvix >/dev/null; then pass "dpkg -r"; else fail "dpkg -r failed"; fi
check "status after dpkg -r: $(status)" [ "$(status)" = "deinstall ok config-files" ]
for f in /usr/bin/tarvix /usr/lib/tarvix /lib/systemd/system/tarvix.service /usr/share/doc/tarvix /usr/share/tarvix; do
	check "$f removed" gone "$f"
done
check "settings kept by dpkg -r" [ -f /etc/tarvix/config.json ]
check "user kept by dpkg -r" has_entry passwd tarvix

# --- purge: nothing is left ----------------------------------------------------------------------------
if dpkg_locked -P tarvix >/dev/null; then pass "dpkg -P"; else fail "dpkg -P failed"; fi
check "status after dpkg -P: '$(status)'" [ -z "$(status)" ]
check "settings removed by purge" gone /etc/tarvix
check "user removed by purge" no_entry passwd tarvix
check "group removed by purge" no_entry group tarvix
for f in /etc/systemd/system/tarvix.service /etc/systemd/system/multi-user.target.wants/tarvix.service \
	/var/lib/systemd/deb-systemd-helper-enabled/tarvix.service /var/lib/systemd/deb-systemd-helper-masked/tarvix.service; do
	check "no $f after purge" gone "$f"
done

# --- install.sh hands removal of the package to dpkg -----------------------------------------------------
dpkg_locked -i "$deb" >/dev/null || fail "dpkg -i for the install.sh round failed"
out=$(sh /usr/share/doc/tarvix/install.sh --uninstall 2>&1) || fail "install.sh --uninstall: $out"
check "install.sh --uninstall removes the package: $(status)" [ "$(status)" = "deinstall ok config-files" ]
check "install.sh --uninstall keeps the settings" [ -d /etc/tarvix ]
out=$(sh "$src/install.sh" --purge 2>&1) || fail "install.sh --purge: $out"
check "install.sh --purge purges the removed package: '$(status)'" [ -z "$(status)" ]
check "install.sh --purge removes the settings" gone /etc/tarvix
check "install.sh --purge removes the user" no_entry passwd tarvix
finish
