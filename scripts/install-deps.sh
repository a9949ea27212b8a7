#!/usr/bin/env bash
# Installs the Debian packages a task needs. Idempotent; run as root.
#   install-deps.sh [--all]   everything: build, every test, the benchmarks, the packages (test.sh)
#   install-deps.sh --run     building torvak-server and torvak-cli and running them (demo.sh)
#   install-deps.sh --window  that and the desktop application (demo-window.sh)
#   install-deps.sh --package that and the tools that build and check the .deb files (package.sh)
set -euo pipefail
profile=${1:---all}

run=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev ca-certificates nlohmann-json3-dev libnl-3-dev libnl-genl-3-dev
  libsqlite3-dev libpq-dev libboost-dev libcairo2-dev libfontconfig-dev fonts-dejavu-core
)
window=(libgtk-3-dev libwebkit2gtk-4.1-dev librsvg2-bin)
package=(dpkg-dev file lintian desktop-file-utils appstream)
tests=(
  clang clang-format clang-tidy-16 libclang-rt-14-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev postgresql
  curl nginx-light iproute2 procps time locales python3
  xvfb xauth dbus dbus-x11 chromium xdotool
  iperf3 iptables ethtool iputils-ping jq libnetfilter-queue-dev libmnl-dev
)
case $profile in
  --run) pkgs=("${run[@]}") ;;
  --window) pkgs=("${run[@]}" "${window[@]}") ;;
  --package) pkgs=("${run[@]}" "${window[@]}" "${package[@]}") ;;
  --all)
    pkgs=("${run[@]}" "${window[@]}" "${package[@]}" "${tests[@]}")
    # Page tests need Node.js with npm; the machine's own Node.js (which may bundle npm) is kept.
    command -v node >/dev/null || pkgs+=(nodejs)
    command -v npm >/dev/null || pkgs+=(npm)
    ;;
  *)
    echo "usage: install-deps.sh [--all|--run|--window|--package]" >&2
    exit 2
    ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
