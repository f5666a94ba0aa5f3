#!/usr/bin/env bash
# Installs the Debian packages that a job needs, only those that are missing;
# runs apt-get update only when the package lists cannot provide them. As a
# user other than root (without password-less sudo) it prints the apt-get
# line to run and exits 1.
#
#   scripts/install-deps.sh [SET...]     (default: build test)
#
# Sets:
#   build    building the programs alone (cmake -DBUILD_TESTING=OFF)
#   test     the tests, the demo and the benchmarks, on top of build
#   server   the signing server's tests and benchmark: a software PKCS #11
#            token (SoftHSM2), nginx and redis-server (installed without
#            starting the system's services), faketime (a verifier run at
#            a later time), and Go with its x/mod packages (the audit
#            log's tree and notes are checked against Go's tlog and
#            note), on top of build and test
#   package  the Debian package (./build.sh package), on top of build
#   check    the installation checks (scripts/check-install.sh): manual-page
#            and package linters
#   fuzz     the libFuzzer targets: clang with its sanitizer and fuzzer
#            runtimes, on top of build and test
#   format   the source format check (clang-format)
#   layers   the layering check (scripts/check-layers.py)
set -euo pipefail

declare -A sets=(
  [build]="g++ cmake make ca-certificates pkg-config libssl-dev libcurl4-openssl-dev libyaml-cpp-dev nlohmann-json3-dev libcpp-httplib-dev libp11-kit-dev libhiredis-dev"
  [test]="pkg-config openssl time libcpp-httplib-dev libgtest-dev libgmock-dev"
  [server]="softhsm2 nginx redis-server faketime golang-go golang-golang-x-mod-dev"
  [package]="dpkg-dev file"
  [check]="dpkg-dev file groff-base mandoc lintian"
  [fuzz]="clang-14 libclang-rt-14-dev"
  [format]="clang-format"
  [layers]="python3"
)

if [ $# -eq 0 ]; then
  set -- build test
fi
packages=()
for set_name in "$@"; do
  if [ -z "${sets[$set_name]+x}" ]; then
    echo "install-deps: unknown package set '$set_name' (build, test, server, package, check, fuzz, format, layers)" >&2
    exit 2
  fi
  read -r -a list <<<"${sets[$set_name]}"
  packages+=("${list[@]}")
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  if [ "$status" != "install ok installed" ] && [[ " ${missing[*]} " != *" $p "* ]]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    SUDO=(sudo)
  else
    echo "missing Debian packages: ${missing[*]}" >&2
    echo "install them as root: apt-get install ${missing[*]}" >&2
    exit 1
  fi
else
  SUDO=()
fi

# True when the package lists offer an installation candidate for each.
have_candidates() {
  local p candidate
  for p in "$@"; do
    candidate=$(apt-cache policy "$p" 2>/dev/null | sed -n 's/^ *Candidate: //p')
    if [ -z "$candidate" ] || [ "$candidate" = "(none)" ]; then
      return 1
    fi
  done
}

# Packages are installed without starting any service they bring: Debian's
# nginx would otherwise start the system's nginx on port 80 and
# redis-server the system's Redis on 6379, which nothing here uses (the
# tests run nginx and redis-server of their own, in the foreground on
# loopback ports they pick). Where no policy-rc.d is in place, one that
# refuses every start (status 101, see invoke-rc.d(8)) stands for the time
# of the installation; one that is there already is left as it is.
policy=/usr/sbin/policy-rc.d
placed_policy=0
remove_policy() {
  if [ "$placed_policy" = 1 ]; then
    "${SUDO[@]}" rm -f "$policy"
    placed_policy=0
  fi
}
trap remove_policy EXIT

install_missing() {
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${SUDO[@]}" tee "$policy" >/dev/null
    "${SUDO[@]}" chmod 0755 "$policy"
    placed_policy=1
  fi
  local status=0
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || status=$?
  remove_policy
  return "$status"
}

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if have_candidates "${missing[@]}" && install_missing; then
  exit 0
fi
# No lists yet, or stale ones: refresh them once.
"${SUDO[@]}" apt-get update -qq
install_missing
