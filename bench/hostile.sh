#!/usr/bin/env bash
# Verifies hostile signature files (made by tolvex_hostile_bench under a
# temporary directory) and reports, for each, the outcome, the units of
# public-key operations and the certificates the verification spent, its CPU
# seconds and peak resident memory (/usr/bin/time), once through
# tolvex_hostile_bench (the verification run's steps, with the generated root
# trusted, so that chain searches run) and once through the tool itself
# (local/tolvex-iso-sign -f data -s file, with the build tree's trusted
# directory as it is). Targets: at most about 1 s of CPU, and at most
# 8 x file size + 32 MiB of memory.
#
#   bench/hostile.sh [BUILD_DIR]
set -euo pipefail

BUILD_DIR=${1:-build}
BENCH="$BUILD_DIR/tolvex_hostile_bench"
TOOL="$BUILD_DIR/local/tolvex-iso-sign"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-hostile.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tools "$BENCH" "$TOOL"

echo "making the hostile signature files"
"$BENCH" make "$WORK" 2>&1 | sed 's/^/  /'
echo "load: $(uptime)"
echo

CPU_LIMIT=1.0
printf '%-16s %7s %-50s %5s %5s %6s %8s %8s %6s %8s\n' \
  "file" "MiB" "outcome" "ops" "certs" "cpu s" "RSS MiB" "limit" "tool s" "tool MiB"
missed=0
for sig in "$WORK"/*.sig; do
  name=$(basename "$sig" .sig)
  size=$(stat -c %s "$sig")
  /usr/bin/time -f '%U %S %M' -o "$WORK/time" \
    "$BENCH" verify "$sig" "$WORK/data.bin" "$WORK/trust" >"$WORK/out"
  IFS=$'\t' read -r outcome ops certs <"$WORK/out"
  read -r user sys rss < <(tail -n 1 "$WORK/time")
  /usr/bin/time -f '%U %S %M' -o "$WORK/tool-time" \
    "$TOOL" -f "$WORK/data.bin" -s "$sig" >/dev/null 2>&1 || true
  read -r tuser tsys trss < <(tail -n 1 "$WORK/tool-time")
  line=$(awk -v n="$name" -v s="$size" -v o="$outcome" -v ops="$ops" \
    -v c="$certs" -v u="$user" -v y="$sys" -v r="$rss" -v tu="$tuser" \
    -v ty="$tsys" -v tr="$trss" -v cl="$CPU_LIMIT" 'BEGIN {
      limit = 8 * s / 1048576 + 32
      cpu = u + y; tcpu = tu + ty
      verdict = (cpu <= cl && tcpu <= cl && r / 1024 <= limit && tr / 1024 <= limit) ? "" : "  MISSED"
      printf "%-16s %7.1f %-50s %5d %5d %6.2f %8.1f %8.1f %6.2f %8.1f%s\n",
        n, s / 1048576, substr(o, 1, 50), ops, c, cpu, r / 1024, limit, tcpu,
        tr / 1024, verdict
    }')
  echo "$line"
  case "$line" in *MISSED) missed=$((missed + 1)) ;; esac
done
echo
echo "ops: units of public-key operations (budget 128); certs: certificates"
echo "parsed (budget 1024); cpu s: user + system CPU seconds; limit: 8 x size"
echo "+ 32 MiB. CPU seconds depend on the machine's load (see above)."
if [ "$missed" -gt 0 ]; then
  echo "$missed file(s) over a target"
fi
