#!/usr/bin/env bash
# What clients can make torvak-server store, on loopback only: result forms with three 64 KiB texts
# (log, ispinfo, extra) from one address and from many (127.0.2.x), and forms as large as the
# application's can be (a 64 KiB address answer, 1 KiB extra) from many. Run it against two builds to
# compare them.
#
#   bench/server_hostile_store.sh [path/to/torvak-server]
#   env: PER_ADDRESS (100 results each), ADDRESSES (20), SERVER_ARGS (more options for the server)
#
# Prints, per case, the answers by status, the results stored and the bytes of the data folder.
set -euo pipefail

. "$(dirname "$0")/server_start.sh" store "${1:-}"
command -v python3 >/dev/null || { echo "python3 is needed for the clients" >&2; exit 2; }

run_case() {
  local name=$1 addresses=$2 extra_bytes=$3
  rm -rf "$work/data"
  # shellcheck disable=SC2086
  start_server --data "$work/data" --no-access-log ${SERVER_ARGS:-}
  python3 - "$server_base" "$addresses" "${PER_ADDRESS:-100}" "$extra_bytes" <<'PY'
import collections, http.client, sys, threading, urllib.parse
base, addresses, per, extra_bytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
host, port = base.split("//")[1].rsplit(":", 1)
text = "x" * (64 << 10)
extra = '{"mode":"Internet","isp":"' + "y" * max(0, extra_bytes - 30) + '"}'
body = urllib.parse.urlencode({"dl": "93.46", "ul": "41.20", "ping": "12.00", "jitter": "0.80",
                               "log": text, "ispinfo": text, "extra": extra})
statuses = collections.Counter()
lock = threading.Lock()
def client(i):
    source = "127.0.0.1" if addresses == 1 else f"127.0.2.{1 + i}"
    conn = http.client.HTTPConnection(host, int(port), timeout=30, source_address=(source, 0))
    for _ in range(per):
        conn.request("POST", "/results/telemetry", body,
                     {"Content-Type": "application/x-www-form-urlencoded"})
        response = conn.getresponse()
        response.read()
        with lock:
            statuses[response.status] += 1
threads = [threading.Thread(target=client, args=(i,)) for i in range(addresses)]
for t in threads: t.start()
for t in threads: t.join()
print("  answers:", dict(sorted(statuses.items())))
PY
  # A clean stop checkpoints the WAL, so the folder holds what stays.
  kill -TERM "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  local stored
  stored=$(python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("select count(*) from results").fetchone()[0])' "$work/data/history.db")
  echo "  $name: stored $stored, data folder $(du -sb "$work/data" | cut -f1) bytes"
}

echo "== $server ${SERVER_ARGS:-}"
run_case "one address, 3 x 64 KiB" 1 $((64 << 10))
run_case "${ADDRESSES:-20} addresses, 3 x 64 KiB" "${ADDRESSES:-20}" $((64 << 10))
run_case "${ADDRESSES:-20} addresses, 64 KiB log and address answer, 1 KiB extra" "${ADDRESSES:-20}" 1024
