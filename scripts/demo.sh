#!/usr/bin/env bash
# Signs and verifies a 64 MiB file through a local signing service: creates a
# demo PKI, trusts its root in the local binary's trusted directory, starts
# the service on a free loopback port and runs one combined run
#   local/tolvex-iso-sign -f FILE --conf CONF -s FILE_sign
# then verifies the file as the people who download it would:
#   local/tolvex-iso-verify FILE
# Usage: scripts/demo.sh BUILD_DIR   (DEMO_KIND=sm2 for SM2 keys)
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
kind=${DEMO_KIND:-rsa}
tool="$build_dir/local/tolvex-iso-sign"
verify="$build_dir/local/tolvex-iso-verify"
service="$build_dir/tolvex-sign-service"
demo="$build_dir/demo"

for f in "$tool" "$verify" "$service"; do
  if [ ! -x "$f" ]; then
    echo "demo: $f is missing; run make first" >&2
    exit 1
  fi
done

rm -rf "$demo"
mkdir -p "$demo"
"$service" init "$demo/pki" --kind "$kind"

# The local binary trusts every .crt file of this directory. The demo's
# root is trusted only while the demo runs: every later run of the build
# tree's binary and its tests must not trust it.
trust_dir="$build_dir/trust"
trusted_root="$trust_dir/tolvex-demo-root.crt"
made_trust_dir=
if [ ! -d "$trust_dir" ]; then
  mkdir -p "$trust_dir"
  made_trust_dir=1
fi

service_pid=
stop_service() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=
  fi
}
cleanup() {
  stop_service
  rm -f "$trusted_root" "$trusted_root.part"
  if [ -n "$made_trust_dir" ]; then
    rmdir "$trust_dir" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Written whole under another name, then renamed: a tool started meanwhile
# sees the root whole or not at all.
cp "$demo/pki/root.crt" "$trusted_root.part"
mv -f "$trusted_root.part" "$trusted_root"

"$service" serve --config "$demo/pki/service.yaml" --port-file "$demo/port" \
  --max-seconds 600 >"$demo/service.out" 2>"$demo/service.log" &
service_pid=$!

for _ in $(seq 100); do
  [ -s "$demo/port" ] && break
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "demo: the signing service did not start:" >&2
    cat "$demo/service.log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$demo/port" ]; then
  echo "demo: the signing service wrote no port" >&2
  exit 1
fi
port=$(cat "$demo/port")
sed -i "s|^host: .*|host: \"http://127.0.0.1:$port\"|" "$demo/pki/client.yaml"
echo "signing service ($kind) on http://127.0.0.1:$port"

file="$demo/demo.iso"
head -c 67108864 /dev/urandom >"$file"
echo "test file: $file (64 MiB)"
echo
echo "\$ local/tolvex-iso-sign -f $file --conf $demo/pki/client.yaml -s ${file}_sign"
set +e
"$tool" -f "$file" --conf "$demo/pki/client.yaml" -s "${file}_sign"
status=$?
set -e
echo "exit status: $status"

echo
echo "\$ local/tolvex-iso-verify $file"
set +e
"$verify" "$file"
verify_status=$?
set -e
echo "exit status: $verify_status"
[ "$status" -ne 0 ] || status=$verify_status

stop_service
echo
echo "signing service log:"
cat "$demo/service.log"
exit "$status"
