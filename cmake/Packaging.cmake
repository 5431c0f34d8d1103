# Install rules and the Debian package. `cpack -G DEB` in a build tree configured with the
# `package` preset (Release, prefix /usr) makes quarn-api_<version>_<arch>.deb; the settings file
# and the unit go to their fixed places on the system whatever the prefix.

option(QUARN_PACKAGE_TEST "Register the test that installs the package into this system (root)" OFF)
set(QUARN_PACKAGE_MAINTAINER "quarn-api maintainers <maintainers@quarn.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(QUARN_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

# A daemon that only the system starts, hence sbin and section 8 of the manual.
install(TARGETS quarn-api RUNTIME DESTINATION sbin)

# Where this Debian release keeps units (/lib before the /usr merge, /usr/lib after it).
pkg_get_variable(QUARN_SYSTEMD_UNIT_DIR systemd systemdsystemunitdir)
if(NOT QUARN_SYSTEMD_UNIT_DIR)
    set(QUARN_SYSTEMD_UNIT_DIR /lib/systemd/system)
endif()
install(FILES ${QUARN_PACKAGING_DIR}/quarn-api.service DESTINATION ${QUARN_SYSTEMD_UNIT_DIR})
# It holds the secrets once the operator has set them: readable by root and its group only.
install(FILES ${QUARN_PACKAGING_DIR}/quarn-api.env DESTINATION /etc/quarn-api
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)

# Debian keeps manual pages and changelogs compressed, without a time stamp in the gzip header.
foreach(doc quarn-api.8 changelog)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${doc}.gz
        COMMAND gzip -9 -n -c ${QUARN_PACKAGING_DIR}/${doc} > ${CMAKE_BINARY_DIR}/${doc}.gz
        DEPENDS ${QUARN_PACKAGING_DIR}/${doc} VERBATIM)
endforeach()
add_custom_target(quarn-api-docs ALL
    DEPENDS ${CMAKE_BINARY_DIR}/quarn-api.8.gz ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/quarn-api.8.gz DESTINATION share/man/man8)
install(FILES ${QUARN_PACKAGING_DIR}/copyright ${CMAKE_BINARY_DIR}/changelog.gz
        DESTINATION share/doc/quarn-api)
# The administrator's console: static files that any web server can host (see the README).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/ DESTINATION share/quarn-api/web)
install(FILES ${QUARN_PACKAGING_DIR}/nginx-console.conf DESTINATION share/doc/quarn-api/examples)
install(FILES ${QUARN_PACKAGING_DIR}/lintian-overrides DESTINATION share/lintian/overrides
        RENAME quarn-api)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarn-api)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QUARN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "HTTP/1.1 JSON API server for accounts, announcements and downloads")
set(CPACK_PACKAGE_DESCRIPTION "\
quarn-api keeps user accounts (bcrypt passwords, administrator and user roles,
signed login tokens whose sessions live in Redis), publishes announcements and
the current download information, stored in MySQL or MariaDB.

The package holds the server, a hardened systemd unit and its settings file,
/etc/quarn-api/quarn-api.env; see quarn-api(8).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the binary links decide the dependencies. The database and Redis may run on
# other hosts, so their servers are only suggested.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "default-mysql-server | virtual-mysql-server, redis-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${QUARN_PACKAGING_DIR}/conffiles ${QUARN_PACKAGING_DIR}/postinst
    ${QUARN_PACKAGING_DIR}/prerm ${QUARN_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# Only the package preset registers it: it installs into and purges from the system it runs on,
# so a plain ctest run must never pick it up.
if(QUARN_PACKAGE_TEST)
    enable_testing()
    add_test(NAME package COMMAND ${CMAKE_SOURCE_DIR}/tests/package/run ${CMAKE_BINARY_DIR})
    set_tests_properties(package PROPERTIES LABELS package TIMEOUT 600 RUN_SERIAL ON)
endif()
