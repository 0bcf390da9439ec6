# The service's system user and its settings directory: the steps that install.sh and the Debian
# maintainer scripts share. install.sh sources this file (from the source tree, or as installed
# by the package in /usr/share/tarvix); the package build copies it into postinst and postrm in
# place of their "#TARVIX_SETUP#" line, since postrm runs after the package's files are gone.
# It only defines; nothing runs when it is read.
# shellcheck shell=sh

TARVIX_USER=tarvix
TARVIX_SETTINGS=/etc/tarvix

tarvix_user_exists() { getent passwd "$TARVIX_USER" >/dev/null; }

# tarvix_add_user: the system user and its group, with no home and no login.
tarvix_add_user() {
	if command -v adduser >/dev/null 2>&1; then
		adduser --system --group --quiet --home /nonexistent --no-create-home "$TARVIX_USER"
	else
		useradd --system --user-group --home-dir /nonexistent --no-create-home \
			--shell /usr/sbin/nologin "$TARVIX_USER"
	fi
}

# tarvix_own_settings: the settings directory, made if missing. The settings hold the admin
# password hash and the session secret: only the service user may read them. An admin's
# dpkg-statoverride on the directory wins. Only the directory itself and a settings file root
# left behind change owner: the service user can fill the directory, and nothing it put there
# is followed.
tarvix_own_settings() {
	mkdir -p "$TARVIX_SETTINGS"
	if ! { command -v dpkg-statoverride >/dev/null 2>&1 &&
		dpkg-statoverride --list "$TARVIX_SETTINGS" >/dev/null 2>&1; }; then
		chown "$TARVIX_USER:$TARVIX_USER" "$TARVIX_SETTINGS"
		chmod 0700 "$TARVIX_SETTINGS"
	fi
	tarvix_settings_file=$TARVIX_SETTINGS/config.json
	if [ -f "$tarvix_settings_file" ] && [ ! -L "$tarvix_settings_file" ] &&
		[ "$(stat -c %h "$tarvix_settings_file")" = 1 ]; then
		chown -h "$TARVIX_USER:$TARVIX_USER" "$tarvix_settings_file"
	fi
}

# tarvix_remove_user: the service user and its group. userdel also drops the user's own group;
# the group check covers a group left on its own. Fails when either cannot be deleted.
tarvix_remove_user() {
	if tarvix_user_exists; then
		userdel "$TARVIX_USER" || return
	fi
	if getent group "$TARVIX_USER" >/dev/null; then
		groupdel "$TARVIX_USER" || return
	fi
}
