#!/bin/bash
# Speed-test latency while clients make the server draw result images: one (or two) clients cycle through
# 304 stored ids (more than the image cache keeps) while /backend/empty.php is timed, with --threads 1.
#   bench/server_page_work.sh [path/to/torvak-server]
# Prints, per number of image clients, the empty endpoint's median, p99 and max in ms and its failures.
set -euo pipefail
. "$(dirname "$0")/server_start.sh" page-work "${1:-}"

extra=()
# Builds that know the page pool get its default size spelled out; older ones take no such option.
"$server" --help | grep -q -- --page-threads && extra=(--page-threads 2)
start_server --threads 1 --submission-burst 0 --queue-size 1000 --no-access-log "${extra[@]}"

python3 - "$server_base" <<'PY'
import http.client, statistics, sys, threading, time, urllib.parse

base = urllib.parse.urlparse(sys.argv[1])
form = "dl=93.12&ul=41.5&ping=12.5&jitter=0.8&extra=%7B%22isp%22%3A%22Bench%22%7D"

def connection():
    return http.client.HTTPConnection(base.hostname, base.port, timeout=30)

c = connection()
ids = []
for _ in range(304):
    c.request("POST", "/results/telemetry", form, {"Content-Type": "application/x-www-form-urlencoded"})
    ids.append(c.getresponse().read().decode().split(" ", 1)[1])

def images(stop):
    c = connection()
    i = 0
    while not stop.is_set():
        c.request("GET", "/results/?id=%s&t=%d" % (ids[i % len(ids)], i))
        c.getresponse().read()
        i += 1

for clients in (0, 1, 2):
    stop = threading.Event()
    workers = [threading.Thread(target=images, args=(stop,)) for _ in range(clients)]
    for w in workers: w.start()
    time.sleep(0.5)
    c = connection()
    times, failures = [], 0
    for _ in range(400):
        start = time.perf_counter()
        try:
            c.request("GET", "/backend/empty.php")
            r = c.getresponse(); r.read()
            if r.status != 200: failures += 1
        except Exception:
            failures += 1
            c = connection()
        times.append((time.perf_counter() - start) * 1000)
    stop.set()
    for w in workers: w.join()
    times.sort()
    print("image clients %d: empty.php p50 %.2f ms, p99 %.2f ms, max %.2f ms, failures %d"
          % (clients, statistics.median(times), times[int(len(times) * 0.99) - 1], times[-1], failures))
PY
