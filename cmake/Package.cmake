# Installation layout and the Debian package (cpack -G DEB, or `make package`).
#
# The package carries the executable, the systemd unit, install.sh and the README. Its maintainer
# scripts (packaging/debian/) create the service user and the settings directory /etc/tarvix and
# enable the unit; the settings themselves are written by the service and are not shipped.

# Installing never builds the whole tree (tests included) first: package what is built.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

install(TARGETS tarvix RUNTIME DESTINATION bin)
# Debian 12 keeps packaged units in /lib/systemd/system.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tarvix.service DESTINATION /lib/systemd/system)
# Documentation is not executable; the script is run as "sh /usr/share/doc/tarvix/install.sh".
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/install.sh DESTINATION share/doc/tarvix)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tarvix")
set(CPACK_PACKAGE_CONTACT "tarvix maintainers <maintainers@tarvix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay IP cameras' RTSP streams to RTMP ingest servers")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "tarvix runs beside IP cameras and relays each camera's RTSP or RTSPS stream to an RTMP or\n"
    "RTMPS ingest server by supervising one ffmpeg process per relay. It is administered through\n"
    "a password-protected web panel, by default at http://127.0.0.1:8787/.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies are computed from the executable; ffmpeg and ffprobe are run as programs,
# and the maintainer scripts use adduser.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
