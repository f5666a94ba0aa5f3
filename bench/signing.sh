# Sourced by bench/run.sh: the tool's signing run against the local signing
# service. Replaces run.sh's hook functions:
#   setup_signing    makes a demo PKI under $WORK, starts the service on a
#                    free loopback port and adds the case "tool signing run"
#                    (local/tolvex-iso-sign -f FILE --conf CONF; the signature
#                    goes next to a link to the test file inside $WORK)
#   cleanup_signing  stops the service
#   report_signing   checks the signing run against its targets
# Uses run.sh's BUILD_DIR, WORK, FILE, TOOL, LABELS, RATIOS, add_case, check
# and maximum.

SIGN_SERVICE="$BUILD_DIR/tolvex-sign-service"
SIGN_DIR="$WORK/signing"
SIGN_PID=
SIGN_INDEX=

setup_signing() {
  if [ ! -x "$SIGN_SERVICE" ]; then
    echo "missing $SIGN_SERVICE: the signing run is not timed" >&2
    return 0
  fi
  "$SIGN_SERVICE" init "$SIGN_DIR" --kind rsa >/dev/null
  "$SIGN_SERVICE" serve --config "$SIGN_DIR/service.yaml" \
    --port-file "$SIGN_DIR/port" --max-seconds 7200 \
    >/dev/null 2>"$SIGN_DIR/service.log" &
  SIGN_PID=$!
  local i
  for i in $(seq 100); do
    [ -s "$SIGN_DIR/port" ] && break
    sleep 0.1
  done
  if [ ! -s "$SIGN_DIR/port" ]; then
    echo "the signing service did not start: the signing run is not timed" >&2
    cat "$SIGN_DIR/service.log" >&2
    cleanup_signing
    return 0
  fi
  sed -i "s|^host: .*|host: \"http://127.0.0.1:$(cat "$SIGN_DIR/port")\"|" \
    "$SIGN_DIR/client.yaml"
  ln -s "$FILE" "$SIGN_DIR/data.bin"
  SIGN_INDEX=${#LABELS[@]}
  add_case "tool signing run" "$TOOL" -f "$SIGN_DIR/data.bin" \
    --conf "$SIGN_DIR/client.yaml"
}

cleanup_signing() {
  if [ -n "$SIGN_PID" ]; then
    kill "$SIGN_PID" 2>/dev/null || true
    wait "$SIGN_PID" 2>/dev/null || true
    SIGN_PID=
  fi
}

report_signing() {
  [ -n "$SIGN_INDEX" ] || return 0
  if ! grep -q '^all time:' "$WORK/out.$SIGN_INDEX"; then
    echo "note: the signing run did not succeed; its output:"
    sed 's/^/  /' "$WORK/out.$SIGN_INDEX" | tail -n 5
  fi
  check "signing run (tool, local service)" "${RATIOS[$SIGN_INDEX]}" 0.68 \
    "x openssl"
  check "signing run peak RSS" \
    "$(awk -v k="$(maximum "$WORK/rss.$SIGN_INDEX")" \
      'BEGIN {printf "%.1f", k / 1024}')" 64 "MiB"
}
