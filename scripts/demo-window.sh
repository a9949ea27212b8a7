#!/usr/bin/env bash
# The desktop application against torvak-server on loopback, with a newer release published so that
# the update banner shows. It builds a demo build (build-demo/) whose built-in addresses are
# http://127.0.0.1:PORT (TORVAK_DEMO_PORT, default 18642), and the release: the same sources built as
# version 1.5.0 (build-demo-1.5.0/, the window alone); the shipped build is unchanged. The window's
# program is a copy in a temporary folder, so the update replaces that copy; after "Restartovat teď"
# the restarted window runs 1.5.0 and offers nothing more. The server runs until the last window of the
# demo is closed. "Historie měření" opens the demo server's history ($base/stats).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo-window: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); run it in a desktop session" >&2
  exit 1
fi
port=${TORVAK_DEMO_PORT:-18642}
base=http://127.0.0.1:$port

./scripts/install-deps.sh --window
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVAK_TESTS=OFF -DTORVAK_BENCH=OFF \
  -DTORVAK_CLI=OFF -DTORVAK_SELF_UPDATE=ON -DTORVAK_OWN_HOST=speedtest.demo.invalid -DTORVAK_LAN_TLS_PORT=1 \
  -DTORVAK_LAN_BASE="$base" -DTORVAK_WAN_BASE="$base" -DTORVAK_IPINFO_BASE="$base" \
  -DTORVAK_OOKLA_LIST_BASE="$base" -DTORVAK_DOWNLOAD_BASE="$base/download/" >/dev/null
ninja -C build-demo torvak-server torvak-speedtest
# The release: built once, then only brought up to date with the sources.
release_version=1.5.0
cmake -S . -B build-demo-$release_version -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVAK_TESTS=OFF \
  -DTORVAK_BENCH=OFF -DTORVAK_CLI=OFF -DTORVAK_SERVER=OFF -DTORVAK_SELF_UPDATE=ON \
  -DTORVAK_VERSION_OVERRIDE=$release_version -DTORVAK_OWN_HOST=speedtest.demo.invalid -DTORVAK_LAN_TLS_PORT=1 \
  -DTORVAK_LAN_BASE="$base" -DTORVAK_WAN_BASE="$base" -DTORVAK_IPINFO_BASE="$base" \
  -DTORVAK_OOKLA_LIST_BASE="$base" -DTORVAK_DOWNLOAD_BASE="$base/download/" >/dev/null
ninja -C build-demo-$release_version torvak-speedtest

work=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bin" "$work/download" "$work/data" "$work/config"
cp build-demo/src/torvak-speedtest "$work/bin/"
# The release folder: version 1.5.0 of the Linux program, described by its exact size and SHA-256.
release=torvak-speedtest-$release_version
cp build-demo-$release_version/src/torvak-speedtest "$work/download/$release"
size=$(stat -c %s "$work/download/$release")
sha=$(sha256sum "$work/download/$release" | cut -d' ' -f1)
cat >"$work/download/versions.json" <<JSON
{"updated": "$(date -u +%Y-%m-%d)",
 "linux": {"file": "$release", "version": "$release_version", "size": $size, "sha256": "$sha",
           "notes": ["Ukázková verze pro demo", "Rychlejší start okna"]}}
JSON

build-demo/server/torvak-server --listen "127.0.0.1:$port" --data "$work/data" --downloads "$work/download" \
  --no-access-log >"$work/server.out" 2>"$work/server.err" &
server=$!
for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.05; done
if ! [ -s "$work/server.out" ]; then
  echo "demo-window: torvak-server did not start on $base (is the port taken? set TORVAK_DEMO_PORT)" >&2
  cat "$work/server.err" >&2
  exit 1
fi
echo "torvak-server: $(head -n1 "$work/server.out") (history and pages: $base/stats)"
# The pending-update record goes to the demo's folder, not to the user's configuration.
program=$work/bin/torvak-speedtest
status=0
XDG_CONFIG_HOME=$work/config "$program" || status=$?
# "Restartovat teď" starts the updated program and closes this window: the demo goes on while any
# window of it is open.
while pgrep -x -f -- "$program" >/dev/null; do sleep 1; done
exit "$status"
