#!/usr/bin/env bash
# Download capacity of torvak-server's /backend/garbage.php against nginx sending a static file of the
# same size from tmpfs (sendfile), both on loopback, each read by parallel curl processes.
#
#   bench/server_garbage.sh [path/to/torvak-server]
#   env: SIZE_MIB (per stream, default 256), STREAMS (8), ROUNDS (5), THREADS (server I/O threads, 2),
#        NGINX_WORKERS (2)
#
# Prints the aggregate Gbit/s of every round (sum of bytes / slowest stream's time) and the medians.
# Note: eight curl processes themselves top out near 20 Gbit/s here, so at that level this measures curl.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/nginx_conf.sh"
server=${1:-$here/../build/server/torvak-server}
size_mib=${SIZE_MIB:-256}
streams=${STREAMS:-8}
rounds=${ROUNDS:-5}
threads=${THREADS:-2}
workers=${NGINX_WORKERS:-2}

[ -x "$server" ] || { echo "torvak-server not found at $server (pass its path)" >&2; exit 2; }
command -v nginx >/dev/null || { echo "nginx not installed (scripts/install-deps.sh)" >&2; exit 2; }

base_dir=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && base_dir=/dev/shm
work=$(mktemp -d "$base_dir/torvak-garbage-bench.XXXXXX")
server_pid=""
nginx_pid=""
cleanup() {
  # Under set -e a failing last command of an && list would end the trap early: each step may fail.
  for pid in $server_pid $nginx_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    [ -z "$(ss -Hltn "sport = :$port")" ] && { echo "$port"; return; }
  done
}

# torvak-server prints its base address as the first line.
"$server" --listen 127.0.0.1:0 --no-access-log --threads "$threads" >"$work/server.out" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.05; done
server_base=$(head -n1 "$work/server.out")
[ -n "$server_base" ] || { echo "torvak-server did not start" >&2; exit 1; }

# nginx (bench/nginx_conf.sh) serves the same number of random bytes at the same path.
mkdir -p "$work/nginx/body"
head -c "$((size_mib * 1048576))" /dev/urandom >"$work/garbage.bin"
nginx_port=$(free_port)
nginx_conf "$work/nginx" "127.0.0.1:$nginx_port" "$work/garbage.bin" --workers "$workers" >"$work/nginx/nginx.conf"
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx/" 2>"$work/nginx.stderr" &
nginx_pid=$!
nginx_base="http://127.0.0.1:$nginx_port"
for _ in $(seq 100); do curl -s -o /dev/null --noproxy '*' "$nginx_base/" && break; sleep 0.05; done

# One round: STREAMS parallel downloads; prints aggregate Gbit/s.
round() {
  local url=$1 out=$work/round.txt pids=()
  : >"$out"
  for i in $(seq "$streams"); do
    curl -s --noproxy '*' -o /dev/null -w '%{size_download} %{time_total}\n' "$url&r=$i$RANDOM" >>"$out" &
    pids+=($!)
  done
  wait "${pids[@]}"
  awk -v want="$((size_mib * 1048576))" -v n="$streams" '
    { bytes += $1; if ($2 > t) t = $2; if ($1 != want) bad++ }
    END {
      if (NR != n || bad) { print "short download" > "/dev/stderr"; exit 1 }
      printf "%.2f\n", bytes * 8 / t / 1e9
    }' "$out"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "streams=$streams size=${size_mib}MiB rounds=$rounds server-threads=$threads nginx-workers=$workers"
torvak=()
nginx_rates=()
for r in $(seq "$rounds"); do
  t=$(round "$server_base/backend/garbage.php?ckSize=$size_mib")
  n=$(round "$nginx_base/backend/garbage.php?ckSize=$size_mib")
  echo "round $r: torvak-server $t Gbit/s, nginx $n Gbit/s"
  torvak+=("$t")
  nginx_rates+=("$n")
done
t_med=$(printf '%s\n' "${torvak[@]}" | median)
n_med=$(printf '%s\n' "${nginx_rates[@]}" | median)
echo "median: torvak-server $t_med Gbit/s, nginx $n_med Gbit/s, ratio $(awk -v a="$t_med" -v b="$n_med" 'BEGIN { printf "%.2f", a / b }')"
