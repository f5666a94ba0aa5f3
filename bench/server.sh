#!/usr/bin/env bash
# Signing throughput of tolvex-sign-server on this machine, beside
# "openssl speed rsa3072" on the same cores in the same run: signatures a
# second with an RSA-3072 key in a file and on a SoftHSM2 token (when
# softhsm2 is installed) at 1, 16 and 64 concurrent clients (kept-alive
# HTTP/1.1 over loopback, one signature per request), p50 and p99 latency,
# the server's peak resident memory; the latency of 1 and 16 clients with
# 20 idle connections and with 100 connections sending a head byte every
# 0.5 s held open meanwhile (held_open: how many the server neither
# answered nor closed, within their 10 s read limit); then the peak memory
# of 64 clients sending 1 MiB bodies with a wrong request signature.
#
#   bench/server.sh [BUILD_DIR]      (SECONDS_PER_RUN=5 by default)
set -euo pipefail

BUILD_DIR=${1:-build}
SECS=${SECONDS_PER_RUN:-5}
SERVER="$BUILD_DIR/tolvex-sign-server"
LOAD="$BUILD_DIR/tolvex_server_load"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-server-bench.XXXXXX")
SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
for exe in "$SERVER" "$LOAD"; do
  [ -x "$exe" ] || { echo "missing $exe: build first (make build)" >&2; exit 1; }
done

cores=$(nproc)
echo "== tolvex-sign-server: RSA-3072 signatures on $cores cores"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out "$WORK/rsa.key" 2>/dev/null
chmod 600 "$WORK/rsa.key"
openssl req -new -x509 -key "$WORK/rsa.key" -subj "/CN=tolvex bench signer" \
  -days 30 -sha256 -out "$WORK/chain.pem" 2>/dev/null
printf 'bench-secret\n' >"$WORK/app.secret"
chmod 600 "$WORK/app.secret"

# openssl speed on every core, right before each server run, so that both
# see the same machine (other work on a shared machine moves both).
openssl_speed() {
  openssl speed -seconds "$SECS" -multi "$cores" rsa3072 2>/dev/null |
    awk '/^rsa 3072 bits/ { print $6 }'
}

# config KEY_BLOCK EXTRA: a configuration with one key (cert 4001).
config() {
  cat >"$WORK/server.yaml" <<YAML
node: bench
listen:
  - tcp: 127.0.0.1:0
audit:
  file: $WORK/audit.jsonl
  max_bytes: 1073741824
limits:
  workers: 64
  queue: 128
  replay_cache_entries: 2000000
$2
keys:
  - cert_number: "4001"
    chain: $WORK/chain.pem
$1
clients:
  - appid: bench
    secret_file: $WORK/app.secret
    certs: ["4001"]
YAML
}

start_server() {
  rm -f "$WORK/port" "$WORK/audit.jsonl"
  "$SERVER" serve --config "$WORK/server.yaml" --port-file "$WORK/port" 2>"$WORK/server.log" &
  SERVER_PID=$!
  for _ in $(seq 200); do [ -s "$WORK/port" ] && break; sleep 0.05; done
  [ -s "$WORK/port" ] || { cat "$WORK/server.log" >&2; exit 1; }
  PORT=$(cat "$WORK/port")
}
stop_server() {
  kill "$SERVER_PID"
  wait "$SERVER_PID" || true
  SERVER_PID=
}
peak_rss_mib() { awk '/^VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$SERVER_PID/status"; }

run_key() {
  local name=$1
  start_server
  for clients in 1 16 64; do
    speed=$(openssl_speed)
    line=$("$LOAD" "$PORT" bench bench-secret 4001 "$clients" "$SECS")
    per_s=$(sed 's/.*per_s=\([0-9.]*\).*/\1/' <<<"$line")
    ratio=$(awk -v a="$per_s" -v b="$speed" 'BEGIN { printf "%.2f", a / b }')
    echo "$name: $line openssl_sign_per_s=$speed x_openssl=$ratio peak_rss_mib=$(peak_rss_mib)"
  done
  lines=$(wc -l <"$WORK/audit.jsonl")
  stop_server
  "$SERVER" audit-verify "$WORK/audit.jsonl" | sed "s/^/$name: /"
  echo "$name: $lines audit lines"
}

config "    key_file: $WORK/rsa.key" ""
run_key "file key"

if [ -r /usr/lib/softhsm/libsofthsm2.so ] && command -v softhsm2-util >/dev/null; then
  export SOFTHSM2_CONF="$WORK/softhsm2.conf"
  mkdir -p "$WORK/tokens"
  printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$WORK" >"$SOFTHSM2_CONF"
  softhsm2-util --init-token --free --label bench --so-pin 12345678 --pin 5678 >/dev/null
  softhsm2-util --import "$WORK/rsa.key" --token bench --label signer --id 01 --pin 5678 >/dev/null
  printf '5678\n' >"$WORK/pin"
  chmod 600 "$WORK/pin"
  config "    pkcs11:
      module: /usr/lib/softhsm/libsofthsm2.so
      token: bench
      key_label: signer
      pin_file: $WORK/pin
      sessions: 8" ""
  run_key "softhsm2 key"
else
  echo "softhsm2 key: skipped (softhsm2 is not installed)"
fi

# Idle and slow connections beside legitimate requests: none of them
# holds a worker, so the latency stays that of an unloaded server.
config "    key_file: $WORK/rsa.key" "  max_connections_per_client: 1024"
start_server
for held in "--idle 20" "--slow 100"; do
  for clients in 1 16; do
    line=$("$LOAD" "$PORT" bench bench-secret 4001 "$clients" "$SECS" $held)
    echo "held ${held#--}: $line"
  done
done
stop_server

# Unauthenticated 1 MiB bodies: what reading them costs.
config "    key_file: $WORK/rsa.key" "  max_body_bytes: 1048576"
start_server
echo "1 MiB unauthenticated bodies: idle peak_rss_mib=$(peak_rss_mib)"
line=$("$LOAD" "$PORT" bench bench-secret 4001 64 "$SECS" --junk-bytes 1048576)
echo "1 MiB unauthenticated bodies: $line peak_rss_mib=$(peak_rss_mib)"
stop_server
