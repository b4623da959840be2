#!/usr/bin/env bash
# Installs what is missing, builds libvexo and the example programs, starts the bundled OPC UA test
# server on loopback, runs the demo host program against it and stops the server.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
dir="$top/build/plain"
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXO_DEPS_DIR="${VEXO_DEPS:-$top/build/deps}" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target vexo_demo vexo_ua_test_server qel_host_demo

server=$(find "$dir" -type f -name vexo_ua_test_server -perm -u+x | head -1)
out=$(mktemp)
"$server" >"$out" 2>&1 &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do
  url=$(grep -o 'opc\.tcp://[^ ]*' "$out" | head -1 || true)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "the test server did not start:"; cat "$out"; exit 1; }
echo "== test server listening on $url"
cd "$dir" && "$dir/examples/vexo_demo" "$url" "$@"
