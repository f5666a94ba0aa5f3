# The second Debian package, tolvex-sign-server, from the install rules of
# component "server": a CPack configuration of its own beside CPackConfig.cmake
# (which packs the client alone), used by scripts/build-package.sh as
# cpack --config CPackServerConfig.cmake.
configure_file(${PROJECT_SOURCE_DIR}/cmake/CPackServerConfig.cmake.in
               ${CMAKE_BINARY_DIR}/CPackServerConfig.cmake @ONLY)
