# The Debian package (cpack -G DEB, run by ./build.sh package): the files of
# the install rules under /usr, the Debian documentation files and the
# maintainer scripts of packaging/deb/.
set(TOLVEX_DEB_DIR ${PROJECT_SOURCE_DIR}/packaging/deb)

# /usr/share/doc/tolvex-iso-sign/: copyright, and the changelog compressed
# the way the manual pages are. Debian names it changelog.gz in a native
# package.
set(tolvex_changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${tolvex_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND ${TOLVEX_GZIP} -9 -n -c ${TOLVEX_DEB_DIR}/changelog > ${tolvex_changelog_gz}
  DEPENDS ${TOLVEX_DEB_DIR}/changelog
  VERBATIM)
add_custom_target(tolvex_changelog ALL DEPENDS ${tolvex_changelog_gz})
install(FILES ${TOLVEX_DEB_DIR}/copyright ${tolvex_changelog_gz}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvex-iso-sign)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tolvex release engineering <release@tolvex.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "sign and verify ISO images through a remote signing service")
set(CPACK_PACKAGE_DESCRIPTION
    "tolvex-iso-sign signs large files, chiefly ISO images, through a remote
signing service and verifies files against their PKCS #7 signature files
(RSA with SHA-256, SM2 with SM3). A signer is accepted only when its
certificate chains to a root certificate in the tool's trusted directory,
${TOLVEX_TRUST_DIR}.
.
tolvex-iso-verify verifies downloaded files against their signature files
with one verdict per file, in words or JSON, checks signed sha256sum lists
and shows what a signature file holds.
.
tolvex-iso-trust lists, adds and removes those roots, and keeps them out
of the machine's TLS roots that ca-certificates builds.")
# The trusted directory is absolute: install into a staging DESTDIR with the
# real prefix, never into the building machine's root.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tolvex.example/iso-sign")
# A file put into the trusted directory by another package runs the
# postinst again (triggered), which isolates it from the TLS roots.
string(REGEX REPLACE "/+$" "" TOLVEX_TRUST_DIR_NO_SLASH "${TOLVEX_TRUST_DIR}")
string(REGEX REPLACE "/+$" "" TOLVEX_TSA_DIR_NO_SLASH "${TOLVEX_TSA_DIR}")
configure_file(${TOLVEX_DEB_DIR}/triggers.in
               ${CMAKE_BINARY_DIR}/packaging/triggers @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TOLVEX_DEB_DIR}/postinst ${CMAKE_BINARY_DIR}/packaging/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# This package holds the client's files alone; the signing server's
# (component "server") are packed apart (cmake/server_package.cmake).
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/")

include(CPack)
include(${PROJECT_SOURCE_DIR}/cmake/server_package.cmake)
