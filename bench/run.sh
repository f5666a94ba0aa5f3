#!/usr/bin/env bash
# Times the file digests on a 2 GiB file (made once, outside the source tree,
# under ${TMPDIR:-/tmp}/tolvex-bench/).
#
# Warm (the file in the page cache): the tool's verification run (its time
# is that of the chunk digest), the one-pass engine computing the chunk
# digest alone and both digests, the signing run, and "openssl dgst
# -sha256" as the yardstick. The cases run in alternation for ROUNDS rounds;
# the report gives median wall times, their ratio to openssl, throughput and
# peak resident memory. Each round also measures every multi-buffer SHA-256
# kernel of this CPU on one core beside OpenSSL's one stream (processor time
# of the hashing thread), and the report names the kernel that the tool
# chose.
#
# Cold (the file dropped from the page cache with POSIX_FADV_DONTNEED before
# each case): COLD_ROUNDS rounds, each with the disk's best read of the same
# file (the faster of cat and four "dd iflag=direct bs=1M" readers of its
# quarters at once: one direct dd has one request in flight and is slower
# than cat, and bs=1M measured faster than bs=4M here), one OpenSSL stream
# over the file (warm: its processor's speed), and the verification and
# signing runs on all processors and on one (taskset -c 0); the engine with
# its most threads, 8, shows the peak memory on any machine. The report gives
# medians of each round's ratios: a verification to the disk's best, a
# signing run to the slower of the disk's best and the OpenSSL stream.
#
#   bench/run.sh [BUILD_DIR]      (ROUNDS=5, COLD_ROUNDS=3 by default)
#
# BENCH_BASELINE=DIR, the build directory of another version of the tool
# (say, the previous commit), adds its verification and signing runs to
# every round, warm and cold, and reports the paired ratios of this build to
# it. BENCH_8GIB=1 also times cold runs on an 8 GiB file (made once; needs 8
# GiB of disk and about a minute a round; BIG_ROUNDS=3 by default).
set -euo pipefail

BUILD_DIR=${1:-build}
ROUNDS=${ROUNDS:-5}
COLD_ROUNDS=${COLD_ROUNDS:-3}
BIG_ROUNDS=${BIG_ROUNDS:-3}
BASELINE=${BENCH_BASELINE:-}
SIZE=2147483648
DATA_DIR="${TMPDIR:-/tmp}/tolvex-bench"
FILE="$DATA_DIR/data-2GiB.bin"
SIG="$DATA_DIR/not-a-signature"
TOOL="$BUILD_DIR/local/tolvex-iso-sign"
BENCH="$BUILD_DIR/tolvex_digest_bench"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-bench-run.XXXXXX")

cleanup() {
  if declare -F cleanup_signing >/dev/null; then cleanup_signing; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

BASE_TOOL=
if [ -n "$BASELINE" ]; then
  BASE_TOOL="$BASELINE/local/tolvex-iso-sign"
fi
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tools "$TOOL" "$BENCH" $BASE_TOOL

# ---- Test file ------------------------------------------------------------
mkdir -p "$DATA_DIR"
if [ "$(stat -c %s "$FILE" 2>/dev/null || echo 0)" != "$SIZE" ]; then
  echo "making $FILE (2 GiB of random bytes, once)"
  head -c "$SIZE" /dev/urandom >"$FILE.part"
  mv "$FILE.part" "$FILE"
fi
printf 'not a signature\n' >"$SIG"
echo "warming the page cache"
cat "$FILE" >/dev/null
cat "$FILE" >/dev/null

# ---- Cases ----------------------------------------------------------------
# Each case: a label and a command line (words quoted with printf %q).
LABELS=()
COMMANDS=()
add_case() {
  local label=$1
  shift
  LABELS+=("$label")
  COMMANDS+=("$(printf '%q ' "$@")")
}

add_case "openssl dgst -sha256" openssl dgst -sha256 "$FILE"
add_case "tool verification run" "$TOOL" -f "$FILE" -s "$SIG"
add_case "engine: chunk digest" "$BENCH" "$FILE" chunk
add_case "engine: both digests" "$BENCH" "$FILE" both

# ---- HOOK: signing against the local signing service ---------------------
# The signing run is added here: start the local service in setup_signing,
# add its case, e.g.
#   add_case "tool signing run" "$TOOL" -f "$FILE" --conf "$WORK/conf.yaml"
# and stop the service in cleanup_signing.
setup_signing() { :; }
cleanup_signing() { :; }
. "$(dirname "${BASH_SOURCE[0]}")/signing.sh"
setup_signing
# ---- end of hook -----------------------------------------------------------

# The same runs of the baseline tool: its verification, and its signing when
# the signing run is timed.
BASE_VERIFY_INDEX=
BASE_SIGN_INDEX=
VERIFY_COMMAND=${COMMANDS[1]}
SIGN_COMMAND=
if [ -n "$SIGN_INDEX" ]; then SIGN_COMMAND=${COMMANDS[$SIGN_INDEX]}; fi
baseline_of() { local q; q=$(printf '%q ' "$TOOL"); printf '%q %s' "$BASE_TOOL" "${1#"$q"}"; }
if [ -n "$BASE_TOOL" ]; then
  BASE_VERIFY_INDEX=${#LABELS[@]}
  LABELS+=("baseline verification run")
  COMMANDS+=("$(baseline_of "$VERIFY_COMMAND")")
  if [ -n "$SIGN_COMMAND" ]; then
    BASE_SIGN_INDEX=${#LABELS[@]}
    LABELS+=("baseline signing run")
    COMMANDS+=("$(baseline_of "$SIGN_COMMAND")")
  fi
fi

# ---- Rounds ---------------------------------------------------------------
echo "timing ${#LABELS[@]} cases, $ROUNDS rounds in alternation (load average: $(cut -d " " -f 1-3 /proc/loadavg))"
for ((r = 1; r <= ROUNDS; r++)); do
  "$BENCH" --kernels >"$WORK/kernels.$r"
  for i in "${!LABELS[@]}"; do
    start=$(date +%s%N)
    # The tool's verification fails on a file that is no signature; only its
    # time matters here.
    eval "/usr/bin/time -f %M -o $(printf %q "$WORK/rss.$i.$r") ${COMMANDS[$i]}" \
      >"$WORK/out.$i" 2>&1 || true
    end=$(date +%s%N)
    echo $(((end - start) / 1000)) >>"$WORK/wall.$i"
    tail -n 1 "$WORK/rss.$i.$r" >>"$WORK/rss.$i"
  done
  echo "  round $r of $ROUNDS done"
done


base=$(median "$WORK/wall.0")
RATIOS=()
echo
printf '%-26s %10s %10s %10s %12s\n' "case" "median s" "x openssl" "MB/s" "peak RSS MiB"
for i in "${!LABELS[@]}"; do
  m=$(median "$WORK/wall.$i")
  rss=$(maximum "$WORK/rss.$i")
  awk -v l="${LABELS[$i]}" -v m="$m" -v b="$base" -v s="$SIZE" -v k="$rss" \
    'BEGIN {printf "%-26s %10.3f %10.2f %10.0f %12.1f\n", l, m / 1e6, m / b,
            s / m, k / 1024}'
  RATIOS[$i]=$(awk -v m="$m" -v b="$base" 'BEGIN {printf "%.2f", m / b}')
done

# Kernel lines: "kernel NAME lanes N MB/s X x-openssl R"; medians by name.
echo
printf '%-26s %10s %10s\n' "SHA-256 kernel, one core" "MB/s" "x openssl"
for name in openssl avx512 avx2; do
  cat "$WORK"/kernels.* | awk -v n="$name" '$1 == "kernel" && $2 == n && $5 == "MB/s" {print $6}' >"$WORK/kmbs.$name"
  cat "$WORK"/kernels.* | awk -v n="$name" '$1 == "kernel" && $2 == n && $5 == "MB/s" {print $8}' >"$WORK/kratio.$name"
  if [ -s "$WORK/kmbs.$name" ]; then
    lanes=$(awk -v n="$name" '$2 == n {print $4; exit}' "$WORK/kernels.1")
    printf '%-26s %10s %10s\n' "$name ($lanes lanes)" "$(median "$WORK/kmbs.$name")" \
      "$(median "$WORK/kratio.$name")"
  else
    printf '%-26s %21s\n' "$name" "not on this CPU"
  fi
done
echo "kernel chosen by the tool: $(awk '$1 == "chosen" {print $2}' "$WORK/kernels.1")"

echo
if ! grep -q '\[digestChunk\]:' "$WORK/out.1"; then
  echo "note: the tool printed no chunk digest line; its time is not that of a digest"
fi
check() {
  local what=$1 value=$2 limit=$3 unit=$4
  local verdict
  verdict=$(awk -v v="$value" -v l="$limit" 'BEGIN {print (v <= l) ? "met" : "MISSED"}')
  printf '%-48s %8s %s (target <= %s) %s\n' "$what" "$value" "$unit" "$limit" "$verdict"
}
check "chunk digest (tool verification run)" "${RATIOS[1]}" 0.25 "x openssl"
check "chunk digest (engine)" "${RATIOS[2]}" 0.25 "x openssl"
check "both digests in one pass (engine)" "${RATIOS[3]}" 0.68 "x openssl"
if [ -s "$WORK/kratio.avx512" ]; then
  # The yardstick is a ratio below 1: OpenSSL's share of the kernel's time.
  check "OpenSSL one stream / AVX-512 kernel, one core" \
    "$(awk -v r="$(median "$WORK/kratio.avx512")" 'BEGIN {printf "%.2f", 1 / r}')" 0.50 "x"
fi
check "tool peak RSS" "$(awk -v k="$(maximum "$WORK/rss.1")" 'BEGIN {printf "%.1f", k / 1024}')" 64 "MiB"
report_signing

# Paired ratios: the median over rounds of each round's a / b.
paired() {
  paste "$1" "$2" | awk '{print $1 / $2}' | sort -n |
    awk '{v[NR] = $1} END {printf "%.2f", v[int((NR + 1) / 2)]}'
}
# Each round's a / b, in round order.
rounds() { paste "$1" "$2" | awk '{printf " %.2f", $1 / $2}'; }
if [ -n "$BASE_VERIFY_INDEX" ]; then
  check "warm verification / baseline (paired)" \
    "$(paired "$WORK/wall.1" "$WORK/wall.$BASE_VERIFY_INDEX")" 1.03 "x"
fi
if [ -n "$BASE_SIGN_INDEX" ]; then
  check "warm signing / baseline (paired)" \
    "$(paired "$WORK/wall.$SIGN_INDEX" "$WORK/wall.$BASE_SIGN_INDEX")" 1.03 "x"
fi

# ---- Cold rounds ------------------------------------------------------------
# Drops a file from the page cache (its dirty pages are written first).
drop() {
  sync "$1"
  dd if="$1" iflag=nocache count=0 status=none
}
# Four direct readers of the quarters of a file, at once.
quarters() {
  local file=$1 blocks=$(($2 / 4 / 1048576)) i pids=()
  for i in 0 1 2 3; do
    dd if="$file" of=/dev/null iflag=direct bs=1M skip=$((i * blocks)) \
      count=$blocks status=none &
    pids+=($!)
  done
  # Not a bare wait: the signing service runs in the background too.
  wait "${pids[@]}"
}
# timed KEY COMMAND-LINE: runs it, adds its wall time (µs) to wall.KEY and
# its peak resident memory (KiB) to rss.KEY.
timed() {
  local key=$1 cmd=$2 start end
  start=$(date +%s%N)
  eval "/usr/bin/time -f %M -o $(printf %q "$WORK/rss.now") $cmd" \
    >"$WORK/out.$key" 2>&1 || true
  end=$(date +%s%N)
  echo $(((end - start) / 1000)) >>"$WORK/wall.$key"
  tail -n 1 "$WORK/rss.now" >>"$WORK/rss.$key"
}
timed_quarters() {
  local key=$1 start end
  start=$(date +%s%N)
  quarters "$2" "$3"
  end=$(date +%s%N)
  echo $(((end - start) / 1000)) >>"$WORK/wall.$key"
}
# One cold round over FILE of SIZE bytes, keys prefixed with P; the
# verification and signing command lines are given for FILE.
cold_round() {
  local p=$1 file=$2 size=$3 verify=$4 sign=$5 one_core=$6
  drop "$file"
  timed "$p.cat" "cat $(printf %q "$file")"
  # Warm after cat: one OpenSSL stream at its processor's speed.
  timed "$p.openssl" "openssl dgst -sha256 $(printf %q "$file")"
  drop "$file"
  timed_quarters "$p.dd" "$file" "$size"
  drop "$file"
  timed "$p.verify" "$verify"
  if [ -n "$sign" ]; then
    drop "$file"
    timed "$p.sign" "$sign"
  fi
  if [ "$one_core" = 1 ]; then
    # Memory with the most threads a pass takes, whatever the processors.
    drop "$file"
    timed "$p.eng8c" "$(printf '%q ' "$BENCH" "$file" chunk --workers 8)"
    drop "$file"
    timed "$p.eng8b" "$(printf '%q ' "$BENCH" "$file" both --workers 8)"
    drop "$file"
    timed "$p.verify1" "taskset -c 0 $verify"
    if [ -n "$sign" ]; then
      drop "$file"
      timed "$p.sign1" "taskset -c 0 $sign"
    fi
  fi
  if [ -n "$BASE_TOOL" ]; then
    drop "$file"
    timed "$p.base_verify" "$(baseline_of "$verify")"
    if [ -n "$sign" ]; then
      drop "$file"
      timed "$p.base_sign" "$(baseline_of "$sign")"
    fi
  fi
  # This round's yardsticks: the disk's best, and the slower of it and the
  # stream.
  local cat_t dd_t open_t
  cat_t=$(tail -n 1 "$WORK/wall.$p.cat")
  dd_t=$(tail -n 1 "$WORK/wall.$p.dd")
  open_t=$(tail -n 1 "$WORK/wall.$p.openssl")
  echo $((cat_t < dd_t ? cat_t : dd_t)) >>"$WORK/wall.$p.disk"
  local disk=$((cat_t < dd_t ? cat_t : dd_t))
  echo $((disk > open_t ? disk : open_t)) >>"$WORK/wall.$p.bound"
}
cold_report() {
  local p=$1 title=$2 key
  echo
  echo "$title"
  printf '%-34s %10s %12s\n' "case" "median s" "peak RSS MiB"
  for key in cat dd disk openssl verify sign verify1 sign1 eng8c eng8b \
    base_verify base_sign; do
    [ -s "$WORK/wall.$p.$key" ] || continue
    local label=$key rss="-"
    case $key in
      cat) label="cat" ;;
      dd) label="4 x dd iflag=direct (quarters)" ;;
      disk) label="the disk's best (each round)" ;;
      openssl) label="openssl dgst -sha256 (warm)" ;;
      verify) label="verification run" ;;
      sign) label="signing run" ;;
      verify1) label="verification run, one core" ;;
      sign1) label="signing run, one core" ;;
      eng8c) label="engine, chunk digest, 8 threads" ;;
      eng8b) label="engine, both digests, 8 threads" ;;
      base_verify) label="baseline verification run" ;;
      base_sign) label="baseline signing run" ;;
    esac
    if [ -s "$WORK/rss.$p.$key" ]; then
      rss=$(awk -v k="$(maximum "$WORK/rss.$p.$key")" 'BEGIN {printf "%.1f", k / 1024}')
    fi
    printf '%-34s %10.3f %12s\n' "$label" \
      "$(awk -v m="$(median "$WORK/wall.$p.$key")" 'BEGIN {print m / 1e6}')" "$rss"
  done
  check "cold verification / disk's best (paired)" \
    "$(paired "$WORK/wall.$p.verify" "$WORK/wall.$p.disk")" 1.2 "x"
  echo "  rounds:$(rounds "$WORK/wall.$p.verify" "$WORK/wall.$p.disk")"
  if [ -s "$WORK/wall.$p.sign" ]; then
    check "cold signing / max(disk, OpenSSL stream)" \
      "$(paired "$WORK/wall.$p.sign" "$WORK/wall.$p.bound")" 1.1 "x"
    echo "  rounds:$(rounds "$WORK/wall.$p.sign" "$WORK/wall.$p.bound")"
  fi
  if [ -s "$WORK/wall.$p.verify1" ]; then
    printf '%-48s %8s x\n' "one core: verification / disk's best" \
      "$(paired "$WORK/wall.$p.verify1" "$WORK/wall.$p.disk")"
  fi
  if [ -s "$WORK/wall.$p.sign1" ]; then
    printf '%-48s %8s x\n' "one core: signing / max(disk, OpenSSL stream)" \
      "$(paired "$WORK/wall.$p.sign1" "$WORK/wall.$p.bound")"
  fi
  if [ -s "$WORK/wall.$p.base_verify" ]; then
    printf '%-48s %8s x\n' "cold verification / baseline (paired)" \
      "$(paired "$WORK/wall.$p.verify" "$WORK/wall.$p.base_verify")"
  fi
  if [ -s "$WORK/wall.$p.base_sign" ]; then
    printf '%-48s %8s x\n' "cold signing / baseline (paired)" \
      "$(paired "$WORK/wall.$p.sign" "$WORK/wall.$p.base_sign")"
  fi
  local peak
  peak=$(cat "$WORK"/rss."$p".verify* "$WORK"/rss."$p".sign* \
    "$WORK"/rss."$p".eng8* 2>/dev/null | sort -n | tail -n 1)
  check "cold runs, peak RSS" "$(awk -v k="$peak" 'BEGIN {printf "%.1f", k / 1024}')" 64 "MiB"
}

echo
echo "timing cold runs: $COLD_ROUNDS rounds (load average: $(cut -d ' ' -f 1-3 /proc/loadavg))"
for ((r = 1; r <= COLD_ROUNDS; r++)); do
  cold_round c "$FILE" "$SIZE" "$VERIFY_COMMAND" "$SIGN_COMMAND" 1
  echo "  cold round $r of $COLD_ROUNDS done"
done
cold_report c "cold, 2 GiB (medians of $COLD_ROUNDS rounds)"

if [ "${BENCH_8GIB:-0}" = 1 ]; then
  BIG_SIZE=8589934592
  BIG="$DATA_DIR/data-8GiB.bin"
  if [ "$(stat -c %s "$BIG" 2>/dev/null || echo 0)" != "$BIG_SIZE" ]; then
    echo "making $BIG (8 GiB of random bytes, once)"
    head -c "$BIG_SIZE" /dev/urandom >"$BIG.part"
    mv "$BIG.part" "$BIG"
  fi
  BIG_VERIFY="$(printf '%q ' "$TOOL" -f "$BIG" -s "$SIG")"
  BIG_SIGN=
  if [ -n "$SIGN_COMMAND" ]; then
    ln -sf "$BIG" "$WORK/signing/big.bin"
    BIG_SIGN="$(printf '%q ' "$TOOL" -f "$WORK/signing/big.bin" --conf "$WORK/signing/client.yaml")"
  fi
  echo
  echo "timing cold runs of 8 GiB: $BIG_ROUNDS rounds (load average: $(cut -d ' ' -f 1-3 /proc/loadavg))"
  for ((r = 1; r <= BIG_ROUNDS; r++)); do
    cold_round b "$BIG" "$BIG_SIZE" "$BIG_VERIFY" "$BIG_SIGN" 0
    echo "  cold round $r of $BIG_ROUNDS done"
  done
  cold_report b "cold, 8 GiB (medians of $BIG_ROUNDS rounds)"
else
  echo "(BENCH_8GIB=1 adds cold runs of an 8 GiB file)"
fi
echo "load average after the runs: $(cut -d ' ' -f 1-3 /proc/loadavg)"

# ---- Hostile answers of the signing service (peak memory of the client) ---
if [ -x "$BUILD_DIR/tolvex_answer_bench" ]; then
  echo
  "$BUILD_DIR/tolvex_answer_bench" || echo "answer memory target MISSED"
fi
