#!/usr/bin/env bash
# Entry point on a fresh Debian 12 machine: installs the Debian packages the
# job needs (only what is missing; as a user other than root it prints the
# apt-get line and stops), then runs the job through the Makefile.
# Jobs:
#   ./build.sh demo      build, then sign and verify a 64 MiB file against a
#                        local signing service (nothing outside the build tree)
#   ./build.sh test      build, then run every unit and end-to-end test
#   ./build.sh bench     the benchmarks
#   ./build.sh asan      the tests under AddressSanitizer + UBSan
#   ./build.sh tsan      the tests under ThreadSanitizer
#   ./build.sh package   the Debian packages build-package/tolvex-iso-sign_VERSION_ARCH.deb
#                        and build-package/tolvex-sign-server_VERSION_ARCH.deb
#   ./build.sh install   build the programs alone and install them
#                        (cmake --install; PREFIX=/usr/local and DESTDIR honoured)
#   ./build.sh check-install   the installation, manual-page and package checks
set -euo pipefail
cd "$(dirname "$0")"

# The comment lines after "# Jobs:" above, without their "# ".
usage() {
  awk '/^# Jobs:$/ { jobs = 1; next }
       jobs && /^#/ { sub(/^# ?/, ""); print; next }
       jobs { exit }' "$0"
}

if [ $# -ne 1 ]; then
  echo "usage: ./build.sh JOB" >&2
  usage >&2
  exit 2
fi

job=$1
case $job in
  demo) sets=(build test) ;;
  test | bench | asan | tsan) sets=(build test server) ;;
  install) sets=(build) ;;
  package) sets=(build package) ;;
  check-install) sets=(build test package check) ;;
  -h | --help)
    usage
    exit 0
    ;;
  *)
    echo "./build.sh: unknown job '$job'" >&2
    usage
    exit 2
    ;;
esac

./scripts/install-deps.sh "${sets[@]}"
exec make --no-print-directory "$job" DEPS_DONE=1
