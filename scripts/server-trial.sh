#!/usr/bin/env bash
# A local trial of tolvex-sign-server: a throw-away root, RSA signing key,
# secret and configuration in a temporary directory; the server on
# 127.0.0.1; a 64 MiB file signed and verified by the tool through it; the
# audit line and the audit check. Touches nothing outside the build tree and
# the temporary directory (the trial's root sits in BUILD_DIR/trust/ while
# it runs).
#
#   scripts/server-trial.sh [BUILD_DIR]      (default build)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
server="$build/tolvex-sign-server"
tool="$build/local/tolvex-iso-sign"
for exe in "$server" "$tool"; do
  [ -x "$exe" ] || { echo "missing $exe: build first (./build.sh test or make build)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-server-trial.XXXXXX")
root_name="$build/trust/server-trial-$$.crt"
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -f "$root_name"
  rm -rf "$work"
}
trap cleanup EXIT
cd_work() { (cd "$work" && "$@"); }

echo "== keys and certificates in $work"
cd_work openssl req -x509 -newkey rsa:3072 -nodes -keyout root.key -out root.crt \
  -subj "/CN=tolvex trial root $$" -days 7 -sha256 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
cd_work openssl req -newkey rsa:3072 -nodes -keyout signer.key -out signer.csr \
  -subj "/CN=tolvex trial signer" 2>/dev/null
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n' >"$work/ext"
cd_work openssl x509 -req -in signer.csr -CA root.crt -CAkey root.key -CAcreateserial \
  -days 7 -sha256 -extfile ext -out signer.crt 2>/dev/null
cat "$work/signer.crt" "$work/root.crt" >"$work/chain.pem"
chmod 600 "$work/signer.key"
head -c 24 /dev/urandom | base64 >"$work/trial.secret"
chmod 600 "$work/trial.secret"
mkdir -p "$build/trust"
cp "$work/root.crt" "$root_name"

cat >"$work/server.yaml" <<YAML
node: trial
listen:
  - tcp: 127.0.0.1:0
audit:
  file: audit.jsonl
keys:
  - cert_number: "2001"
    chain: chain.pem
    key_file: signer.key
clients:
  - appid: trial
    secret_file: trial.secret
    certs: ["2001"]
YAML
"$server" check-config "$work/server.yaml"

echo "== the server"
"$server" serve --config "$work/server.yaml" --port-file "$work/port" 2>"$work/server.log" &
pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")
cat "$work/server.log"
printf 'host: http://127.0.0.1:%s\ncert: "2001"\nappid: trial\nsecret: %s\n' \
  "$port" "$(cat "$work/trial.secret")" >"$work/client.yaml"
chmod 600 "$work/client.yaml"

echo "== sign and verify a 64 MiB file"
head -c 67108864 /dev/urandom >"$work/image.iso"
"$tool" -f "$work/image.iso" --conf "$work/client.yaml" -s "$work/image.iso_sign"

echo "== the audit line"
cat "$work/audit.jsonl"
kill "$pid"
wait "$pid" || true
pid=
"$server" audit-verify "$work/audit.jsonl"
