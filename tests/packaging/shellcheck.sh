#!/usr/bin/env bash
# Runs shellcheck over every shell script that ships or starts the service, and the installation
# scripts that make run starts (warnings and notes too).
set -eu
src=$1
# shellcheck source=lib.sh source-path=SCRIPTDIR
. "$(dirname "$0")/lib.sh"

command -v shellcheck >/dev/null || { fail "shellcheck is missing (scripts/install-deps installs it)"; finish; }
cd "$src"
for f in install.sh packaging/setup.sh scripts/demo scripts/install-deps scripts/while-installing packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm \
	tests/packaging/*.sh tests/support/systemd.sh tests/arm64/*.sh; do
	if out=$(shellcheck -x "$f" 2>&1); then pass "$f"; else fail "$f"$'\n'"$out"; fi
done
finish
