#!/usr/bin/env bash
# Runs every fuzz target of BUILD_DIR (made by fuzz/build.sh) for SECONDS
# each, starting from a copy of its seed corpus in a temporary directory, with
# a memory limit and a time limit per input. Inputs that crash, leak, run
# out of time or memory are kept in BUILD_DIR/fuzz/artifacts/NAME/. Prints
# one line per target with its coverage, and fails naming every target that
# failed.
# Usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET...]" >&2
  exit 2
fi
fuzz_dir=$(cd "$1" && pwd)/fuzz
seconds=$2
shift 2

# name max_len malloc_limit_mb timeout_seconds: the longest input each
# target is given, the largest single allocation and the time one input may
# take before it counts as a failure.
targets=(
  "verify 65536 256 10"
  "envelope 65536 256 10"
  "cert 65536 256 10"
  "options 4096 64 5"
  "config 65536 256 10"
  "response 65536 256 5"
  "sign_handler 16384 256 10"
)

wanted=("$@")
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

failed=()
for entry in "${targets[@]}"; do
  read -r name max_len malloc_mb timeout <<<"$entry"
  if [ ${#wanted[@]} -gt 0 ] && [[ " ${wanted[*]} " != *" $name "* ]]; then
    continue
  fi
  binary=$fuzz_dir/$name
  seeds=$fuzz_dir/seeds/$name
  if [ ! -x "$binary" ] || [ ! -d "$seeds" ]; then
    echo "fuzz target $name failed: $binary or its seeds are missing; run fuzz/build.sh" >&2
    failed+=("$name")
    continue
  fi
  corpus=$work/corpus/$name
  artifacts=$fuzz_dir/artifacts/$name
  log=$fuzz_dir/logs/$name.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  cp -R "$seeds/." "$corpus/"
  set +e
  # -close_fd_mask=1: the signature check prints on standard output; reports
  # still reach the log through standard error.
  "$binary" "$corpus" -max_total_time="$seconds" -max_len="$max_len" \
    -rss_limit_mb=2048 -malloc_limit_mb="$malloc_mb" -timeout="$timeout" \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    >"$log" 2>&1
  status=$?
  set -e
  stats=$(grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" |
    sed 's/^stat:://' | tr -s ' \n' ' ')
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$log" | tail -n 1 || true)
  if [ $status -ne 0 ]; then
    echo "fuzz target $name failed (status $status; log $log):" >&2
    grep -E 'ERROR|SUMMARY|Test unit written|==[0-9]+==' "$log" | head -n 20 >&2 || true
    failed+=("$name")
  else
    echo "fuzz target $name: ${cov:-no coverage line}; ${stats}"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed targets: ${failed[*]}" >&2
  exit 1
fi
