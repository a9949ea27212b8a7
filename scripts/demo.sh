#!/usr/bin/env bash
# Builds the programs, starts torvak-server on loopback and runs a real speed test against it with
# torvak-cli. Extra arguments go to torvak-cli (for example --json or --mode lan).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build torvak-server torvak-cli

out=$(mktemp)
./build/server/torvak-server --listen 127.0.0.1:0 >"$out" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
base=$(head -n1 "$out")
echo "torvak-server: $base"
./build/src/torvak-cli --wan-base "$base" --lan-base "$base" --ipinfo-base "$base" \
  --ookla-list-base "$base" --download-base "$base/download/" --lan-tls-port 1 "$@"
