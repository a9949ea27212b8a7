#!/usr/bin/env bash
# The Windows build, made on Debian 12 with mingw-w64 and tested under Wine: installs the cross compiler
# and Wine, configures build-win/ with cmake/toolchain-mingw64.cmake, builds, and runs the Windows unit
# and integration tests under Wine (in a Wine prefix of the build tree's own, build-win/wine). Run as root.
# The integration tests need torvak-server built for this machine: TORVAK_NATIVE_SERVER names it, or else
# build/server/torvak-server, which is built here (that target alone) when it is missing.
# JOBS limits the parallel build and test jobs (default: all cores).
#   ./scripts/windows.sh --package   instead makes the release archive of the console programs (a Release
#                                    build in build-win-release/, no tests): its path is printed.
set -euo pipefail
cd "$(dirname "$0")/.."

package=0
case "${1:-}" in
  --package) package=1 ;;
  "") ;;
  *) echo "usage: $0 [--package]" >&2; exit 2 ;;
esac

# openssl makes the certificates of the certificate-check tests.
need=(g++-mingw-w64-x86-64-posix cmake ninja-build nlohmann-json3-dev googletest wine wine64 openssl)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

jobs=${JOBS:-$(nproc)}
if ((package)); then
  cmake -S . -B build-win-release -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DTORVAK_TESTS=OFF >/dev/null
  ninja -C build-win-release -j "$jobs"
  (cd build-win-release && cpack -G ZIP >/dev/null)
  ls "$PWD"/build-win-release/package/torvak-speedtest-*-windows-x64.zip
  exit 0
fi
server=${TORVAK_NATIVE_SERVER:-$PWD/build/server/torvak-server}
if [ ! -x "$server" ]; then
  if [ -n "${TORVAK_NATIVE_SERVER:-}" ]; then
    echo "windows.sh: TORVAK_NATIVE_SERVER=$server is not a program" >&2
    exit 1
  fi
  # The native build's own dependencies (Debian's -dev packages, README) must be there for this.
  if [ ! -f build/CMakeCache.txt ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVAK_GUI=OFF -DTORVAK_TESTS=OFF \
      -DTORVAK_BENCH=OFF >/dev/null
  fi
  ninja -C build -j "$jobs" torvak-server
fi
# Release, as the archive is built: without debug information the build takes a fifth less time.
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DTORVAK_NATIVE_SERVER="$server" >/dev/null
ninja -C build-win -j "$jobs"
# Wine itself now and then fails a program at its start (a failure within milliseconds) or reads a
# socket late: a failed test runs once more, and a second failure fails the run.
ctest --test-dir build-win --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:2
