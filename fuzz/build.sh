#!/usr/bin/env bash
# Configures and builds the libFuzzer targets and their seed corpora in
# BUILD_DIR with clang under AddressSanitizer and UBSan.
# Usage: fuzz/build.sh [BUILD_DIR]   (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-fuzz}
cxx=${CXX_FUZZ:-clang++-14}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DTOLVEX_ASAN=ON -DTOLVEX_FUZZ=ON >/dev/null
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target tolvex_fuzz
