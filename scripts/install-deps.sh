#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need. Idempotent; run as root.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build pkg-config clang clang-format clang-tidy-16 libclang-rt-14-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev libpq-dev postgresql libboost-dev libcairo2-dev libfontconfig-dev fonts-dejavu-core
  curl nginx-light iproute2 procps time locales python3
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth dbus dbus-x11 chromium
  libnl-3-dev libnl-genl-3-dev
  iperf3 iptables ethtool iputils-ping jq libnetfilter-queue-dev libmnl-dev
)
# Page tests need Node.js with npm; the machine's own Node.js (which may bundle npm) is kept.
command -v node >/dev/null || pkgs+=(nodejs)
command -v npm >/dev/null || pkgs+=(npm)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
