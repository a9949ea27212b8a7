#!/bin/sh
# tls_fixture.sh start|stop DIR: loopback TLS servers for the Windows certificate-check tests, which run
# under Wine and cannot make certificates themselves. "start" makes a throwaway CA and three servers
# (openssl s_server on free loopback ports) and writes DIR/servers.txt:
#   ca <the CA's file name>
#   good <port>   a certificate for speedtest.test.invalid signed by the CA
#   other <port>  a certificate for other.test.invalid signed by the CA
#   self <port>   a self-signed certificate for speedtest.test.invalid
#   cn <port>     signed by the CA, naming speedtest.test.invalid in its subject only (no subjectAltName)
# "stop" ends the servers and removes DIR.
set -e
action=$1
dir=$2

stop() {
  for pid in "$dir"/*.pid; do
    if [ -f "$pid" ]; then
      kill "$(cat "$pid")" 2>/dev/null || true
    fi
  done
  rm -rf "$dir"
}

newkey() {
  echo "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1"
}

# full_signature PEM: whether both halves of the certificate's ECDSA signature are a full 32 bytes.
# Wine's certificate check refuses a valid signature whose r or s is shorter (about one in 128), so the
# certificates are signed again until neither is.
full_signature() {
  off=$(openssl asn1parse -in "$1" | awk -F: '/BIT STRING/ { o = $1 } END { print o + 0 }')
  openssl asn1parse -in "$1" -strparse "$off" |
    awk '/INTEGER/ { sub(/.*l= */, ""); if ($1 + 0 < 32) short = 1 } END { exit short }'
}

# leaf NAME DNSNAME [nosan]: a server certificate signed by the CA, for DNSNAME in its subject and,
# without "nosan", in its subjectAltName.
leaf() {
  # shellcheck disable=SC2046
  openssl req $(newkey "$dir/$1.key") -out "$dir/$1.csr" -subj "/CN=$2" 2>/dev/null
  printf 'extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' >"$dir/$1.ext"
  [ "${3:-}" = nosan ] || printf 'subjectAltName=DNS:%s\n' "$2" >>"$dir/$1.ext"
  for _ in $(seq 20); do
    openssl x509 -req -in "$dir/$1.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
      -extfile "$dir/$1.ext" -out "$dir/$1.pem" 2>/dev/null
    if full_signature "$dir/$1.pem"; then return; fi
  done
}

# serve NAME: an s_server with NAME's certificate on a free loopback port; prints the port.
serve() {
  setsid openssl s_server -www -accept 127.0.0.1:0 -cert "$dir/$1.pem" -key "$dir/$1.key" \
    </dev/null >"$dir/$1.log" 2>&1 &
  echo $! >"$dir/$1.pid"
  for _ in $(seq 100); do
    port=$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$dir/$1.log" 2>/dev/null || true)
    if [ -n "$port" ]; then
      echo "$port"
      return
    fi
    sleep 0.1
  done
  echo "s_server for $1 did not start" >&2
  exit 1
}

case $action in
  start)
    stop
    mkdir -p "$dir"
    for _ in $(seq 20); do
      # shellcheck disable=SC2046
      openssl req -x509 $(newkey "$dir/ca.key") -out "$dir/ca.pem" -days 2 -subj "/CN=TORVAK test CA" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
      if full_signature "$dir/ca.pem"; then break; fi
    done
    leaf good speedtest.test.invalid
    leaf other other.test.invalid
    leaf cn speedtest.test.invalid nosan
    # shellcheck disable=SC2046
    openssl req -x509 $(newkey "$dir/self.key") -out "$dir/self.pem" -days 2 \
      -subj "/CN=speedtest.test.invalid" \
      -addext "subjectAltName=DNS:speedtest.test.invalid" -addext "extendedKeyUsage=serverAuth" 2>/dev/null
    {
      echo "ca ca.pem"
      echo "good $(serve good)"
      echo "other $(serve other)"
      echo "self $(serve self)"
      echo "cn $(serve cn)"
    } >"$dir/servers.tmp"
    mv "$dir/servers.tmp" "$dir/servers.txt"
    ;;
  stop) stop ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
