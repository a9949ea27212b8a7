#!/usr/bin/env bash
# torvak-server under hostile clients, on loopback only: a server of its own on a free port, clients in
# Python from several loopback source addresses (127.0.1.x and up), so the per-address cap is met as it
# would be by many clients.
#
#   bench/server_hostile.sh [path/to/torvak-server]
#   env: SECONDS_UNDER_LOAD (default 20), IDLE (1000 idle or dripping connections), DOWNLOADS (200 unread
#        downloads of a 32 MiB release file), EXTENSION_MIB (512, one endless chunk extension),
#        SUBMISSIONS (64 result submissions under way at SIGTERM),
#        FLOOD (2016 slow bodies or held forms, from 32 addresses), FORM_BYTES (1048576, each held form),
#        CASES (default "mixed sigterm slow forms": which sections run)
#
# Prints the server's RSS (sampled and peak) under the load, the p50/p99 of a well-behaved client's
# /backend/empty.php meanwhile, how much of the chunk extension the server took before closing, and how
# many submissions were answered and stored across a SIGTERM. The slow-body and form floods print the
# same for a client from an address of its own, and the most connections the server held at once.
# An IPv6 /64 flood needs addresses of one /64, which loopback has not: the per-/64 count is a unit test.
set -euo pipefail
cases=" ${CASES:-mixed sigterm slow forms} "

. "$(dirname "$0")/server_start.sh" hostile "${1:-}"
command -v python3 >/dev/null || { echo "python3 is needed for the clients" >&2; exit 2; }
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

mkdir -p "$work/downloads"
head -c $((32 << 20)) /dev/urandom >"$work/downloads/release.bin"
server_args=(--downloads "$work/downloads" --db "$work/results.db" --no-access-log)

if [[ $cases == *" mixed "* ]]; then
start_server "${server_args[@]}"
echo "== load: ${IDLE:-1000} idle/dripping, ${DOWNLOADS:-200} unread downloads, ${EXTENSION_MIB:-512} MiB chunk extension"
python3 - "$server_base" "$server_pid" <<'PY'
import asyncio, os, socket, sys, time, threading, resource

base, pid = sys.argv[1], int(sys.argv[2])
port = int(base.rsplit(":", 1)[1])
seconds = float(os.environ.get("SECONDS_UNDER_LOAD", "20"))
idle = int(os.environ.get("IDLE", "1000"))
downloads = int(os.environ.get("DOWNLOADS", "200"))
extension = int(os.environ.get("EXTENSION_MIB", "512")) << 20
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def rss_kib(field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0

def source(group, i, per=50):
    return f"127.0.{group}.{1 + i // per}"

stop = time.monotonic() + seconds
stats = {"reopened": 0, "extension_sent": 0, "extension_closed": False}

async def connect(src):
    return await asyncio.open_connection("127.0.0.1", port, local_addr=(src, 0))

async def idler(i):
    # Half say nothing, half drip a header byte a second; both come back when dropped.
    while time.monotonic() < stop:
        try:
            reader, writer = await connect(source(1, i))
            writer.write(b"GET /backend/empty.php HTTP/1.1\r\nHost: t\r\nX-Drip: ")
            while time.monotonic() < stop:
                if i % 2:
                    writer.write(b"a")
                    await writer.drain()
                try:
                    if await asyncio.wait_for(reader.read(1), 1.0) == b"":
                        break
                except asyncio.TimeoutError:
                    pass
            writer.close()
            stats["reopened"] += 1
        except OSError:
            await asyncio.sleep(0.2)

async def non_reader(i):
    try:
        reader, writer = await connect(source(2, i))
        writer.transport.set_write_buffer_limits(0)
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        writer.write(b"GET /download/release.bin HTTP/1.1\r\nHost: t\r\n\r\n")
        writer.transport.pause_reading()
        while time.monotonic() < stop:
            await asyncio.sleep(0.5)
        writer.close()
    except OSError:
        pass

def endless_extension():
    s = socket.socket()
    s.bind(("127.0.3.1", 0))
    s.connect(("127.0.0.1", port))
    s.sendall(b"POST /backend/empty.php HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;x=")
    block = b"a" * (1 << 20)
    try:
        while stats["extension_sent"] < extension:
            s.sendall(block)
            stats["extension_sent"] += len(block)
    except OSError:
        stats["extension_closed"] = True
    s.close()

latencies = []
failures = [0]

def well_behaved():
    import http.client
    time.sleep(2)  # the attack is in place
    while time.monotonic() < stop - 0.5:
        started = time.monotonic()
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            c.request("GET", "/backend/empty.php")
            r = c.getresponse()
            r.read()
            c.close()
            if r.status == 200:
                latencies.append(time.monotonic() - started)
            else:
                failures[0] += 1
        except OSError:
            failures[0] += 1
        time.sleep(0.02)

samples = []
def sampler():
    while time.monotonic() < stop:
        samples.append(rss_kib("VmRSS:"))
        time.sleep(0.25)

async def main():
    tasks = [asyncio.create_task(idler(i)) for i in range(idle)]
    tasks += [asyncio.create_task(non_reader(i)) for i in range(downloads)]
    await asyncio.gather(*tasks)

threads = [threading.Thread(target=f) for f in (endless_extension, well_behaved, sampler)]
before = rss_kib("VmRSS:")
for t in threads: t.start()
asyncio.run(main())
for t in threads: t.join()

latencies.sort()
def pct(p):
    return latencies[min(len(latencies) - 1, int(p / 100 * len(latencies)))] * 1000 if latencies else float("nan")
print(f"RSS before {before / 1024:.1f} MiB, under load max {max(samples) / 1024:.1f} MiB, peak (VmHWM) {rss_kib('VmHWM:') / 1024:.1f} MiB")
print(f"well-behaved client: {len(latencies)} answers, {failures[0]} failures, p50 {pct(50):.2f} ms, p99 {pct(99):.2f} ms")
print(f"chunk extension: server closed after {stats['extension_sent'] / 1048576:.0f} MiB sent by the client: {stats['extension_closed']}")
print(f"idle/dripping connections dropped and reopened: {stats['reopened']}")
PY
kill -TERM "$server_pid"; wait "$server_pid" || true; server_pid=""
fi

if [[ $cases == *" sigterm "* ]]; then
echo "== SIGTERM during ${SUBMISSIONS:-64} submissions"
rm -f "$work/results.db"
start_server "${server_args[@]}"
python3 - "$server_base" "$server_pid" "$work/results.db" <<'PY'
import os, re, signal, socket, sqlite3, sys, threading, time

base, pid, db = sys.argv[1], int(sys.argv[2]), sys.argv[3]
port = int(base.rsplit(":", 1)[1])
count = int(os.environ.get("SUBMISSIONS", "64"))
form = b"dl=93.1&ul=41.2&ping=12.5&jitter=0.8&log=&ispinfo=&extra="
head = b"POST /results/telemetry HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n" % len(form)
sockets = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head + form[:10])  # under way: the rest follows after the signal
    sockets.append(s)
time.sleep(0.2)
started = time.monotonic()
os.kill(pid, signal.SIGTERM)
answers = [b""] * count
def finish(i):
    s = sockets[i]
    try:
        s.sendall(form[10:])
        s.settimeout(15)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answers[i] += chunk
    except OSError:
        pass
threads = [threading.Thread(target=finish, args=(i,)) for i in range(count)]
for t in threads: t.start()
for t in threads: t.join()
def running():
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except OSError:
        return False
while running() and time.monotonic() - started < 30:
    time.sleep(0.01)
stopped = time.monotonic() - started
answered = sum(1 for a in answers if re.search(rb"^HTTP/1.1 200 .*\r\n\r\nid [a-z0-9]{12}$", a, re.S))
rows = sqlite3.connect(db).execute("select count(*) from results").fetchone()[0]
print(f"answered {answered} of {count}, rows stored {rows}, stopped {stopped:.2f} s after SIGTERM")
PY
status=0
wait "$server_pid" || status=$?
server_pid=""
echo "exit status $status"
fi

# A flood from 32 loopback addresses while a client from another one measures: slow upload bodies that
# announce 1 GiB and drip 8 KiB every 9 s, or result forms of FORM_BYTES held unfinished for a while.
flood() {
  python3 - "$server_base" "$server_pid" "$1" <<'PY'
import asyncio, os, sys, threading, time, resource, http.client

base, pid, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
port = int(base.rsplit(":", 1)[1])
seconds = float(os.environ.get("SECONDS_UNDER_LOAD", "20"))
count = int(os.environ.get("FLOOD", "2016"))
form_bytes = int(os.environ.get("FORM_BYTES", str(1 << 20)))
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def status(field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0

def sockets():
    held = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            held += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return held

stop = time.monotonic() + seconds
stats = {"opened": 0, "refused": 0}

async def attacker(i):
    src = f"127.0.4.{1 + i % 32}"
    while time.monotonic() < stop:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(src, 0))
            stats["opened"] += 1
            if kind == "slow":
                writer.write(b"POST /backend/empty.php HTTP/1.1\r\nHost: t\r\nContent-Length: 1073741824\r\n\r\n")
                piece, pause = b"u" * 8192, 9.0
            else:
                writer.write(b"POST /results/telemetry HTTP/1.1\r\nHost: t\r\nContent-Type: "
                             b"application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n" % form_bytes)
                writer.write(b"x" * (form_bytes - 1))  # all but the last byte: the server holds it
                piece, pause = b"", stop - time.monotonic()
            while time.monotonic() < stop:
                await writer.drain()
                try:
                    got = await asyncio.wait_for(reader.read(65536), max(0.1, min(pause, stop - time.monotonic())))
                    if got.startswith(b"HTTP/1.1 503"):
                        stats["refused"] += 1
                    if not got or got.startswith(b"HTTP/"):
                        break
                except asyncio.TimeoutError:
                    writer.write(piece)
            writer.close()
        except (OSError, ConnectionError):
            await asyncio.sleep(0.2)

latencies, failures = [], [0]
def well_behaved():
    time.sleep(min(5, seconds / 3))  # the flood is in place
    while time.monotonic() < stop - 0.5:
        started = time.monotonic()
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            c.request("GET", "/backend/empty.php")
            r = c.getresponse()
            r.read()
            c.close()
            if r.status == 200:
                latencies.append(time.monotonic() - started)
            else:
                failures[0] += 1
        except OSError:
            failures[0] += 1
        time.sleep(0.05)

samples, held = [], []
def sampler():
    while time.monotonic() < stop:
        samples.append(status("VmRSS:"))
        held.append(sockets())
        time.sleep(0.5)

async def main():
    await asyncio.gather(*[attacker(i) for i in range(count)])

before = status("VmRSS:")
threads = [threading.Thread(target=f) for f in (well_behaved, sampler)]
for t in threads: t.start()
asyncio.run(main())
for t in threads: t.join()
time.sleep(3)
latencies.sort()
def pct(p):
    return latencies[min(len(latencies) - 1, int(p / 100 * len(latencies)))] * 1000 if latencies else float("nan")
print(f"RSS before {before / 1024:.1f} MiB, peak (VmHWM) {status('VmHWM:') / 1024:.1f} MiB, 3 s after {status('VmRSS:') / 1024:.1f} MiB")
print(f"well-behaved client: {len(latencies)} answers, {failures[0]} failures, p50 {pct(50):.2f} ms, p99 {pct(99):.2f} ms")
print(f"connections held by the server: max {max(held)}; flood opened {stats['opened']}, refused 503 {stats['refused']}")
PY
}

if [[ $cases == *" slow "* ]]; then
  start_server "${server_args[@]}"
  echo "== ${FLOOD:-2016} slow upload bodies from 32 addresses, 8 KiB every 9 s"
  flood slow
  kill -TERM "$server_pid"; wait "$server_pid" || true; server_pid=""
fi
if [[ $cases == *" forms "* ]]; then
  start_server "${server_args[@]}"
  echo "== ${FLOOD:-2016} result forms of ${FORM_BYTES:-1048576} bytes held from 32 addresses"
  flood forms
  kill -TERM "$server_pid"; wait "$server_pid" || true; server_pid=""
fi
