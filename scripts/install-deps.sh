#!/usr/bin/env bash
# Installs the Debian packages of the named package sets (default: build):
#   build   building, testing, the benchmarks and the demo (GCC)
#   fuzz    the libFuzzer targets: clang with its sanitizer and fuzzer runtimes
#   format  the source format check (clang-format)
# Usage: scripts/install-deps.sh [build] [fuzz] [format]
# Installs only what is missing; runs apt-get update only when something is.
set -euo pipefail

build_packages=(
  g++ cmake make pkg-config ca-certificates openssl time
  libssl-dev libcurl4-openssl-dev libyaml-cpp-dev nlohmann-json3-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
)
fuzz_packages=(clang-14 libclang-rt-14-dev)
format_packages=(clang-format)

packages=()
for set in "${@:-build}"; do
  case "$set" in
    build) packages+=("${build_packages[@]}") ;;
    fuzz) packages+=("${build_packages[@]}" "${fuzz_packages[@]}") ;;
    format) packages+=("${format_packages[@]}") ;;
    *)
      echo "install-deps: unknown package set '$set' (build, fuzz, format)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  if [ "$status" != "install ok installed" ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    SUDO=sudo
  else
    echo "missing Debian packages: ${missing[*]}" >&2
    echo "install them as root: apt-get install ${missing[*]}" >&2
    exit 1
  fi
else
  SUDO=
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
