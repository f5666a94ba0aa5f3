#!/usr/bin/env bash
# Times the file digests on a 2 GiB file (made once, outside the source tree,
# under ${TMPDIR:-/tmp}/tolvex-bench/) with a warm page cache: the tool's
# verification run (its time is that of the chunk digest), the one-pass
# engine computing the chunk digest alone and both digests, and
# "openssl dgst -sha256" as the yardstick. The cases run in alternation for
# ROUNDS rounds; the report gives median wall times, their ratio to openssl,
# throughput and peak resident memory. Each round also measures every
# multi-buffer SHA-256 kernel of this CPU on one core beside OpenSSL's one
# stream (processor time of the hashing thread), and the report names the
# kernel that the tool chose.
#
#   bench/run.sh [BUILD_DIR]      (ROUNDS=5 by default)
set -euo pipefail

BUILD_DIR=${1:-build}
ROUNDS=${ROUNDS:-5}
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

for exe in "$TOOL" "$BENCH"; do
  if [ ! -x "$exe" ]; then
    echo "missing $exe: build first (make build)" >&2
    exit 1
  fi
done
if [ ! -x /usr/bin/time ]; then
  echo "missing /usr/bin/time (Debian package time)" >&2
  exit 1
fi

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

# ---- Rounds ---------------------------------------------------------------
echo "timing ${#LABELS[@]} cases, $ROUNDS rounds in alternation"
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

median() { sort -n "$1" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
maximum() { sort -n "$1" | tail -n 1; }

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

# ---- Hostile answers of the signing service (peak memory of the client) ---
if [ -x "$BUILD_DIR/tolvex_answer_bench" ]; then
  echo
  "$BUILD_DIR/tolvex_answer_bench" || echo "answer memory target MISSED"
fi
