#!/usr/bin/env bash
# torvak-server with many well-behaved clients at once, on loopback only: CLIENTS clients (each on its own
# loopback source address, 127.0.2.x and up, as separate machines would be) ask the latency endpoint
# every PACE_MS, as the latency phase of a test does, and every fifth time upload a small body instead; then the same while one more client floods result
# submissions and another downloads release files over and over. Every client's request is bounded in
# time (5 s); a request that fails or times out counts as failed.
#
#   bench/server_clients.sh [path/to/torvak-server]
#   env: CLIENTS (200), SECONDS_PER_RUN (15), UPLOAD_KIB (64), PACE_MS (100)
# The clients are Python threads in one process: without a pace they measure the interpreter's lock.
#
# Prints, per run, the requests answered, the failed ones and the p50/p99 of the latency requests.
set -euo pipefail

. "$(dirname "$0")/server_start.sh" clients "${1:-}"
command -v python3 >/dev/null || { echo "python3 is needed for the clients" >&2; exit 2; }
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

mkdir -p "$work/downloads"
head -c $((32 << 20)) /dev/urandom >"$work/downloads/release.bin"
start_server --downloads "$work/downloads" --data "$work/data" --no-access-log

python3 - "$server_base" <<'PY'
import http.client, os, statistics, sys, threading, time

base = sys.argv[1]
port = int(base.rsplit(":", 1)[1])
clients = int(os.environ.get("CLIENTS", "200"))
seconds = float(os.environ.get("SECONDS_PER_RUN", "15"))
upload = b"x" * (int(os.environ.get("UPLOAD_KIB", "64")) << 10)
pace = float(os.environ.get("PACE_MS", "100")) / 1000
form = b"dl=93.12&ul=41.50&ping=12.50&jitter=0.80&log=&ispinfo=&extra="

def source(n):  # 127.0.2.0 and up
    return f"127.0.{2 + n // 250}.{1 + n % 250}"

def client(n, stop, latencies, counts, lock):
    conn, i = None, 0
    time.sleep(pace * n / clients)  # spread the clients over one pace
    while not stop.wait(pace):
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5, source_address=(source(n), 0))
            i += 1
            if i % 5 == 0:
                conn.request("POST", f"/backend/empty.php?r={n}-{i}", body=upload)
                resp = conn.getresponse(); resp.read()
                ok = resp.status == 200
            else:
                start = time.perf_counter()
                conn.request("GET", f"/backend/empty.php?r={n}-{i}")
                resp = conn.getresponse(); resp.read()
                ok = resp.status == 200
                if ok:
                    with lock: latencies.append((time.perf_counter() - start) * 1000)
            with lock: counts["ok" if ok else "failed"] += 1
            if resp.getheader("Connection", "").lower() == "close":
                conn.close(); conn = None
        except Exception:
            with lock: counts["failed"] += 1
            if conn: conn.close()
            conn = None

def flooder(stop, counts, lock):
    conn = None
    while not stop.is_set():
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5, source_address=("127.0.9.1", 0))
            conn.request("POST", "/results/telemetry", body=form,
                         headers={"Content-Type": "application/x-www-form-urlencoded"})
            resp = conn.getresponse(); resp.read()
            with lock: counts[resp.status] = counts.get(resp.status, 0) + 1
        except Exception:
            if conn: conn.close()
            conn = None

def downloader(stop, counts, lock):
    while not stop.is_set():
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5, source_address=("127.0.9.2", 0))
            conn.request("GET", "/download/release.bin")
            resp = conn.getresponse()
            while resp.read(1 << 20): pass
            with lock: counts["downloads"] = counts.get("downloads", 0) + 1
            conn.close()
        except Exception:
            pass

def run(title, extra):
    stop, lock = threading.Event(), threading.Lock()
    latencies, counts, side = [], {"ok": 0, "failed": 0}, {}
    threads = [threading.Thread(target=client, args=(n, stop, latencies, counts, lock)) for n in range(clients)]
    threads += [threading.Thread(target=f, args=(stop, side, lock)) for f in extra]
    for t in threads: t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads: t.join()
    q = statistics.quantiles(latencies, n=100) if len(latencies) > 1 else [0] * 99
    print(f"== {title}: {clients} clients, {seconds:.0f} s")
    print(f"requests answered {counts['ok']}, failed {counts['failed']}; "
          f"latency p50 {q[49]:.2f} ms, p99 {q[98]:.2f} ms")
    if side: print("side load:", ", ".join(f"{k}: {v}" for k, v in sorted(side.items(), key=str)))

run("clients alone", [])
run("with a submission flood and release downloads", [flooder, downloader])
PY
