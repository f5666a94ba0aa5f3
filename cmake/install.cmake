# Install rules (cmake --install; DESTDIR is honoured): the programs, the
# manual pages, bash completion and the trusted directory of the release
# binaries.
set(CMAKE_INSTALL_DOCDIR share/doc/tolvex-iso-sign CACHE PATH
    "Documentation directory (DATAROOTDIR/doc/tolvex-iso-sign)")
include(GNUInstallDirs)

install(TARGETS tolvex-iso-sign tolvex-iso-verify tolvex-iso-trust
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages, compressed reproducibly (gzip -n: no name, no time stamp).
find_program(TOLVEX_GZIP gzip REQUIRED)
set(tolvex_man_gz)
foreach(page tolvex-iso-sign tolvex-iso-verify tolvex-iso-trust)
  set(src ${PROJECT_SOURCE_DIR}/man/${page}.1)
  set(gz ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
  add_custom_command(
    OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${TOLVEX_GZIP} -9 -n -c ${src} > ${gz}
    DEPENDS ${src}
    COMMENT "Compressing man page ${page}.1"
    VERBATIM)
  list(APPEND tolvex_man_gz ${gz})
endforeach()
add_custom_target(tolvex_man ALL DEPENDS ${tolvex_man_gz})
install(FILES ${tolvex_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Bash completion, loaded on demand by the command's name.
install(FILES ${PROJECT_SOURCE_DIR}/completion/tolvex-iso-sign
              ${PROJECT_SOURCE_DIR}/completion/tolvex-iso-verify
              ${PROJECT_SOURCE_DIR}/completion/tolvex-iso-trust
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)


# The directory the release binaries trust, and the time-stamp roots'
# directory beside it ("tsa/" in its parent, as tolvex-iso-verify and
# tolvex-iso-trust find it): each created (mode 0755) when missing, never
# changed when present. They are absolute whatever the prefix, because the
# binaries read exactly these.
string(REGEX REPLACE "[^/]+/*$" "tsa/" TOLVEX_TSA_DIR "${TOLVEX_TRUST_DIR}")
foreach(trusted_dir ${TOLVEX_TRUST_DIR} ${TOLVEX_TSA_DIR})
  install(CODE "
    set(dir \"\$ENV{DESTDIR}${trusted_dir}\")
    if(NOT IS_DIRECTORY \"\${dir}\")
      message(STATUS \"Creating: \${dir}\")
      file(MAKE_DIRECTORY \"\${dir}\")
      file(CHMOD \"\${dir}\" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE
           OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()")
endforeach()

# The signing server's files.
include(${PROJECT_SOURCE_DIR}/cmake/server_install.cmake)
