# shellcheck shell=bash
# Sourced by the desktop benchmarks (desktop_footprint.sh, desktop_start.sh): the build, the loopback-only
# network namespace and the session the desktop program runs in.
#
# The program reads no setting at run time, so the build (build-desk-bench/) gives it built-in addresses
# on the loopback server of the benchmark: http://127.0.0.1:$DESK_PORT (default 18650). The run happens
# in a network namespace of its own with only a loopback interface: whatever the program asks for, no
# packet leaves the machine. Needs root (ip netns).
#   DESK_BUILD  a build folder configured that way to use instead (nothing is built then)

desk_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
desk_port=${DESK_PORT:-18650}
desk_base=http://127.0.0.1:$desk_port

# Configures and builds build-desk-bench/ (Release) unless DESK_BUILD names a build; sets desk_build.
desk_build() {
  if [ -n "${DESK_BUILD:-}" ]; then
    desk_build=$DESK_BUILD
    return
  fi
  desk_build=$desk_root/build-desk-bench
  mkdir -p "$desk_build"
  if ! cmake -S "$desk_root" -B "$desk_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVAK_TESTS=OFF \
    -DTORVAK_CLI=OFF -DTORVAK_OWN_HOST=speedtest.bench.invalid -DTORVAK_LAN_TLS_PORT=1 \
    -DTORVAK_LAN_BASE="$desk_base" -DTORVAK_WAN_BASE="$desk_base" -DTORVAK_IPINFO_BASE="$desk_base" \
    -DTORVAK_OOKLA_LIST_BASE="$desk_base" -DTORVAK_DOWNLOAD_BASE="$desk_base/download/" \
    >"$desk_build/desk-build.log" 2>&1 ||
    ! ninja -C "$desk_build" -j2 torvak-speedtest torvak-server desktop_blank desktop_paint_watch \
      >>"$desk_build/desk-build.log" 2>&1; then
    tail -n20 "$desk_build/desk-build.log" >&2
    echo "$(basename "$0"): the build failed (log: $desk_build/desk-build.log)" >&2
    exit 1
  fi
}

# Runs this script again inside a fresh loopback-only namespace and exits with its status. Inside the
# namespace (DESK_NETNS set) it returns.
desk_enter_netns() {
  [ -n "${DESK_NETNS:-}" ] && return
  if [ "$(id -u)" -ne 0 ]; then
    echo "$(basename "$0"): run it as root (it makes a network namespace)" >&2
    exit 1
  fi
  local ns=torvak-desk-$$ status=0
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  DESK_NETNS=$ns DESK_BUILD=$desk_build ip netns exec "$ns" bash "$0" "$@" || status=$?
  # Whatever the session left behind (the accessibility bus the web process asked for) lives in the
  # namespace: end it by its ids.
  local left
  left=$(ip netns pids "$ns" 2>/dev/null || true)
  [ -n "$left" ] && kill $left 2>/dev/null
  ip netns delete "$ns"
  exit "$status"
}

# Inside the namespace: torvak-server on the built-in address, an X server and a session bus; sets
# desk_work and exports DISPLAY and DBUS_SESSION_BUS_ADDRESS. Everything ends with the script.
desk_session() {
  desk_work=$(mktemp -d)
  desk_pids=()
  trap desk_cleanup EXIT
  mkdir -p "$desk_work/data"
  "$desk_build/server/torvak-server" --listen "127.0.0.1:$desk_port" --test-mode --data "$desk_work/data" \
    --no-access-log >"$desk_work/server.out" 2>"$desk_work/server.err" &
  desk_pids+=($!)
  Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp >"$desk_work/display" 2>"$desk_work/xvfb.err" &
  desk_pids+=($!)
  for _ in $(seq 100); do [ -s "$desk_work/server.out" ] && [ -s "$desk_work/display" ] && break; sleep 0.05; done
  [ -s "$desk_work/server.out" ] || { echo "torvak-server did not start" >&2; cat "$desk_work/server.err" >&2; exit 1; }
  [ -s "$desk_work/display" ] || { echo "Xvfb did not start" >&2; cat "$desk_work/xvfb.err" >&2; exit 1; }
  DISPLAY=:$(head -n1 "$desk_work/display")
  export DISPLAY
  dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$desk_work/bus" 4>"$desk_work/bus.pid"
  desk_pids+=("$(cat "$desk_work/bus.pid")")
  DBUS_SESSION_BUS_ADDRESS=$(cat "$desk_work/bus")
  export DBUS_SESSION_BUS_ADDRESS
  # As the window smoke test runs it: no accessibility bridge in GTK, the users' locale where present.
  export NO_AT_BRIDGE=1 LC_ALL=${DESK_LOCALE:-C.UTF-8}
}

desk_cleanup() {
  for p in "${desk_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${desk_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$desk_work"
}

# The process and all its descendants, one id a line.
desk_tree() {
  local pid=$1 child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do desk_tree "$child"; done
}

# PSS of one process in kB (0 when it is gone).
desk_pss() {
  awk '/^Pss:/ {print $2; found=1} END {if (!found) print 0}' /proc/"$1"/smaps_rollup 2>/dev/null || echo 0
}
