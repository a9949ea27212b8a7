#!/usr/bin/env bash
# Memory and idle CPU of the desktop program (its own process and WebKit's web and network processes),
# at idle after start and after a whole test. Runs as root: the program, built with its addresses on a
# loopback torvak-server (desktop_env.sh), runs under Xvfb inside a loopback-only network namespace.
#   DESK_PROGRAM    the program to measure (default: the build's torvak-speedtest; e.g. an earlier build
#                   with the same built-in addresses, to compare)
#   DESK_IDLE_WAIT  seconds after the window is shown (and after the test) before measuring (default 5)
#   DESK_CPU_SECS   length of each idle CPU measurement (default 10)
#   DESK_SHOTS      folder for the window's pictures idle.png and done.png (default: the build folder;
#                   taken when ImageMagick's import is installed), to compare the page before and after
#                   a change
# Prints one line per figure: PSS per process kind and in all (MB), idle CPU (% of one core).
set -euo pipefail
. "$(dirname "$0")/desktop_env.sh"
desk_build
desk_enter_netns "$@"
command -v xdotool >/dev/null || { echo "desktop_footprint: needs xdotool" >&2; exit 1; }
desk_session
idle_wait=${DESK_IDLE_WAIT:-5}
cpu_secs=${DESK_CPU_SECS:-10}
shots=${DESK_SHOTS:-$desk_build}
mkdir -p "$shots"
hz=$(getconf CLK_TCK)
shot() { ! command -v import >/dev/null || import -window "$wid" "$shots/$1"; }

"${DESK_PROGRAM:-$desk_build/src/torvak-speedtest}" >"$desk_work/app.out" 2>"$desk_work/app.err" &
app=$!
desk_pids=("$app" "${desk_pids[@]}")
wid=$(timeout 60 xdotool search --sync --onlyvisible --name '^TORVAK Speedtest$' | head -n1) || {
  echo "desktop_footprint: the window did not show" >&2
  exit 1
}

kind() {
  case $(cat /proc/"$1"/comm 2>/dev/null) in
    torvak-speedtes*) echo program ;;
    WebKitWebProces*) echo web ;;
    WebKitNetworkPr*) echo network ;;
    *) echo other ;;
  esac
}

# One line per process kind and the sum, in MB.
report_pss() {
  local when=$1 p k total=0
  declare -A sum=()
  for p in $(desk_tree "$app"); do
    k=$(kind "$p")
    sum[$k]=$((${sum[$k]:-0} + $(desk_pss "$p")))
  done
  for k in program web network other; do
    [ -n "${sum[$k]:-}" ] || continue
    printf '%s pss %-8s %6.1f MB\n' "$when" "$k" "$(echo "${sum[$k]} / 1024" | bc -l)"
    total=$((total + sum[$k]))
  done
  printf '%s pss %-8s %6.1f MB\n' "$when" total "$(echo "$total / 1024" | bc -l)"
}

# CPU ticks (user + system) of the program and its descendants.
ticks() {
  local p sum=0 t
  for p in $(desk_tree "$app"); do
    t=$(awk '{sub(/.*\) /, ""); print $12 + $13}' /proc/"$p"/stat 2>/dev/null || echo 0)
    sum=$((sum + t))
  done
  echo "$sum"
}

report_cpu() {
  local when=$1 a b
  a=$(ticks)
  sleep "$cpu_secs"
  b=$(ticks)
  printf '%s cpu %.2f %% of one core over %s s\n' "$when" "$(echo "($b - $a) * 100 / $hz / $cpu_secs" | bc -l)" \
    "$cpu_secs"
}

sleep "$idle_wait"
shot idle.png
report_pss idle
report_cpu idle

# The start button, in the middle of the window, 431 px below its top at the window's first size.
eval "$(xdotool getwindowgeometry --shell "$wid")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + ${DESK_GO_Y:-431})) click 1
results=0
for _ in $(seq 360); do
  results=$(curl -s --noproxy '*' "$desk_base/__test/results" | jq length 2>/dev/null || echo 0)
  [ "$results" -ge 1 ] && break
  sleep 0.5
done
if [ "$results" -lt 1 ]; then
  shot failed.png
  echo "desktop_footprint: no result reached the server within 180 s (did the click start a test? $shots/failed.png)" >&2
  exit 1
fi
sleep "$idle_wait"
shot done.png
report_pss after-test
report_cpu after-test

kill "$app"
wait "$app" 2>/dev/null || true
