# Install rules of the signing server (component "server", packaged as
# tolvex-sign-server): the program in sbin, its manual page, the systemd
# unit, and its documentation with an example configuration and the
# reference nginx configuration.
set(TOLVEX_SERVER_PKG_DIR ${PROJECT_SOURCE_DIR}/packaging/server)
set(TOLVEX_SERVER_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/tolvex-sign-server)

install(TARGETS tolvex-sign-server RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}
        COMPONENT server)

set(tolvex_server_man_gz ${CMAKE_BINARY_DIR}/man/tolvex-sign-server.8.gz)
set(tolvex_server_changelog_gz ${CMAKE_BINARY_DIR}/packaging/server/changelog.gz)
add_custom_command(
  OUTPUT ${tolvex_server_man_gz} ${tolvex_server_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/server
  COMMAND ${TOLVEX_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/man/tolvex-sign-server.8
          > ${tolvex_server_man_gz}
  COMMAND ${TOLVEX_GZIP} -9 -n -c ${TOLVEX_SERVER_PKG_DIR}/changelog
          > ${tolvex_server_changelog_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/man/tolvex-sign-server.8
          ${TOLVEX_SERVER_PKG_DIR}/changelog
  VERBATIM)
add_custom_target(tolvex_server_docs ALL
                  DEPENDS ${tolvex_server_man_gz} ${tolvex_server_changelog_gz})
install(FILES ${tolvex_server_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        COMPONENT server)

# The unit lies under the prefix: /usr/lib/systemd/system in the package.
install(FILES ${TOLVEX_SERVER_PKG_DIR}/tolvex-sign-server.service
        DESTINATION lib/systemd/system COMPONENT server)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/deb/copyright
              ${tolvex_server_changelog_gz}
        DESTINATION ${TOLVEX_SERVER_DOCDIR} COMPONENT server)
install(FILES ${TOLVEX_SERVER_PKG_DIR}/config.yaml
              ${TOLVEX_SERVER_PKG_DIR}/nginx.conf
        DESTINATION ${TOLVEX_SERVER_DOCDIR}/examples COMPONENT server)
