#!/usr/bin/env bash
# Time from starting the desktop program to its drawn page, beside the floor: desktop_blank, a window of
# the same size with an empty WebKit page, started the same way in the same session. Runs as root, in
# the loopback-only namespace and session of desktop_env.sh; the starts alternate (floor, program, ...).
#   DESK_STARTS  starts of each (default 7)
#   DESK_OTHER   another build of the program to time beside it (e.g. the one before a change)
# desktop_paint_watch times each start from the X server: map (window shown), paint (first frame with
# page pixels) and settled (the last change before 2 s without one: for the program, the connection
# information replacing the pulsing status). Prints every start, then the medians and the ratio.
set -euo pipefail
. "$(dirname "$0")/desktop_env.sh"
desk_build
desk_enter_netns "$@"
desk_session
starts=${DESK_STARTS:-7}
watch=$desk_build/bench/desktop_paint_watch

declare -A runs=()
run() { # name, program...
  local name=$1 line
  shift
  line=$("$watch" -- "$@" 2>>"$desk_work/watch.err") || {
    echo "desktop_start: $name was not drawn: $line" >&2
    tail -n5 "$desk_work/watch.err" >&2
    exit 1
  }
  echo "$name $line"
  runs[$name]+="$line"$'\n'
}
median() { # name, field
  printf '%s' "${runs[$1]}" | grep -o "$2=[-0-9.]*" | cut -d= -f2 | sort -n |
    awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

# One start of each first, not counted: the libraries come into the page cache.
"$watch" -- "$desk_build/bench/desktop_blank" >/dev/null 2>&1 || true
"$watch" -- "$desk_build/src/torvak-speedtest" >/dev/null 2>&1 || true
for _ in $(seq "$starts"); do
  run floor "$desk_build/bench/desktop_blank"
  run floor-nocomp "$desk_build/bench/desktop_blank" --no-compositing
  run program "$desk_build/src/torvak-speedtest"
  [ -z "${DESK_OTHER:-}" ] || run other "$DESK_OTHER"
done
for name in floor floor-nocomp program ${DESK_OTHER:+other}; do
  echo "median $name: map $(median "$name" map_ms) ms, drawn $(median "$name" paint_ms) ms, settled $(median "$name" settled_ms) ms"
done
printf 'drawn page / floor: %.2f (floor without compositing: %.2f)\n' \
  "$(echo "$(median program paint_ms) / $(median floor paint_ms)" | bc -l)" \
  "$(echo "$(median program paint_ms) / $(median floor-nocomp paint_ms)" | bc -l)"
