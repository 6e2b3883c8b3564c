# Installs the program and its systemd unit, and describes the Debian package CPack makes of them
# (scripts/package.sh): the API as a service of its own user, set up by the maintainer scripts in
# packaging/debian.

install(TARGETS ravlen RUNTIME DESTINATION bin)
# Debian 12 keeps the units of packages in /lib/systemd/system, whatever the install prefix.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/ravlen.service DESTINATION /lib/systemd/system)
# The unit's Documentation= points at it.
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/ravlen)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ravlen)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ravlen maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "copies table rows between databases, from the command line or over an HTTP API")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The binary is built with debug information; the package carries the program alone.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ravlen maintainers <maintainers@users.noreply.c-seed-542ca126.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION database)
# CPack puts the summary above this as the description's first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "ravlen copies the rows of a table or query result from one database into a table of another
(PostgreSQL, MySQL, SQL Server, Oracle, Snowflake), through each target's bulk loader.
This package runs its HTTP API as the service ravlen.service, on 127.0.0.1 port 9000, with a
token in /etc/ravlen/token.")
# The library packages come from the binary's own links (dpkg-shlibdeps); adduser from postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
# psql loads PostgreSQL on request; FreeTDS is the ODBC driver Debian has for SQL Server.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "postgresql-client, tdsodbc")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
# The maintainer scripts as dpkg wants them (0755), whatever the checkout's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
