#!/usr/bin/env bash
# The Windows build, made on Debian 12 with mingw-w64 and tested under Wine: installs the cross compiler
# and Wine, configures build-win/ with cmake/toolchain-mingw64.cmake, builds, and runs the Windows unit
# tests under Wine (in a Wine prefix of the build tree's own, build-win/wine). Run as root.
# JOBS limits the parallel build and test jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

need=(g++-mingw-w64-x86-64-posix cmake ninja-build nlohmann-json3-dev googletest wine wine64)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

jobs=${JOBS:-$(nproc)}
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake >/dev/null
ninja -C build-win -j "$jobs"
ctest --test-dir build-win --output-on-failure -j "$jobs" --timeout 300
