#!/usr/bin/env bash
# Builds the benchmark programs and runs every benchmark on loopback, then prints the figures against
# their targets. Client and server share this machine's cores: run it on an otherwise idle machine.
#   BENCH_SECONDS  length of each throughput measurement (default 10, the LAN profile's)
#   BENCH_REPEATS  repetitions of each figure (default 3)
#   BENCH_ONLY     space-separated subset of: download upload memory stop verify (default all)
#   BENCH_WAIT_IDLE  before each measurement, wait up to this many seconds for the machine to be idle
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-bench
secs=${BENCH_SECONDS:-10}
repeats=${BENCH_REPEATS:-3}
only=${BENCH_ONLY:-download upload memory stop verify}
wait_idle=${BENCH_WAIT_IDLE:-0}

./scripts/install-deps.sh
command -v /usr/bin/time >/dev/null || { echo "bench/run.sh needs /usr/bin/time (Debian package time)" >&2; exit 1; }
mkdir -p "$build"
if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVAK_TESTS=OFF >"$build/run-build.log" 2>&1 ||
  ! ninja -C "$build" torvak-server torvak-cli engine_capacity stop_latency update_verify >>"$build/run-build.log" 2>&1; then
  grep -E -m20 'error|FAILED' "$build/run-build.log" >&2 || tail -n20 "$build/run-build.log" >&2
  echo "bench/run.sh: the Release build failed (log: $build/run-build.log)" >&2
  exit 1
fi

server_bin=$build/server/torvak-server
cli_bin=$build/src/torvak-cli
capacity_bin=$build/bench/engine_capacity
stop_bin=$build/bench/stop_latency
hz=$(getconf CLK_TCK)

work=$(mktemp -d /dev/shm/torvak-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

wants() { [[ " $only " == *" $1 "* ]]; }

. "$root/bench/nginx_conf.sh"

# --- servers ---------------------------------------------------------------------------------------

# Starts torvak-server on a free loopback port; sets server_base and server_pid.
start_server() { # name, extra args...
  local name=$1
  shift
  "$server_bin" --listen 127.0.0.1:0 --no-access-log "$@" >"$work/$name.out" 2>"$work/$name.err" &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 100); do [ -s "$work/$name.out" ] && break; sleep 0.05; done
  server_base=$(head -n1 "$work/$name.out")
  [ -n "$server_base" ] || { echo "torvak-server did not start" >&2; exit 1; }
}

start_server own
own_base=$server_base own_pid=$server_pid
start_server fault --test-mode
fault_base=$server_base

head -c $((256 << 20)) /dev/urandom >"$work/garbage.bin"
head -c $((64 << 20)) /dev/urandom >"$work/upload.bin"

# nginx (bench/nginx_conf.sh): sendfile of a static 256 MiB file from tmpfs; without the echo module
# there is no upload sink.
ngx_base=""
ngx_sink=""
ngx_pids=""
start_nginx() {
  local echo_mod=/usr/lib/nginx/modules/ngx_http_echo_module.so port
  command -v nginx >/dev/null || return 1
  [ -f "$echo_mod" ] || echo_mod=""
  mkdir -p "$work/nginx/body"
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 30000))
    ss -ltnH "sport = :$port" | grep -q . && continue
    nginx_conf "$work/nginx" "127.0.0.1:$port" "$work/garbage.bin" --echo-module "$echo_mod" >"$work/nginx/nginx.conf"
    nginx -c "$work/nginx/nginx.conf" -p "$work/nginx/" -e "$work/nginx/error.log" &
    local master=$!
    for _ in $(seq 40); do
      curl -s -o /dev/null -r 0-0 "http://127.0.0.1:$port/backend/garbage.php" && break
      sleep 0.05
    done
    if kill -0 "$master" 2>/dev/null && curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$port/backend/garbage.php"; then
      pids+=("$master")
      ngx_base=http://127.0.0.1:$port
      ngx_pids=$(pgrep -P "$master" | tr '\n' ' ')
      [ -n "$echo_mod" ] && ngx_sink=$ngx_base
      return 0
    fi
    kill "$master" 2>/dev/null || true
    wait "$master" 2>/dev/null || true
  done
  return 1
}

# A faithful sink answers only after the whole body: at 128 Mbit/s a 64 MiB upload takes about 4 s,
# so the answer must come after the last byte was sent, not at the start.
sink_is_faithful() { # base
  local trace t_sent t_head
  trace=$(curl -s -v --trace-time -o /dev/null --limit-rate 16M -T "$work/upload.bin" -X POST \
    -H 'Content-Type: application/octet-stream' -H 'Expect:' "$1/backend/empty.php?r=check" 2>&1)
  t_sent=$(grep -m1 'We are completely uploaded' <<<"$trace" | awk '{ split($1, t, ":"); print t[1] * 3600 + t[2] * 60 + t[3] }')
  t_head=$(grep -m1 '< HTTP/1.1 200' <<<"$trace" | awk '{ split($1, t, ":"); print t[1] * 3600 + t[2] * 60 + t[3] }')
  [ -n "$t_sent" ] && [ -n "$t_head" ] && awk -v s="$t_sent" -v h="$t_head" 'BEGIN { exit !(h >= s) }'
}

if wants download || wants upload; then
  if start_nginx; then
    if [ -n "$ngx_sink" ] && wants upload && ! sink_is_faithful "$ngx_sink"; then
      echo "nginx answers uploads before reading the body: its upload row uses torvak-server" >&2
      ngx_sink=""
    fi
  else
    echo "nginx could not be started: its rows are skipped" >&2
  fi
fi

# --- CPU accounting --------------------------------------------------------------------------------

proc_ticks() { # pids...: utime + stime
  local sum=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    sum=$((sum + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat")))
  done
  echo "$sum"
}
# Machine-wide busy ticks. Ticks spent in softirq (loopback TCP) also count for the task they interrupted.
busy_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9 }' /proc/stat; }

# Waits until the machine has been nearly idle for 2 s (other work would share the cores).
await_idle() {
  local until=$((SECONDS + wait_idle)) b0 b1
  while ((SECONDS < until)); do
    b0=$(busy_ticks)
    sleep 2
    b1=$(busy_ticks)
    (((b1 - b0) * 100 / (2 * hz) < 15)) && return 0
  done
  echo "  machine still busy; measuring anyway" >&2
}

# --- measurements ----------------------------------------------------------------------------------

# Appends "figure value client_cores server_cores other_cores" to results.
record() { echo "$*" >>"$work/results"; }

# Runs a command printing mbps=... cpu_s=...; records its rate with the CPU split.
measure() { # figure, server pids, command...
  local figure=$1 spids=$2 line b0 s0 t0 b1 s1 t1 mbps ccpu
  shift 2
  ((wait_idle > 0)) && await_idle
  b0=$(busy_ticks)
  # shellcheck disable=SC2086
  s0=$(proc_ticks $spids)
  t0=$(date +%s%N)
  if ! line=$("$@"); then
    echo "failed: $figure: $*" >&2
    return 0
  fi
  t1=$(date +%s%N)
  # shellcheck disable=SC2086
  s1=$(proc_ticks $spids)
  b1=$(busy_ticks)
  mbps=$(sed -n 's/.*mbps=\([0-9.]*\).*/\1/p' <<<"$line")
  ccpu=$(sed -n 's/.*cpu_s=\([0-9.]*\).*/\1/p' <<<"$line")
  awk -v f="$figure" -v m="$mbps" -v c="$ccpu" -v s=$((s1 - s0)) -v b=$((b1 - b0)) -v hz="$hz" \
    -v w=$(((t1 - t0) / 1000000)) 'BEGIN {
      wall = w / 1000; client = c / wall; server = s / hz / wall; other = b / hz / wall - client - server
      if (other < 0) other = 0
      printf "%s %.1f %.2f %.2f %.2f\n", f, m / 1000, client, server, other }' >>"$work/results"
  echo "  $figure: $line" >&2
}

throughput() { # dir, server label, base, server pids
  local dir=$1 label=$2 base=$3 spids=$4 url
  if [ "$dir" = download ]; then
    url="$base/backend/garbage.php?cors=true&ckSize=256&r="
    measure "dl-engine-$label" "$spids" "$capacity_bin" --base "$base" --phase download --seconds "$secs"
    measure "dl-curl-$label" "$spids" "$root/bench/curl_load.sh" download "$url" "$secs" 8
  else
    url="$base/backend/empty.php?cors=true&r="
    measure "ul-engine-$label" "$spids" "$capacity_bin" --base "$base" --phase upload --seconds "$secs"
    measure "ul-curl-$label" "$spids" "$root/bench/curl_load.sh" upload "$url" "$secs" 8 "$work/upload.bin"
  fi
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); cores: $(nproc)" >&2
for r in $(seq "$repeats"); do
  echo "repetition $r/$repeats" >&2
  if wants download; then
    throughput download own "$own_base" "$own_pid"
    [ -n "$ngx_base" ] && throughput download nginx "$ngx_base" "$ngx_pids"
  fi
  if wants upload; then
    throughput upload own "$own_base" "$own_pid"
    if [ -n "$ngx_sink" ]; then
      throughput upload nginx "$ngx_sink" "$ngx_pids"
    elif [ -n "$ngx_base" ]; then
      echo "  (nginx upload sink unavailable)" >&2
    fi
  fi
  if wants memory; then
    # A whole LAN-profile test (real durations) through torvak-cli; every address is the loopback server.
    ((wait_idle > 0)) && await_idle
    /usr/bin/time -v -o "$work/time.txt" "$cli_bin" --mode lan --json --wan-base "$own_base" --lan-base "$own_base" \
      --ipinfo-base "$own_base" --ookla-list-base "$own_base" --download-base "$own_base/download/" \
      --own-host localhost --lan-tls-port 1 >"$work/cli.json" || echo "torvak-cli failed" >&2
    kb=$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$work/time.txt")
    end=$(tail -n1 "$work/cli.json")
    echo "  memory: ${kb} KiB; $(cut -c1-160 <<<"$end")" >&2
    grep -q '"done"' <<<"$end" && record "rss-cli $(awk -v k="$kb" 'BEGIN { printf "%.1f", k / 1024 }') - - -"
  fi
  if wants stop; then
    ((wait_idle > 0)) && await_idle
    "$stop_bin" --base "$own_base" --fault-base "$fault_base" --runs 5 >"$work/stop.txt" || echo "stop_latency reported failures" >&2
    sed 's/^/  /' "$work/stop.txt" >&2
    awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
           if (v["runs"] > 0) printf "stop-%s %s %s - -\n", v["case"], v["median_ms"], v["max_ms"] }' \
      "$work/stop.txt" >>"$work/results"
  fi
  if wants verify; then
    # Verifying a 100 MiB release against sha256sum on the same file (both read it from tmpfs).
    ((wait_idle > 0)) && await_idle
    "$build/bench/update_verify" --size-mib 100 --runs 5 >"$work/verify.txt" || echo "update_verify failed" >&2
    sed 's/^/  /' "$work/verify.txt" >&2
    awk -F'ratio=' '/ratio=/ { print "verify-ratio " $2 " - - -" }' "$work/verify.txt" >>"$work/results"
  fi
done

# --- report ----------------------------------------------------------------------------------------

[ -s "$work/results" ] || { echo "no results" >&2; exit 1; }
awk -v repeats="$repeats" -v secs="$secs" '
  function median(name,   n, i, j, t, a) {
    n = cnt[name]; for (i = 1; i <= n; i++) a[i] = val[name, i]
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function lo(name,   i, m) { m = val[name, 1]; for (i = 2; i <= cnt[name]; i++) if (val[name, i] < m) m = val[name, i]; return m }
  function hi(name,   i, m) { m = val[name, 1]; for (i = 2; i <= cnt[name]; i++) if (val[name, i] > m) m = val[name, i]; return m }
  function runs(name, fmt,   i, s) { s = ""; for (i = 1; i <= cnt[name]; i++) s = s (i > 1 ? " " : "") sprintf(fmt, val[name, i]); return s }
  function cpu(name,   i, c, s, o) {
    for (i = 1; i <= cnt[name]; i++) { c += cc[name, i]; s += sc[name, i]; o += oc[name, i] }
    i = cnt[name]; return sprintf("%.2f/%.2f/%.2f", c / i, s / i, o / i)
  }
  function row(label, name, fmt, target, ok, cpuText) {
    if (!cnt[name]) return
    printf "%-40s %-24s %-9s %-8s %-9s %-20s %s\n", label, runs(name, fmt), sprintf(fmt, median(name)),
      sprintf(fmt, hi(name) - lo(name)), target, cpuText, ok == "" ? "" : (ok ? "ok" : "MISSED")
  }
  {
    name = $1; n = ++cnt[name]; val[name, n] = $2; cc[name, n] = $3; sc[name, n] = $4; oc[name, n] = $5
    if (name ~ /^stop-/) stopmax[name] = (n == 1 || $3 > stopmax[name]) ? $3 : stopmax[name]
  }
  END {
    printf "\n%d repetition(s); throughput phases %s s; client and server share the same cores.\n", repeats, secs
    printf "cpu: average cores busy in the client / the server / anything else (other work, kernel threads).\n\n"
    printf "%-40s %-24s %-9s %-8s %-9s %-20s %s\n", "figure", "runs", "median", "spread", "target", "cpu c/s/other", "verdict"
    for (d = 1; d <= 2; d++) {
      dir = d == 1 ? "dl" : "ul"; word = d == 1 ? "download" : "upload"
      for (k = 1; k <= 2; k++) {
        srv = k == 1 ? "own" : "nginx"; srvName = k == 1 ? "torvak-server" : "nginx"
        e = dir "-engine-" srv; c = dir "-curl-" srv
        if (!cnt[e]) continue
        ratio = dir "-ratio-" srv; cnt[ratio] = 0
        for (i = 1; i <= cnt[e] && i <= cnt[c]; i++) val[ratio, ++cnt[ratio]] = val[e, i] / val[c, i]
        row("engine " word " Gbit/s, " srvName, e, "%.1f", d == 1 ? ">= 10" : "", d == 1 ? median(e) >= 10 : "", cpu(e))
        row("8x curl " word " Gbit/s, " srvName, c, "%.1f", "", "", cpu(c))
        row("engine/curl, " srvName, ratio, "%.2f", ">= 0.80", median(ratio) >= 0.8, "")
      }
    }
    row("torvak-cli peak RSS MiB (LAN test)", "rss-cli", "%.1f", "<= 64", hi("rss-cli") <= 64, "")
    row("release verify / sha256sum, 100 MiB", "verify-ratio", "%.2f", "<= 1.20", median("verify-ratio") <= 1.2, "")
    split("detect ping download upload detect-stalled ping-stalled download-stalled", cases, " ")
    for (i = 1; i <= 7; i++) {
      name = "stop-" cases[i]
      if (!cnt[name]) continue
      row("stop ms " cases[i] " (median; max " sprintf("%.0f", stopmax[name]) ")", name, "%.1f", "max <= 600",
        stopmax[name] <= 600, "")
    }
  }' "$work/results"
