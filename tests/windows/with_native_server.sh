#!/usr/bin/env bash
# with_native_server.sh SERVER WINE_RUN PREFIX PROGRAM [ARGS...]: runs a Windows test program under Wine
# (WINE_RUN PREFIX PROGRAM ARGS) beside a torvak-server of its own, a native program started on a free
# loopback port with the test control API and stopped afterwards. The program finds the server's base
# address in TORVAK_TEST_SERVER and the folder served under /download/ in TORVAK_TEST_DOWNLOADS (a
# Windows path). Listing the tests needs no server.
set -u
server=$1 wineRun=$2 prefix=$3
shift 3
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$wineRun" "$prefix" "$@"
done
if [ ! -x "$server" ]; then
  echo "with_native_server.sh: no native torvak-server at $server: build it (ninja -C build torvak-server)" \
    "or configure build-win with -DTORVAK_NATIVE_SERVER=/path/to/torvak-server" >&2
  exit 1
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/torvak-win-XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/downloads"
mkfifo "$dir/life"
# The server's standard input is a pipe this script holds: it stops when the script ends, however it ends.
"$server" --listen 127.0.0.1:0 --test-mode --exit-on-stdin-close --no-access-log \
  --downloads "$dir/downloads" <"$dir/life" >"$dir/out" 2>"$dir/err" &
pid=$!
exec 3>"$dir/life"

base=
for _ in $(seq 200); do
  IFS= read -r base <"$dir/out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$base" ]; then
  echo "with_native_server.sh: $server printed no address" >&2
  cat "$dir/err" >&2
  exit 1
fi

TORVAK_TEST_SERVER=$base TORVAK_TEST_DOWNLOADS="Z:${dir//\//\\}\\downloads" \
  "$wineRun" "$prefix" "$@" 3>&-
rc=$?

exec 3>&-
for _ in $(seq 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
kill -9 "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit $rc
