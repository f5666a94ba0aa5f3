#!/usr/bin/env bash
# Builds the Debian packages DIR/tolvex-iso-sign_VERSION_ARCH.deb (the
# client) and DIR/tolvex-sign-server_VERSION_ARCH.deb (the signing server):
# the programs alone (no tests), with Debian's hardening build flags, packed
# by CPack's DEB generator from the install rules.
#
#   scripts/build-package.sh [DIR]     (default build-package)
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build-package}
# Files and directories in the package get their modes from the build tree.
umask 022
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr \
  "-DCMAKE_CXX_FLAGS=$cppflags $cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" \
  ${CMAKE_FLAGS:-} >/dev/null
cmake --build "$dir" -j "$(nproc)" -- --no-print-directory
rm -f "$dir"/tolvex-iso-sign_*.deb "$dir"/tolvex-sign-server_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
(cd "$dir" && cpack -G DEB --config CPackServerConfig.cmake >/dev/null)
for deb in "$dir"/tolvex-iso-sign_*.deb "$dir"/tolvex-sign-server_*.deb; do
  echo "package: $deb"
done
