#!/usr/bin/env bash
# Runs every fuzz target of BUILD_DIR (made by fuzz/build.sh) for SECONDS
# each, starting from a copy of its seed corpus in a temporary directory, with
# a memory limit and a time limit per input, several targets at once
# (FUZZ_JOBS, default the number of processors). Inputs that crash, leak, run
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
  "verify_inputs 65536 256 10"
  "server_request 16384 256 5"
  "tsp_token 65536 256 5"
)

wanted=("$@")
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

# run_target NAME MAX_LEN MALLOC_MB TIMEOUT: one target from a copy of its
# seeds; leaves its report line in $work/line.NAME and, when it failed, the
# file $work/failed.NAME.
run_target() {
  local name=$1 max_len=$2 malloc_mb=$3 timeout=$4
  local binary=$fuzz_dir/$name
  local seeds=$fuzz_dir/seeds/$name
  if [ ! -x "$binary" ] || [ ! -d "$seeds" ]; then
    echo "fuzz target $name failed: $binary or its seeds are missing; run fuzz/build.sh" >"$work/line.$name"
    touch "$work/failed.$name"
    return 0
  fi
  local corpus=$work/corpus/$name
  local artifacts=$fuzz_dir/artifacts/$name
  local log=$fuzz_dir/logs/$name.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  cp -R "$seeds/." "$corpus/"
  local status=0
  # -close_fd_mask=1: the signature check prints on standard output; reports
  # still reach the log through standard error.
  "$binary" "$corpus" -max_total_time="$seconds" -max_len="$max_len" \
    -rss_limit_mb=2048 -malloc_limit_mb="$malloc_mb" -timeout="$timeout" \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    >"$log" 2>&1 || status=$?
  local stats cov
  stats=$(grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" |
    sed 's/^stat:://' | tr -s ' \n' ' ' || true)
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$log" | tail -n 1 || true)
  if [ $status -ne 0 ]; then
    {
      echo "fuzz target $name failed (status $status; log $log):"
      grep -E 'ERROR|SUMMARY|Test unit written|==[0-9]+==' "$log" | head -n 20 || true
    } >"$work/line.$name"
    touch "$work/failed.$name"
  else
    echo "fuzz target $name: ${cov:-no coverage line}; ${stats}" >"$work/line.$name"
  fi
}

# Targets run FUZZ_JOBS at a time (default: one per processor), each a
# single-threaded process; the report keeps the order of the list.
jobs=${FUZZ_JOBS:-$(nproc)}
names=()
for entry in "${targets[@]}"; do
  read -r name max_len malloc_mb timeout <<<"$entry"
  if [ ${#wanted[@]} -gt 0 ] && [[ " ${wanted[*]} " != *" $name "* ]]; then
    continue
  fi
  names+=("$name")
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$name" "$max_len" "$malloc_mb" "$timeout" &
done
wait

failed=()
for name in "${names[@]}"; do
  if [ -e "$work/failed.$name" ]; then
    cat "$work/line.$name" >&2
    failed+=("$name")
  else
    cat "$work/line.$name"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed targets: ${failed[*]}" >&2
  exit 1
fi
