#!/bin/bash
# Smoke test of the real window under Xvfb: run_smoke.sh LOOPBACK_BIN SERVER_BIN SMOKE_JS ARTIFACT_DIR
# Starts torvak-server on loopback, runs one full test from the page, then five bare starts for the
# start-up figure (process start -> first domReady). Exit 77 when there is no X server to use.
set -u
bin=$1 server=$2 script=$3 artifacts=$4

for tool in xvfb-run dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The server ends when our end of its stdin closes, with this script.
coproc SERVER { exec "$server" --listen 127.0.0.1:0 --test-mode --exit-on-stdin-close --no-access-log; }
read -r -t 10 base <&"${SERVER[0]}" || { echo "FAIL: torvak-server did not start"; exit 1; }
echo "server $base"

window() {  # runs the program in its own X server and session bus, without the accessibility bus,
  # in our users' locale (decimal comma) where LOCPATH or the system provides it
  NO_AT_BRIDGE=1 LC_ALL=cs_CZ.UTF-8 TORVAK_TEST_BASE=$base timeout 180 dbus-run-session -- \
    xvfb-run -a -s "-screen 0 1920x1080x24" "$bin" "$@"
}

log=$work/smoke.log
shot=$artifacts/smoke-window.png
rm -f "$shot"
TORVAK_TEST_LOG=$log TORVAK_TEST_SCRIPT=$script TORVAK_TEST_SHOT=$shot window 2>"$work/stderr"
rc=$?
cat "$log" 2>/dev/null | grep -v '^report ' | cut -c1-400
if [ $rc -ne 0 ] || ! grep -q '^closed$' "$log"; then
  echo "FAIL: smoke run exited with $rc"
  grep -v '^report ' "$log" >/dev/null 2>&1 || true
  tail -20 "$work/stderr"
  exit 1
fi

# The result reached the history as numbers, whatever the window's locale: the server refuses a figure
# written with a decimal comma, so a comma would leave no row here.
stored=$(curl -s --noproxy '*' "$base/__test/results" | jq -r '.[] | [.dl, .ul, .ping, .jitter] | join(" ")')
echo "stored result: $stored"
if ! [[ "$stored" =~ ^[0-9]+(\.[0-9]+)?( [0-9]+(\.[0-9]+)?){3}$ ]]; then
  echo "FAIL: the stored result is not four numbers"
  exit 1
fi

times=()
for i in 1 2 3 4 5; do
  TORVAK_TEST_LOG=$work/start$i.log window 2>/dev/null || { echo "FAIL: start $i"; exit 1; }
  times+=("$(awk '/^domready/ {print $2; exit}' "$work/start$i.log")")
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
echo "start to domReady (ms): ${times[*]}; median $median"
echo "screenshot $shot"
exit 0
