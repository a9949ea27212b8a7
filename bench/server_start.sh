# Shared by the torvak-server benchmarks; sourced with the benchmark's name and its path argument:
#   . "$(dirname "$0")/server_start.sh" NAME "${1:-}"
# Sets server (the program: the argument, or the one in build/), work (a folder removed at exit, with the
# server killed) and start_server ARGS..., which starts it on a free loopback port (its output in
# $work/server.out and .err) and sets server_base and server_pid.
server=${2:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../build/server/torvak-server}
[ -x "$server" ] || { echo "torvak-server not found at $server (pass its path)" >&2; exit 2; }

work=$(mktemp -d "/tmp/torvak-$1-bench.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -9 "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

start_server() {
  "$server" --listen 127.0.0.1:0 "$@" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.05; done
  server_base=$(head -n1 "$work/server.out")
  [ -n "$server_base" ] || { echo "torvak-server did not start" >&2; cat "$work/server.err" >&2; exit 1; }
}
