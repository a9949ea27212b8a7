#!/usr/bin/env bash
# Measurement-accuracy test bed: a client, a router and a server in network namespaces of its own, the
# router shaping the server's link (tbf for the rate, nfq-delay for delay and jitter, iptables for
# loss). Each run measures the link with ping and iperf3, then runs `torvak-cli --json` against
# torvak-server and against nginx, and the script prints every figure against its reference.
#
#   bench/testbed/testbed.sh [--ci] [--runs N] [--scenarios "s100 s1g asym jitter loss lan"]
#                            [--servers "torvak nginx"] [--build DIR] [--no-build] [--keep-logs DIR]
#                            [--strict]
#
# Two more scenarios, not in the default list, measure latency under load on a 20/5 Mbit/s link:
# `bloat` (a 250 ms tail-drop queue each way) and `bloat-fq` (fq_codel, in nfq-delay). Beside the
# engine they ping the server every 100 ms: the ICMP median of each load phase after its warm-up is
# the reference of the engine's loaded median (within 10 % or 5 ms), and the grade must be C-F and
# A+/A. Run them with --scenarios "bloat bloat-fq".
#
# --ci: one 100 Mbit/s scenario, one run, torvak-server only (the reduced form CI runs).
# --strict: exit 1 when a figure misses its target (otherwise only a failed run fails the script).
# Needs root. Every namespace, process, rule and file it made is removed on every way out; no
# packet leaves its namespaces (the router has no uplink, every address the programs get is inside).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/nginx_conf.sh"

ci=0 runs="" strict=0 nobuild=0 keep_logs="" cc="" servers="torvak nginx" build=$root/build-bed
scenarios="s100 s1g asym jitter loss lan"
while [ $# -gt 0 ]; do
  case $1 in
    --ci) ci=1 ;;
    --strict) strict=1 ;;
    --no-build) nobuild=1 ;;
    --runs) runs=$2; shift ;;
    --scenarios) scenarios=$2; shift ;;
    --servers) servers=$2; shift ;;
    --build) build=$(cd "$2" 2>/dev/null && pwd || echo "$2"); shift ;;
    --keep-logs) keep_logs=$2; shift ;;
    -h | --help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "testbed: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if ((ci)); then scenarios=s100; runs=${runs:-1}; servers=torvak; fi

if [ "$(id -u)" != 0 ]; then
  if ((ci)); then echo "testbed: skipped (needs root for network namespaces)"; exit 0; fi
  echo "testbed: needs root (network namespaces)" >&2
  exit 1
fi
for tool in ip tc iptables ethtool iperf3 ping nginx openssl curl jq timeout; do
  command -v "$tool" >/dev/null || { echo "testbed: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

# --- build -----------------------------------------------------------------------------------------

mkdir -p "$build"
if ((nobuild)); then
  :
elif [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVAK_TESTS=OFF >"$build/testbed-build.log" 2>&1 ||
    { tail -n 20 "$build/testbed-build.log" >&2; echo "testbed: cmake failed" >&2; exit 1; }
fi
if ((!nobuild)) && ! ninja -C "$build" torvak-server torvak-cli nfq-delay >>"$build/testbed-build.log" 2>&1; then
  grep -E -m 20 'error|FAILED' "$build/testbed-build.log" >&2
  echo "testbed: build failed ($build/testbed-build.log)" >&2
  exit 1
fi
server_bin=$build/server/torvak-server
cli_bin=$build/src/torvak-cli
delay_bin=$build/bench/testbed/nfq-delay
for b in "$server_bin" "$cli_bin" "$delay_bin"; do [ -x "$b" ] || { echo "testbed: $b is missing" >&2; exit 1; }; done

# --- clean-up --------------------------------------------------------------------------------------

tag=tb$$
ns_c=${tag}c ns_r=${tag}r ns_s=${tag}s
work=$(mktemp -d /dev/shm/torvak-testbed.XXXXXX)
pids=()
results=$work/results
: >"$results"

stop_processes() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  pids=()
}
teardown_bed() {
  stop_processes
  local ns
  for ns in "$ns_c" "$ns_r" "$ns_s"; do
    # Anything still running in a namespace would keep it alive after `ip netns del`.
    if [ -e "/run/netns/$ns" ]; then
      for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    fi
    rm -rf "/etc/netns/$ns"
  done
}
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  teardown_bed
  [ "$(sysctl -n net.ipv4.ip_forward)" = "$forward_before" ] || echo "testbed: forwarding of the machine changed!" >&2
  if [ -n "$keep_logs" ]; then
    rm -f "$work/garbage.bin"
    mkdir -p "$keep_logs" && cp -r "$work"/. "$keep_logs"/ 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$rc"
}
forward_before=$(sysctl -n net.ipv4.ip_forward)
trap cleanup EXIT
trap 'echo "testbed: interrupted" >&2; exit 130' INT TERM

log() { echo "[$(date -u +%H:%M:%S)] $*" >&2; }
die() { log "FAILED: $*"; exit 1; }
in_c() { ip netns exec "$ns_c" "$@"; }
in_r() { ip netns exec "$ns_r" "$@"; }
in_s() { ip netns exec "$ns_s" "$@"; }

# --- scenarios -------------------------------------------------------------------------------------
# name: down-rate up-rate (Mbit/s), delay and jitter each way (ms), loss each way (%), topology, runs,
# the router's queue: "bdp" (one bandwidth-delay product), "<N>ms" (a tail-drop queue of N ms of
# traffic at the rate) or "fq_codel"; the grades the engine's bufferbloat grade must be one of ("-":
# none); the hosts' congestion control ("-": the namespace's default). A scenario with a queue other
# than "bdp" also measures latency under load.

scenario() {
  case $1 in
    s100) echo "100 100 10 0 0 routed 3 bdp - -" ;;
    s1g) echo "1000 1000 10 0 0 routed 3 bdp - -" ;;
    asym) echo "20 5 15 0 0 routed 3 bdp - -" ;;
    jitter) echo "100 100 10 5 0 routed 5 bdp - -" ;;
    loss) echo "100 100 10 0 1 routed 3 bdp - -" ;;
    lan) echo "1000 1000 0 0 0 bridged 3 bdp - -" ;;
    bloat) echo "20 5 10 0 0 routed 3 250ms C,D,F reno" ;;
    bloat-fq) echo "20 5 10 0 0 routed 3 fq_codel A+,A reno" ;;
    *) return 1 ;;
  esac
}
for s in $scenarios; do scenario "$s" >/dev/null || { echo "testbed: unknown scenario $s" >&2; exit 2; }; done

own_host=speedtest.testbed.invalid

# tbf on the router's side of a link: rate, a burst of 4 ms (at least 32 kB: a TSO segment must fit)
# and a queue of one bandwidth-delay product plus the burst (at least 64 kB), or of N ms of traffic at
# the rate (at least 64 kB). "fq_codel" has no tbf: the kernel here has no fq_codel, so nfq-delay
# shapes that link itself (see setup_bed).
shape() { # dev rate_mbit rtt_ms queue
  local dev=$1 mbit=$2 rtt=$3 queue=$4 burst limit
  [ "$queue" = fq_codel ] && return 0
  burst=$((mbit * 1000000 / 8 * 4 / 1000))
  ((burst < 32768)) && burst=32768
  if [ "$queue" = bdp ]; then
    limit=$((mbit * 1000000 / 8 * (rtt + 5) / 1000))
    ((limit < 65536)) && limit=65536
    limit=$((limit + burst))
  else
    limit=$((mbit * 1000000 / 8 * ${queue%ms} / 1000))
    ((limit < 65536)) && limit=65536
  fi
  in_r tc qdisc add dev "$dev" root tbf rate "${mbit}mbit" burst "$burst" limit "$limit"
}

# Sets up namespaces, links, shaping and servers for one scenario; sets srv_ip and cli_ip.
setup_bed() { # name
  local name=$1 down up delay jitter loss topo nruns queue grades ccname
  read -r down up delay jitter loss topo nruns queue grades ccname < <(scenario "$name")
  for ns in "$ns_c" "$ns_r" "$ns_s"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  done
  ip -n "$ns_c" link add c0 type veth peer name r0 netns "$ns_r"
  ip -n "$ns_s" link add s0 type veth peer name r1 netns "$ns_r"
  local dev
  for dev in "$ns_c:c0" "$ns_s:s0" "$ns_r:r0" "$ns_r:r1"; do ip -n "${dev%%:*}" link set "${dev#*:}" up; done
  # iperf3 is pinned to the congestion control the engine and the servers get: the namespace's default
  # (a namespace may not choose another one without changing the machine's allowed list). The loaded
  # scenarios choose reno there (allowed everywhere): a loss-based sender fills a deep queue as the
  # usual cubic does, where BBR keeps only part of it filled.
  if [ "$ccname" != - ]; then
    in_c sysctl -qw net.ipv4.tcp_congestion_control="$ccname"
    in_s sysctl -qw net.ipv4.tcp_congestion_control="$ccname"
  fi
  cc=$(in_c sysctl -n net.ipv4.tcp_congestion_control)
  if [ "$topo" = bridged ]; then
    cli_ip=192.168.14.5 srv_ip=192.168.14.20
    ip -n "$ns_c" addr add "$cli_ip/24" dev c0
    ip -n "$ns_s" addr add "$srv_ip/24" dev s0
    ip -n "$ns_r" link add br0 type bridge
    ip -n "$ns_r" link set r0 master br0
    ip -n "$ns_r" link set r1 master br0
    ip -n "$ns_r" link set br0 up
  else
    cli_ip=10.71.1.2 srv_ip=10.71.2.2
    ip -n "$ns_c" addr add "$cli_ip/24" dev c0
    ip -n "$ns_r" addr add 10.71.1.1/24 dev r0
    ip -n "$ns_r" addr add 10.71.2.1/24 dev r1
    ip -n "$ns_s" addr add "$srv_ip/24" dev s0
    # Only the other side's subnet is routed: no default route anywhere, so nothing can leave.
    ip -n "$ns_c" route add 10.71.2.0/24 via 10.71.1.1
    ip -n "$ns_s" route add 10.71.1.0/24 via 10.71.2.1
    in_r sysctl -qw net.ipv4.ip_forward=1
  fi

  shape r0 "$down" $((2 * delay)) "$queue"
  shape r1 "$up" $((2 * delay)) "$queue"
  if [ "$loss" != 0 ] || [ "$queue" = fq_codel ]; then
    # Per-packet loss and nfq-delay's own queue need per-packet senders: no TSO/GSO on the two hosts.
    in_c ethtool -K c0 tso off gso off >/dev/null
    in_s ethtool -K s0 tso off gso off >/dev/null
  fi
  if [ "$loss" != 0 ]; then
    in_r iptables -A FORWARD -m statistic --mode random --probability "$(awk -v l="$loss" 'BEGIN { print l / 100 }')" -j DROP
  fi
  if [ "$delay" != 0 ] || [ "$queue" = fq_codel ]; then
    # Queue 0 holds what goes to the client, queue 1 what goes to the server. No --queue-bypass: a
    # delayer that died stops the traffic instead of leaving the link silently undelayed.
    in_r iptables -A FORWARD -o r0 -j NFQUEUE --queue-num 0
    in_r iptables -A FORWARD -o r1 -j NFQUEUE --queue-num 1
    local bound=$((nruns * 180 + 120)) q rates=("$down" "$up") link=()
    for q in 0 1; do
      [ "$queue" = fq_codel ] && link=(--rate-mbit "${rates[q]}" --fq-codel)
      # Real-time priority: on a busy machine an ordinary process wakes up milliseconds late.
      in_r chrt -f 50 "$delay_bin" --queue "$q" --delay-ms "$delay" --jitter-ms "$jitter" --seconds "$bound" --seed $((RANDOM + q)) \
        "${link[@]}" >"$work/$name-delay$q.log" 2>&1 &
      pids+=($!)
    done
  fi

  # Servers: torvak-server on 80, nginx on 8080 (static garbage file, an upload sink that reads the
  # whole body, everything else passed to torvak-server), iperf3 on 5201.
  in_s "$server_bin" --listen "$srv_ip:80" --threads 2 >"$work/$name-server.out" 2>"$work/$name-server.err" &
  pids+=($!)
  [ -f "$work/garbage.bin" ] || head -c $((256 << 20)) /dev/urandom >"$work/garbage.bin"
  mkdir -p "$work/nginx/body"
  nginx_conf "$work/nginx" "$srv_ip:8080" "$work/garbage.bin" --echo-module /usr/lib/nginx/modules/ngx_http_echo_module.so \
    --proxy "http://$srv_ip:80" >"$work/nginx/nginx.conf"
  in_s nginx -c "$work/nginx/nginx.conf" -p "$work/nginx/" -e "$work/nginx/error.log" &
  pids+=($!)
  in_s iperf3 -s -B "$srv_ip" -p 5201 >"$work/$name-iperf3-server.log" 2>&1 &
  pids+=($!)

  if [ "$topo" = bridged ]; then setup_lan_tls; fi

  local ok=0
  for _ in $(seq 100); do
    if in_c curl -sf -o /dev/null --max-time 2 "http://$srv_ip/backend/empty.php" &&
      in_c curl -sf -o /dev/null --max-time 2 -r 0-0 "http://$srv_ip:8080/backend/garbage.php"; then
      ok=1
      break
    fi
    sleep 0.1
  done
  ((ok)) || die "$name: the servers did not answer from the client namespace"
}

# The LAN server's identity: a test CA, a certificate for the own host name from it, an openssl
# s_server on 443, and the test CA as the client namespace's only trusted root.
setup_lan_tls() {
  local d=$work/tls
  mkdir -p "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$d/ca.key" -out "$d/ca.pem" \
    -days 2 -subj "/CN=TORVAK test bed CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  echo "subjectAltName=DNS:$own_host" >"$d/own.ext"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$d/own.key" -out "$d/own.csr" \
    -subj "/CN=$own_host" 2>/dev/null
  openssl x509 -req -in "$d/own.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
    -extfile "$d/own.ext" -out "$d/own.pem" 2>/dev/null
  mkdir -p "/etc/netns/$ns_c/ssl/certs"
  cp /etc/ssl/openssl.cnf "/etc/netns/$ns_c/ssl/" 2>/dev/null || true
  cp "$d/ca.pem" "/etc/netns/$ns_c/ssl/certs/ca-certificates.crt"
  printf '127.0.0.1 localhost\n%s %s\n' "$srv_ip" "$own_host" >"/etc/netns/$ns_c/hosts"
  in_s openssl s_server -accept 443 -cert "$d/own.pem" -key "$d/own.key" -www -quiet \
    </dev/null >"$work/s_server.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    in_c openssl s_client -connect "$srv_ip:443" -servername "$own_host" -verify_return_error \
      </dev/null >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  die "lan: the TLS server on 443 is not trusted from the client namespace"
}

# --- measurements ----------------------------------------------------------------------------------

record() { echo "$*" >>"$results"; }

# Latency under load (scenarios with a queue of their own): ICMP every 100 ms from the client, each
# reply line stamped with the time it came (ping -D), while a load runs.
loaded=0 warmup=2 ping_pid=""
start_ping() { # file
  # Not through in_c: $! must be ping itself (a background function is a subshell of its own).
  ip netns exec "$ns_c" ping -n -D -i 0.1 -W 2 "$srv_ip" >"$1" 2>&1 &
  ping_pid=$!
  pids+=("$ping_pid")
}
stop_ping() {
  local keep=() p
  kill "$ping_pid" 2>/dev/null || true
  wait "$ping_pid" 2>/dev/null || true
  for p in "${pids[@]}"; do [ "$p" = "$ping_pid" ] || keep+=("$p"); done
  pids=("${keep[@]}")
  ping_pid=""
}
# The median round trip (ms) of the pings sent between two times (epoch seconds), or n/a.
icmp_median() { # file from to
  awk -v a="$2" -v b="$3" '$1 ~ /^\[/ {
      t = substr($1, 2, length($1) - 2)
      for (i = 2; i <= NF; i++) if ($i ~ /^time=/) { r = substr($i, 6); s = t - r / 1000; if (s >= a && s <= b) print r }
    }' "$1" | sort -g | awk '{ v[NR] = $1 } END {
      if (!NR) { print "n/a"; exit }
      printf "%.1f\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# The grade of a latency increase (ms), as the engine grades the mean of its two directions.
grade() { awk -v d="$1" 'BEGIN { if (d == "n/a") print "n/a"; else if (d < 5) print "A+"; else if (d < 30) print "A";
  else if (d < 60) print "B"; else if (d < 200) print "C"; else if (d < 400) print "D"; else print "F" }'; }
# Prefixes every line with the time it arrived (epoch seconds).
stamp_lines() { local l; while IFS= read -r l; do printf '%s %s\n' "${EPOCHREALTIME/,/.}" "$l"; done; }

# The smallest ICMP round trip of an idle link.
measure_icmp() { # scenario run
  local out min
  out=$(in_c ping -n -q -c 20 -i 0.05 -W 2 "$srv_ip") || die "$1: ping failed: $out"
  min=$(sed -n 's|^rtt [^=]*= \([0-9.]*\)/.*|\1|p' <<<"$out")
  [ -n "$min" ] || die "$1: no ping figure: $out"
  record "$1 $2 icmp_min $min"
  log "  ping min ${min} ms"
}

# iperf3 with the engine's phase shape: its stream count, 2 s left out at the start, 10 s counted.
measure_iperf() { # scenario run direction(down|up) streams omit counted
  local dir=$3 streams=$4 omit=$5 counted=$6 json bps rev=() t0 t1 icmp
  [ "$dir" = down ] && rev=(-R)
  ((loaded)) && start_ping "$work/$1-$2-iperf3-$dir-ping.txt"
  t0=${EPOCHREALTIME/,/.}
  json=$(timeout $((omit + counted + 30)) ip netns exec "$ns_c" iperf3 -c "$srv_ip" -p 5201 -C "$cc" \
    -P "$streams" -O "$omit" -t "$counted" "${rev[@]}" -J 2>&1) || die "$1: iperf3 $dir failed: $(tail -c 400 <<<"$json")"
  t1=${EPOCHREALTIME/,/.}
  echo "$json" >"$work/$1-$2-iperf3-$dir.json"
  if ((loaded)); then
    stop_ping
    # The counted seconds start after the left-out ones (the connections take a few round trips more).
    icmp=$(icmp_median "$work/$1-$2-iperf3-$dir-ping.txt" "$(awk -v t="$t0" -v o="$omit" 'BEGIN { printf "%.3f", t + o }')" \
      "$(awk -v t="$t0" -v o="$omit" -v c="$counted" -v e="$t1" 'BEGIN { x = t + o + c; printf "%.3f", x < e ? x : e }')")
    record "$1 $2 icmp_load_$dir $icmp"
    log "  ICMP under iperf3 $dir load: median $icmp ms"
  fi
  bps=$(jq -r '.end.sum_received.bits_per_second' <<<"$json")
  record "$1 $2 iperf_$dir $(awk -v b="$bps" 'BEGIN { printf "%.2f", b / 1e6 }')"
  log "  iperf3 $dir $(awk -v b="$bps" 'BEGIN { printf "%.1f", b / 1e6 }') Mbit/s"
}

# One torvak-cli test; records its four figures under the server's key.
measure_engine() { # scenario run key base mode
  local scn=$1 run=$2 key=$3 base=$4 mode=$5 out done_line info rc=0
  out=$work/$scn-$run-$key.jsonl
  ((loaded)) && start_ping "$out.ping"
  # Each event line gets the time it arrived (the CLI writes them as they happen): the phase windows
  # of the latency reference.
  timeout 120 ip netns exec "$ns_c" "$cli_bin" --json --mode "$mode" --target torvak \
    --wan-base "$base" --lan-base "http://$srv_ip" --own-host "$own_host" --lan-tls-port 443 \
    --ipinfo-base "http://$srv_ip" --ookla-list-base "http://$srv_ip" --download-base "http://$srv_ip/download/" \
    2>"$out.err" | stamp_lines >"$out.stamped" || rc=$?
  ((loaded)) && stop_ping
  cut -d' ' -f2- "$out.stamped" >"$out"
  ((rc == 0)) || die "$scn: torvak-cli against $base failed: $(tail -n 3 "$out" "$out.err")"
  done_line=$(grep '"event":"done"' "$out" | tail -n 1)
  [ -n "$done_line" ] || die "$scn: torvak-cli gave no result: $(tail -n 3 "$out")"
  read -r dl ul png jit rmode < <(jq -r '.payload | "\(.dlMbps*100|round/100) \(.ulMbps*100|round/100) \(.pingMs*1000|round/1000) \(.jitterMs*1000|round/1000) \(.mode)"' <<<"$done_line")
  record "$scn $run ${key}_dl $dl"
  record "$scn $run ${key}_ul $ul"
  record "$scn $run ${key}_ping $png"
  record "$scn $run ${key}_jitter $jit"
  if [ "$mode" = auto ]; then
    info=$(grep '"event":"info"' "$out" | tail -n 1 | jq -r '.payload.detect')
    echo "$scn $run ${key}_detect $rmode|$info" >>"$work/detect"
  fi
  log "  $key: download $dl, upload $ul Mbit/s, ping $png ms, jitter $jit ms (mode $rmode)"
  ((loaded)) && loaded_reference "$scn" "$run" "$key" "$out" "$done_line"
  return 0
}

# The engine's latency under load beside ICMP in the same phases: download from its first progress
# event - 0.2 s to "download-done", upload from its first progress event - 0.2 s to "telemetry" (or
# "done"), each without the warm-up; the idle ICMP baseline is everything before the download phase.
loaded_reference() { # scenario run key events done_line
  local scn=$1 run=$2 key=$3 out=$4 d0 d1 u0 u1 idle idl iul edl eul grd
  read -r d0 d1 u0 u1 < <(awk '{ t = $1 }
    /"event":"progress"/ && /"phase":"download"[,}]/ && d0 == "" { d0 = t - 0.2 }
    /"phase":"download-done"/ && d1 == "" { d1 = t }
    /"event":"progress"/ && /"phase":"upload"[,}]/ && u0 == "" { u0 = t - 0.2 }
    /"phase":"telemetry"/ && u1 == "" { u1 = t }
    /"event":"done"/ && u1 == "" { u1 = t }
    END { printf "%.3f %.3f %.3f %.3f\n", d0, d1, u0, u1 }' "$out.stamped")
  idle=$(icmp_median "$out.ping" 0 "$d0")
  idl=$(icmp_median "$out.ping" "$(awk -v t="$d0" -v w="$warmup" 'BEGIN { printf "%.3f", t + w }')" "$d1")
  iul=$(icmp_median "$out.ping" "$(awk -v t="$u0" -v w="$warmup" 'BEGIN { printf "%.3f", t + w }')" "$u1")
  read -r edl eul grd < <(jq -r '.payload | [(.loadedDl.medianMs // null | if . == null then "n/a" else . * 10 | round / 10 end),
    (.loadedUl.medianMs // null | if . == null then "n/a" else . * 10 | round / 10 end), (.bloatGrade // "n/a")] | map(tostring) | join(" ")' <<<"$5")
  record "$scn $run ${key}_icmp_idle $idle"
  record "$scn $run ${key}_icmp_dl $idl"
  record "$scn $run ${key}_icmp_ul $iul"
  record "$scn $run ${key}_loaded_dl $edl"
  record "$scn $run ${key}_loaded_ul $eul"
  record "$scn $run ${key}_grade $grd"
  local ref=n/a
  [[ "$idle $idl $iul" == *n/a* ]] || ref=$(grade "$(awk -v i="$idle" -v d="$idl" -v u="$iul" 'BEGIN { print ((d - i) + (u - i)) / 2 }')")
  record "$scn $run ${key}_icmp_grade $ref"
  log "  $key under load: download $edl ms (ICMP $idl), upload $eul ms (ICMP $iul), grade $grd (ICMP $ref, idle $idle ms)"
}

run_scenario() { # name
  local name=$1 down up delay jitter loss topo nruns queue mode ulStreams omit r
  read -r down up delay jitter loss topo nruns queue _ < <(scenario "$name")
  nruns=${runs:-$nruns}
  log "scenario $name: ${down}/${up} Mbit/s, ${delay} +/- ${jitter} ms each way, loss ${loss} %, queue $queue, $nruns run(s)"
  setup_bed "$name"
  record "$name 0 cc $cc"
  # The LAN scenario detects automatically (LAN profile: 8 upload streams, 1.5 s warm-up); the others
  # measure the internet profile (6 upload streams, 2 s warm-up), whose phases last 12 s.
  if [ "$topo" = bridged ]; then mode=auto ulStreams=8 omit=2 warmup=1.5; else mode=wan ulStreams=6 omit=2 warmup=2; fi
  loaded=0
  [ "$queue" = bdp ] || loaded=1
  for r in $(seq "$nruns"); do
    log " run $r/$nruns"
    measure_icmp "$name" "$r"
    measure_iperf "$name" "$r" down 8 "$omit" 10
    measure_iperf "$name" "$r" up "$ulStreams" "$omit" 10
    # The machine's load: a run on a busy machine shows it here (the cores are shared).
    record "$name $r load $(cut -d' ' -f1 /proc/loadavg)"
    [[ " $servers " == *" torvak "* ]] && measure_engine "$name" "$r" torvak "http://$srv_ip" "$mode"
    [[ " $servers " == *" nginx "* ]] && measure_engine "$name" "$r" nginx "http://$srv_ip:8080" wan
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null || die "$name: a bed process ended early (logs in $work)"; done
  done
  teardown_bed
}

# --- report ----------------------------------------------------------------------------------------

values() { awk -v s="$1" -v k="$2" '$1 == s && $3 == k { print $4 }' "$results"; }
# "median spread" of the numbers on standard input (spread: largest minus smallest; "n/a" is skipped).
stats() { sort -g | awk '$1 ~ /^-?[0-9.]+$/ { v[++n] = $1 } END { if (!n) { print "- -"; exit } m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2; printf "%.2f %.2f\n", m, v[n] - v[1] }'; }
# Per-run ratios of key a to key b.
ratios() { join <(awk -v s="$1" -v k="$2" '$1 == s && $3 == k { print $2, $4 }' "$results" | sort) \
  <(awk -v s="$1" -v k="$3" '$1 == s && $3 == k { print $2, $4 }' "$results" | sort) | awk '{ if ($3 > 0) printf "%.4f\n", $2 / $3 }'; }

# Per run: the engine's loaded median minus the ICMP median of the same phase, and its verdict
# (within 10 % of the ICMP figure or 5 ms, the larger).
loaded_diffs() { # scenario key dl|ul
  join <(awk -v s="$1" -v k="$2_loaded_$3" '$1 == s && $3 == k { print $2, $4 }' "$results" | sort) \
    <(awk -v s="$1" -v k="$2_icmp_$3" '$1 == s && $3 == k { print $2, $4 }' "$results" | sort) |
    awk '{ if ($2 == "n/a" || $3 == "n/a") { print "n/a n/a"; next }
      d = $2 - $3; t = $3 * 0.1; if (t < 5) t = 5; printf "%.1f %s\n", d, (d <= t && d >= -t) ? "ok" : "MISS" }'
}

misses=0
row() { printf '%-8s %-13s %-11s %-40s %8s %7s %-9s %s\n' "$@"; }
report() {
  local s down up delay jitter loss topo nruns queue grades ccname key fig ref r med spr ok lo hi target
  echo
  echo "Figures (Mbit/s, ms; median and spread = largest minus smallest run)"
  row scen server figure runs median spread target verdict
  for s in $scenarios; do
    read -r down up delay jitter loss topo nruns queue grades ccname < <(scenario "$s")
    # The best TCP goodput over tbf: 1448 payload bytes in every 1514 Ethernet bytes it counts.
    echo "--- $s: ${down}/${up} Mbit/s, ${delay} +/- ${jitter} ms each way, loss ${loss} %, queue $queue;" \
      "TCP ceiling $(awk -v d="$down" -v u="$up" 'BEGIN { printf "%.2f/%.2f", d * 1448 / 1514, u * 1448 / 1514 }') Mbit/s;" \
      "congestion control $(values "$s" cc | head -n 1)"
    row "$s" machine "load 1 min" "$(values "$s" load | tr '\n' ' ')" $(values "$s" load | stats) "" ""
    row "$s" link "ping min" "$(values "$s" icmp_min | tr '\n' ' ')" $(values "$s" icmp_min | stats) "" ""
    for fig in down up; do
      row "$s" iperf3 "$fig Mbit/s" "$(values "$s" "iperf_$fig" | tr '\n' ' ')" $(values "$s" "iperf_$fig" | stats) "" ""
    done
    if [ "$queue" != bdp ]; then
      for fig in down up; do
        row "$s" iperf3 "icmp $fig" "$(values "$s" "icmp_load_$fig" | tr '\n' ' ')" $(values "$s" "icmp_load_$fig" | stats) "" ""
      done
    fi
    for key in torvak nginx; do
      [ -n "$(values "$s" "${key}_dl")" ] || continue
      local server=$([ $key = torvak ] && echo torvak-server || echo nginx)
      for fig in dl ul; do
        local ref=$([ $fig = dl ] && echo iperf_down || echo iperf_up) tol=3
        # A 5 Mbit/s upload moves in few packets: a single loss shows more.
        [ $fig = ul ] && ((up <= 5)) && tol=5
        row "$s" "$server" "$fig Mbit/s" "$(values "$s" "${key}_$fig" | tr '\n' ' ')" $(values "$s" "${key}_$fig" | stats) "" ""
        r=$(ratios "$s" "${key}_$fig" "$ref")
        read -r med spr < <(stats <<<"$r")
        target="none"
        ok=""
        if [ "$s" != loss ]; then
          target="+/-$tol %"
          ok=$(awk -v t="$tol" '{ if ($1 < 1 - t / 100 || $1 > 1 + t / 100) bad = 1 } END { print (NR && !bad) ? "ok" : "MISS" }' <<<"$r")
          [ "$ok" = ok ] || misses=$((misses + 1))
        fi
        row "$s" "$server" "$fig/iperf3" "$(tr '\n' ' ' <<<"$r")" "$med" "$spr" "$target" "$ok"
      done
      row "$s" "$server" "ping ms" "$(values "$s" "${key}_ping" | tr '\n' ' ')" $(values "$s" "${key}_ping" | stats) "" ""
      if [ "$s" = s100 ]; then
        r=$(join <(awk -v s="$s" -v k="${key}_ping" '$1 == s && $3 == k { print $2, $4 }' "$results" | sort) \
          <(awk -v s="$s" '$1 == s && $3 == "icmp_min" { print $2, $4 }' "$results" | sort) | awk '{ printf "%.2f\n", $2 - $3 }')
        read -r med spr < <(stats <<<"$r")
        ok=$(awk '{ if ($1 < -1 || $1 > 1) bad = 1 } END { print (NR && !bad) ? "ok" : "MISS" }' <<<"$r")
        [ "$ok" = ok ] || misses=$((misses + 1))
        row "$s" "$server" "ping-icmp" "$(tr '\n' ' ' <<<"$r")" "$med" "$spr" "+/-1 ms" "$ok"
      fi
      row "$s" "$server" "jitter ms" "$(values "$s" "${key}_jitter" | tr '\n' ' ')" $(values "$s" "${key}_jitter" | stats) "" ""
      [ "$queue" != bdp ] || continue
      row "$s" "$server" "icmp idle" "$(values "$s" "${key}_icmp_idle" | tr '\n' ' ')" $(values "$s" "${key}_icmp_idle" | stats) "" ""
      for fig in dl ul; do
        row "$s" "$server" "$fig loaded" "$(values "$s" "${key}_loaded_$fig" | tr '\n' ' ')" $(values "$s" "${key}_loaded_$fig" | stats) "" ""
        row "$s" "$server" "$fig icmp" "$(values "$s" "${key}_icmp_$fig" | tr '\n' ' ')" $(values "$s" "${key}_icmp_$fig" | stats) "" ""
        r=$(loaded_diffs "$s" "$key" "$fig")
        read -r med spr < <(cut -d' ' -f1 <<<"$r" | stats)
        ok=$(awk '!NF { next } { n++ } $2 == "MISS" { bad = 1 } $2 == "n/a" { na = 1 } END { print (!n || bad) ? "MISS" : na ? "n/a" : "ok" }' <<<"$r")
        [ "$ok" = ok ] || misses=$((misses + 1))
        row "$s" "$server" "$fig-icmp" "$(cut -d' ' -f1 <<<"$r" | tr '\n' ' ')" "$med" "$spr" "10%/5ms" "$ok"
      done
      r=$(values "$s" "${key}_grade")
      ok=$(awk -v g=",$grades," '!NF { next } { n++ } $1 == "n/a" { na = 1; next } index(g, "," $1 ",") == 0 { bad = 1 }
        END { print (!n || bad) ? "MISS" : na ? "n/a" : "ok" }' <<<"$r")
      [ "$ok" = ok ] || misses=$((misses + 1))
      row "$s" "$server" "grade" "$(tr '\n' ' ' <<<"$r")" "" "" "$grades" "$ok"
      row "$s" "$server" "icmp grade" "$(values "$s" "${key}_icmp_grade" | tr '\n' ' ')" "" "" "" ""
    done
    if [ "$s" = lan ] && [ -f "$work/detect" ]; then
      local want="LAN|Domácí síť ověřena (certifikát $own_host)" bad=0
      while read -r _ _ _ got; do [ "$got" = "$want" ] || bad=1; echo "  detection: $got"; done < <(grep "^lan " "$work/detect")
      ((bad)) && misses=$((misses + 1))
      echo "  detection verdict: $([ $bad = 0 ] && echo ok || echo MISS) (want: $want)"
    fi
  done
}

for s in $scenarios; do run_scenario "$s"; done
report
if ((misses)); then
  echo "figures missed: $misses"
  ((strict)) && exit 1
fi
exit 0
