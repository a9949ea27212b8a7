#!/usr/bin/env bash
# What the access log costs per request, on loopback only: the same keep-alive load on the empty endpoint
# against torvak-server with its access log (to a file, as journald would take it) and without
# (--no-access-log), alternating RUNS times. Client processes share the machine's cores with the
# server, so the figure to read is the server's own CPU time per request, not the request rate alone.
#
#   bench/server_access_log.sh [path/to/torvak-server]
#   env: SECONDS_PER_RUN (10), CLIENTS (4 processes, one connection each), RUNS (3)
#
# Prints per run: requests answered, requests/s, server CPU µs per request, log lines written.
set -euo pipefail

. "$(dirname "$0")/server_start.sh" access-log "${1:-}"
command -v python3 >/dev/null || { echo "python3 is needed for the clients" >&2; exit 2; }
hz=$(getconf CLK_TCK)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

run() { # label, server args...
  local label=$1
  shift
  start_server "$@"
  local before after
  before=$(cpu_ticks "$server_pid")
  local requests
  requests=$(python3 - "$server_base" <<'PY'
import multiprocessing, os, socket, sys, time

base = sys.argv[1]
port = int(base.rsplit(":", 1)[1])
seconds = float(os.environ.get("SECONDS_PER_RUN", "10"))
request = b"GET /backend/empty.php?r=1 HTTP/1.1\r\nHost: t\r\n\r\n"

def client(_):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    n, end = 0, time.monotonic() + seconds
    while time.monotonic() < end:
        s.sendall(request)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                return n
            head += chunk
        n += 1  # the empty endpoint answers without a body
    return n

with multiprocessing.Pool(int(os.environ.get("CLIENTS", "4"))) as pool:
    print(sum(pool.map(client, range(int(os.environ.get("CLIENTS", "4"))))))
PY
)
  after=$(cpu_ticks "$server_pid")
  local secs=${SECONDS_PER_RUN:-10}
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  local lines
  lines=$(($(wc -l <"$work/server.out") - 1))
  awk -v l="$label" -v n="$requests" -v s="$secs" -v t=$((after - before)) -v hz="$hz" -v lines="$lines" \
    'BEGIN { printf "%-14s requests=%d  req/s=%.0f  server_cpu_us/req=%.2f  log_lines=%d\n", l, n, n / s, t / hz * 1e6 / n, lines }'
}

for _ in $(seq "${RUNS:-3}"); do
  run "access log" --threads 1
  run "no access log" --threads 1 --no-access-log
done
