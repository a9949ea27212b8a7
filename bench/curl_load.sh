#!/usr/bin/env bash
# Reference load: STREAMS curl processes in parallel, each repeating one request until SECONDS have
# passed (the request in flight at the end is cut off by --max-time; its bytes still count).
#   curl_load.sh download URL SECONDS STREAMS        GET URL<unique>
#   curl_load.sh upload   URL SECONDS STREAMS FILE   POST FILE as the body to URL<unique>
# Uploads stream the file (-T with -X POST): --data-binary @FILE first reads all 64 MiB into memory
# in 4 KiB steps, about 0.8 s per request here, which would make curl a reference for file loading.
# Prints: mbps=<rate> bytes=<total> wall_s=<elapsed> cpu_s=<user+system of the curl processes>
set -euo pipefail
dir=$1 url=$2 secs=$3 streams=$4 file=${5:-}
case "$url" in http://127.* | http://localhost* | http://\[::1\]*) ;; *)
  echo "curl_load.sh: loopback only" >&2
  exit 2
  ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

stream() {
  local i=$1 end=$2 n=0 now rem limit
  while :; do
    now=$(date +%s%N)
    rem=$((end - now))
    ((rem > 10000000)) || break
    n=$((n + 1))
    limit=$(printf '%d.%09d' $((rem / 1000000000)) $((rem % 1000000000)))
    if [ "$dir" = download ]; then
      curl -s -o /dev/null --max-time "$limit" -w '%{size_download}\n' "${url}${i}x${n}" >>"$work/$i" || true
    else
      curl -s -o /dev/null --max-time "$limit" -T "$file" -X POST \
        -H 'Content-Type: application/octet-stream' -H 'Expect:' \
        -w '%{size_upload}\n' "${url}${i}x${n}" >>"$work/$i" || true
    fi
  done
}

# `times` runs in this shell: its second line is the CPU time of the finished children.
times >"$work/times"
start=$(date +%s%N)
end=$((start + $(awk -v s="$secs" 'BEGIN { printf "%.0f", s * 1e9 }')))
for i in $(seq "$streams"); do stream "$i" "$end" & done
wait
stop=$(date +%s%N)
times >"$work/times1"
cat "$work"/[0-9]* | awk -v start="$start" -v stop="$stop" -v t0="$work/times" -v t1="$work/times1" '
  function cpu(f,   line, u, s) {
    getline line < f; getline line < f
    split(line, p, " "); split(p[1], u, "m"); split(p[2], s, "m"); sub("s", "", u[2]); sub("s", "", s[2])
    return u[1] * 60 + u[2] + s[1] * 60 + s[2]
  }
  { total += $1 }
  END {
    wall = (stop - start) / 1e9
    printf "mbps=%.1f bytes=%.0f wall_s=%.2f cpu_s=%.2f\n", total * 8 / wall / 1e6, total, wall, cpu(t1) - cpu(t0)
  }'
