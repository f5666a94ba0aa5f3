#!/usr/bin/env bash
# Costs that grow with the number of trusted roots. Makes COUNT roots
# (10000 by default, with tolvex_trust_bench) in the trusted directory of a
# temporary root directory, with a ca-certificates configuration of a few
# other lines, and measures CPU seconds (user + system) and peak resident
# memory (/usr/bin/time) of:
#   - tolvex-iso-sign -h, built to trust that directory (bench/tolvex-iso-sign
#     trusts BUILD_DIR/bench-trust/, which this script links to it): the
#     store must not be loaded for a run that verifies nothing;
#   - a verification run of a small file whose signature file holds no
#     signature: the run loads every root before it starts, and fails;
#   - tolvex-iso-trust --root R isolate: the first run adds a ! line for
#     every root, the second finds all of them kept out;
#   - tolvex-iso-trust --root R list;
#   - add and remove of one more root beside COUNT others.
# Each case runs ROUNDS times (3 by default); the report gives the median CPU
# seconds and the largest peak RSS, against the targets: -h under 0.5 s,
# isolate and list under 2 s.
#
#   bench/trust.sh [BUILD_DIR]
set -euo pipefail

BUILD_DIR=${1:-build}
COUNT=${COUNT:-10000}
ROUNDS=${ROUNDS:-3}
TOOL="$BUILD_DIR/bench/tolvex-iso-sign"
TRUST="$BUILD_DIR/tolvex-iso-trust"
MAKER="$BUILD_DIR/tolvex_trust_bench"
LINK="$BUILD_DIR/bench-trust"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-trust-bench.XXXXXX")
ROOT="$WORK/root"

cleanup() {
  rm -f "$LINK"
  rm -rf "$WORK"
}
trap cleanup EXIT

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tools "$TOOL" "$TRUST" "$MAKER"
if [ -e "$LINK" ] && [ ! -L "$LINK" ]; then
  echo "$LINK exists and is no link: remove it first" >&2
  exit 1
fi

DIR="$ROOT/usr/share/ca-certificates/tolvex/certs"
CONF="$ROOT/etc/ca-certificates.conf"
echo "making $COUNT roots under $WORK"
"$MAKER" make "$DIR" "$COUNT"
"$MAKER" make "$WORK/extra" 1
mkdir -p "$ROOT/etc/ssl/certs"
printf '# bench\nmozilla/A.crt\n!mozilla/B.crt\n' >"$WORK/conf.orig"
cp "$WORK/conf.orig" "$CONF"
ln -sfn "$DIR" "$LINK"
head -c 1000 /dev/urandom >"$WORK/small.bin"
printf 'not a signature\n' >"$WORK/not-a-signature"
echo "load: $(uptime)"

# case LABEL COMMAND...: one round, CPU seconds and RSS KiB appended to files.
measure() {
  local label=$1
  shift
  /usr/bin/time -f '%U %S %M' -o "$WORK/time" "$@" >"$WORK/out" 2>&1 || true
  read -r user sys rss < <(tail -n 1 "$WORK/time")
  awk -v u="$user" -v s="$sys" 'BEGIN {printf "%.3f\n", u + s}' \
    >>"$WORK/cpu.$label"
  echo "$rss" >>"$WORK/rss.$label"
}

LABELS=(help verify isolate-first isolate-again list add remove)
for ((r = 1; r <= ROUNDS; r++)); do
  measure help "$TOOL" -h
  measure verify "$TOOL" -f "$WORK/small.bin" -s "$WORK/not-a-signature"
  cp "$WORK/conf.orig" "$CONF"
  measure isolate-first "$TRUST" --root "$ROOT" isolate
  if [ "$(grep -c '^!tolvex/certs/' "$CONF")" != "$COUNT" ]; then
    echo "isolate did not write $COUNT lines" >&2
    exit 1
  fi
  measure isolate-again "$TRUST" --root "$ROOT" isolate
  measure list "$TRUST" --root "$ROOT" list
  measure add "$TRUST" --root "$ROOT" add "$WORK/extra/root-00000.crt" extra
  measure remove "$TRUST" --root "$ROOT" remove extra
  echo "  round $r of $ROUNDS done"
done


target() {
  case $1 in
    help) echo 0.5 ;;
    isolate-first | isolate-again | list) echo 2 ;;
    *) echo "" ;;
  esac
}

echo
printf '%-16s %10s %14s %10s\n' "case ($COUNT roots)" "CPU s" "peak RSS MiB" "target s"
missed=0
for label in "${LABELS[@]}"; do
  cpu=$(median "$WORK/cpu.$label")
  rss=$(maximum "$WORK/rss.$label")
  limit=$(target "$label")
  verdict=""
  if [ -n "$limit" ]; then
    verdict=$(awk -v c="$cpu" -v l="$limit" 'BEGIN {print (c < l) ? "met" : "MISSED"}')
    [ "$verdict" = MISSED ] && missed=$((missed + 1))
  fi
  awk -v l="$label" -v c="$cpu" -v r="$rss" -v t="${limit:--}" -v v="$verdict" \
    'BEGIN {printf "%-16s %10.3f %14.1f %10s %s\n", l, c, r / 1024, t, v}'
done
echo "CPU s: median of $ROUNDS rounds, user + system; peak RSS: the largest."
if [ "$missed" -gt 0 ]; then
  echo "$missed case(s) over a target"
fi
