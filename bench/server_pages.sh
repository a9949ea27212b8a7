#!/usr/bin/env bash
# torvak-server's history page and result image with a filled history, on loopback: inserts ROWS results
# through the result form, then times the first page of /stats and the result image (each the median of
# many requests over one kept-alive connection, as curl's time_total).
#
#   bench/server_pages.sh [path/to/torvak-server]
#   env: ROWS (default 10000), REPEATS (requests per figure, 200), THREADS (server I/O threads, 2)
#
# Prints the insert rate and, in ms: /stats page 1, /stats page 100, an image rendered afresh (a
# different result each time), an image asked for again and the share link opened by a browser (its
# page, without the image it then loads).
set -euo pipefail
export LC_ALL=C

rows=${ROWS:-10000}
repeats=${REPEATS:-200}
threads=${THREADS:-2}
. "$(dirname "$0")/server_start.sh" pages "${1:-}"

start_server --threads "$threads" --data "$work/data" --queue-size 100000 --submission-burst 0 --no-access-log
base=$server_base

# One curl configuration with every submission; parallel transfers let the writer batch them.
awk -v rows="$rows" -v base="$base" 'BEGIN {
  for (i = 0; i < rows; i++) {
    printf "url = \"%s/results/telemetry\"\n", base
    printf "data = \"dl=%d.%02d&ul=%d.5&ping=%d.25&jitter=0.%d&log=&ispinfo=%%7B%%7D&extra=%%7B%%22target%%22%%3A%%22Praha+%d%%22%%2C%%22isp%%22%%3A%%22S%%C3%%AD%%C5%%A5+%d%%22%%7D\"\n", \
      i % 1000, i % 100, i % 300, i % 40, i % 10, i % 7, i % 13
    print "output = \"/dev/null\""
    print "silent"
    print "write-out = \"%{http_code}\\n\""
    if (i < rows - 1) print "next"
  }
}' >"$work/inserts.cfg"
start=$(date +%s.%N)
curl -s --noproxy '*' --parallel --parallel-max 16 -K "$work/inserts.cfg" >"$work/insert-status" \
  2>"$work/insert-errors"
end=$(date +%s.%N)
stored=$(grep -c '^200$' "$work/insert-status" || true)
[ "$stored" -eq "$rows" ] || { echo "only $stored of $rows results were stored" >&2; exit 1; }
awk -v n="$rows" -v s="$start" -v e="$end" 'BEGIN { printf "inserted %d results in %.2f s (%.0f per s)\n", n, e - s, n / (e - s) }'

# Median of curl's time_total over the URLs given, in ms; with accept set, sent as the Accept header.
accept=
median_ms() {
  local args=() url
  for url in "$@"; do args+=(-o /dev/null "$url"); done
  [ -z "$accept" ] || args=(-H "Accept: $accept" "${args[@]}")
  curl -s --noproxy '*' -w '%{http_code} %{time_total}\n' "${args[@]}" >"$work/times"
  if grep -qv '^200 ' "$work/times"; then echo "a request failed: $(grep -v '^200 ' "$work/times" | head -1)" >&2; exit 1; fi
  awk '{ print $2 * 1000 }' "$work/times" | sort -n |
    awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f", m }'
}

repeat_url() {
  local url=$1 i
  for ((i = 0; i < repeats; i++)); do echo "$url"; done
}

mapfile -t first_page < <(repeat_url "$base/stats")
mapfile -t later_page < <(repeat_url "$base/stats?page=100")
echo "stats page 1: median $(median_ms "${first_page[@]}") ms over $repeats requests"
echo "stats page 100: median $(median_ms "${later_page[@]}") ms over $repeats requests"

# Distinct results from the history pages, each image rendered once (nothing cached yet).
for page in $(seq 1 $(((repeats + 49) / 50))); do
  curl -s --noproxy '*' "$base/stats?page=$((page + 10))"
done | grep -o 'results/?id=[a-z0-9]*' | head -n "$repeats" | sed "s|^|$base/|" >"$work/image-urls"
mapfile -t fresh <"$work/image-urls"
echo "image, rendered: median $(median_ms "${fresh[@]}") ms over ${#fresh[@]} results"
mapfile -t again < <(repeat_url "${fresh[0]}")
echo "image, again: median $(median_ms "${again[@]}") ms over $repeats requests"
accept='text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8'
echo "share page: median $(median_ms "${fresh[@]}") ms over ${#fresh[@]} results"
accept=
