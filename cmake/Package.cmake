# Installation layout and the Debian package (cpack -G DEB, or `make package`).
#
# The package carries the executable, the hold library it preloads into ffmpeg, its manual page,
# the systemd unit, install.sh with the user and settings steps it sources (packaging/setup.sh),
# the README, the copyright and the Debian changelog. Its maintainer scripts (packaging/debian/)
# take the same steps to create the service user and the settings directory /etc/tarvix, and
# enable the unit; the settings themselves are written by the service and are not shipped.

# Installing never builds the whole tree (tests included) first: package what is built.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

install(TARGETS tarvix RUNTIME DESTINATION bin)
# Preloaded into ffmpeg, never run: not executable.
install(TARGETS tarvix_hold LIBRARY DESTINATION lib/tarvix
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# Debian 12 keeps packaged units in /lib/systemd/system.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tarvix.service DESTINATION /lib/systemd/system)
# Documentation is not executable; the script is run as "sh /usr/share/doc/tarvix/install.sh".
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/install.sh
              ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION share/doc/tarvix)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/setup.sh DESTINATION share/tarvix)

# Debian keeps the manual page and the changelog compressed, without a name or time stamp in the
# gzip header so that the same input gives the same package.
set(TARVIX_GZ_DIR ${PROJECT_BINARY_DIR}/packaging)
add_custom_command(OUTPUT ${TARVIX_GZ_DIR}/tarvix.1.gz ${TARVIX_GZ_DIR}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TARVIX_GZ_DIR}
  COMMAND sh -c "gzip -9nc '${PROJECT_SOURCE_DIR}/packaging/tarvix.1' > '${TARVIX_GZ_DIR}/tarvix.1.gz'"
  COMMAND sh -c "gzip -9nc '${PROJECT_SOURCE_DIR}/packaging/debian/changelog' > '${TARVIX_GZ_DIR}/changelog.Debian.gz'"
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/tarvix.1 ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  VERBATIM)
add_custom_target(tarvix_package_docs ALL DEPENDS ${TARVIX_GZ_DIR}/tarvix.1.gz ${TARVIX_GZ_DIR}/changelog.Debian.gz)
add_dependencies(tarvix tarvix_package_docs)
install(FILES ${TARVIX_GZ_DIR}/tarvix.1.gz DESTINATION share/man/man1)
install(FILES ${TARVIX_GZ_DIR}/changelog.Debian.gz DESTINATION share/doc/tarvix)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides DESTINATION share/lintian/overrides
        RENAME tarvix)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The Debian revision: packaging changes of one program version count up from 1 (the changelog's
# first line names the same version).
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_VENDOR "tarvix")
set(CPACK_PACKAGE_CONTACT "tarvix maintainers <maintainers@tarvix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay IP cameras' RTSP streams to RTMP ingest servers")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "tarvix runs beside IP cameras and relays each camera's RTSP or RTSPS stream\n"
    "to an RTMP or RTMPS ingest server by supervising one ffmpeg process per\n"
    "relay. It is administered through a password-protected web panel, by\n"
    "default at http://127.0.0.1:8787/.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg names the build machine's architecture; a cross build's package is the target's
# (cmake/aarch64-linux-gnu.cmake gives arm64).
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -q DEB_HOST_ARCH -t ${CMAKE_LIBRARY_ARCHITECTURE}
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies are computed from the executable; ffmpeg and ffprobe are run as programs,
# the maintainer scripts use adduser, and the slate's text is drawn with DejaVu Sans.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, adduser, fonts-dejavu-core")
# postinst and postrm get packaging/setup.sh in place of their "#TARVIX_SETUP#" line: postrm
# purges after the package's files are gone, so it cannot source the installed copy.
file(READ ${PROJECT_SOURCE_DIR}/packaging/setup.sh TARVIX_SETUP_SH)
set(TARVIX_SCRIPTS_DIR ${PROJECT_BINARY_DIR}/packaging/debian)
foreach(script postinst postrm)
  set(script_src ${PROJECT_SOURCE_DIR}/packaging/debian/${script})
  file(READ ${script_src} text)
  string(FIND "${text}" "\n#TARVIX_SETUP#\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${script_src} has no #TARVIX_SETUP# line")
  endif()
  string(REPLACE "\n#TARVIX_SETUP#\n" "\n${TARVIX_SETUP_SH}" text "${text}")
  file(WRITE ${TARVIX_SCRIPTS_DIR}/${script}.tmp "${text}")
  file(COPY_FILE ${TARVIX_SCRIPTS_DIR}/${script}.tmp ${TARVIX_SCRIPTS_DIR}/${script} ONLY_IF_DIFFERENT)
  file(REMOVE ${TARVIX_SCRIPTS_DIR}/${script}.tmp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script_src})
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/setup.sh)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TARVIX_SCRIPTS_DIR}/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${TARVIX_SCRIPTS_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
