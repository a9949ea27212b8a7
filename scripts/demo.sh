#!/usr/bin/env bash
# Builds the programs, starts torvak-server on loopback and runs a real speed test against it with
# torvak-cli. Extra arguments go to torvak-cli (for example --json or --mode lan).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --run
# Only what the demo runs: no window, tests or benchmarks (and none of their packages).
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVAK_GUI=OFF -DTORVAK_TESTS=OFF \
  -DTORVAK_BENCH=OFF >/dev/null
ninja -C build-run torvak-server torvak-cli

out=$(mktemp)
./build-run/server/torvak-server --listen 127.0.0.1:0 >"$out" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
base=$(head -n1 "$out")
echo "torvak-server: $base"
./build-run/src/torvak-cli --wan-base "$base" --lan-base "$base" --ipinfo-base "$base" \
  --ookla-list-base "$base" --download-base "$base/download/" --lan-tls-port 1 "$@"
