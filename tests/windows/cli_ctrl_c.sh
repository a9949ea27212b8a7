#!/usr/bin/env bash
# cli_ctrl_c.sh PREFIX CLI: runs torvak-cli.exe (CLI) under Wine against the server that
# with_native_server.sh started (TORVAK_TEST_SERVER), sends it SIGINT once the download runs (Wine makes
# that the console's Ctrl-C event) and expects the test to end aborted, with status 130.
set -u
prefix=$1 cli=$2
base=${TORVAK_TEST_SERVER:?run through with_native_server.sh}
wineRun=$(dirname "$0")/../../cmake/wine-run.sh
out=$(mktemp)
trap 'rm -f "$out"' EXIT

"$wineRun" "$prefix" "$cli" --json --mode wan --wan-base "$base" --lan-base "$base" --ipinfo-base "$base" \
  --ookla-list-base "$base" --download-base "$base/download/" --lan-tls-port 1 >"$out" 2>&1 3>&- &
pid=$!
for _ in $(seq 600); do
  grep -q '"phase":"download"' "$out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -INT "$pid"
wait "$pid"
rc=$?
last=$(tail -n 1 "$out" | tr -d '\r')
if [ "$rc" != 130 ] || [ "$last" != '{"event":"aborted"}' ]; then
  echo "cli_ctrl_c.sh: exit status $rc, last line: $last" >&2
  cat "$out" >&2
  exit 1
fi
