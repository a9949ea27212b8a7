#!/usr/bin/env bash
# The Windows build, made on Debian 12 with mingw-w64 and tested under Wine: installs the cross compiler
# and Wine, configures build-win/ with cmake/toolchain-mingw64.cmake, builds, and runs the Windows unit
# and integration tests under Wine (in a Wine prefix of the build tree's own, build-win/wine). Run as root.
# The integration tests need torvak-server built for this machine: TORVAK_NATIVE_SERVER names it, or else
# build/server/torvak-server, which is built here (that target alone) when it is missing.
# JOBS limits the parallel build and test jobs (default: all cores).
# The window (torvak-speedtest.exe) needs the WebView2 SDK: see webview2_sdk below. Without it the rest is
# built and tested as before.
#   ./scripts/windows.sh --package   instead makes the release archive (a Release build in
#                                    build-win-release/, no tests): its path is printed.
set -euo pipefail
# A folder given by hand stays the one meant once the script has moved to the repository's root.
[ -z "${WEBVIEW2_SDK_DIR:-}" ] || WEBVIEW2_SDK_DIR=$(realpath -m -- "$WEBVIEW2_SDK_DIR")
cd "$(dirname "$0")/.."

package=0
case "${1:-}" in
  --package) package=1 ;;
  "") ;;
  *) echo "usage: $0 [--package]" >&2; exit 2 ;;
esac

# openssl makes the certificates of the certificate-check tests; rsvg-convert and icotool the programs'
# icon; the window runs under Xvfb.
need=(g++-mingw-w64-x86-64-posix cmake ninja-build nlohmann-json3-dev googletest wine wine64 openssl
  librsvg2-bin icoutils xvfb xauth)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The WebView2 SDK is the NuGet package Microsoft.Web.WebView2, of this one version, whose package file
# must have this SHA-512. dotnet restores it into build-webview2/ (shared by build-win/ and
# build-win-release/), where the restore's own project and its obj/ folder stay too.
webview2_version=1.0.4314.35
webview2_sha512=70e6a256a3f7066407327c46a59cc034cdb6b545e0c9cae2b322478c818dcc868cb26f225e3ecac7e71e620f916d8c09b734f4d3da9f7054e872f54b63e7a433

# webview2_verified DIR: DIR holds the unpacked package, and its package file has the recorded digest.
webview2_verified() {
  local nupkg=$1/microsoft.web.webview2.$webview2_version.nupkg
  [ -f "$1/build/native/include/WebView2.h" ] && [ -f "$1/build/native/x64/WebView2Loader.dll" ] &&
    [ "$(sha512sum <"$nupkg" 2>/dev/null)" = "$webview2_sha512  -" ]
}

# Prints the folder of the unpacked package: WEBVIEW2_SDK_DIR when set (a package unpacked by hand), else
# the verified one in build-webview2/, fetched when missing. Without one it says why, in one line on
# standard error, and fails.
webview2_sdk() {
  if [ -n "${WEBVIEW2_SDK_DIR:-}" ]; then
    echo "$WEBVIEW2_SDK_DIR"
    return 0
  fi
  local store=$PWD/build-webview2
  local dir=$store/microsoft.web.webview2/$webview2_version
  local log=$store/restore.log
  local skip="so torvak-speedtest.exe is not built (WEBVIEW2_SDK_DIR may name the package unpacked by hand)"
  local lock version error
  mkdir -p "$store/restore"
  # Two runs at once (the tests and --package) fetch one after the other.
  exec {lock}>"$store/.lock"
  flock "$lock"
  if webview2_verified "$dir"; then
    echo "$dir"
    return 0
  fi
  if ! command -v dotnet >/dev/null; then
    echo "windows.sh: no dotnet to fetch the WebView2 SDK with, $skip" >&2
    return 1
  fi
  # No first-run banner, no telemetry.
  export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
  version=$(dotnet --version 2>"$log") || version=
  if [[ ! $version =~ ^[0-9]+\.[0-9]+ ]]; then
    echo "windows.sh: dotnet has no SDK to fetch the WebView2 SDK with ($log), $skip" >&2
    return 1
  fi
  # The target framework only makes the project valid: the installed SDK's own. No vulnerability audit:
  # it asks the source once more, and there is no .NET code here to audit.
  cat >"$store/restore/webview2.csproj" <<EOF
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <TargetFramework>net${BASH_REMATCH[0]}</TargetFramework>
    <NuGetAudit>false</NuGetAudit>
  </PropertyGroup>
  <ItemGroup>
    <PackageDownload Include="Microsoft.Web.WebView2" Version="[$webview2_version]" />
  </ItemGroup>
</Project>
EOF
  # A package that failed the check is fetched anew: restore skips a version whose folder exists.
  rm -rf "$dir"
  if ! dotnet restore "$store/restore/webview2.csproj" --packages "$store" >"$log" 2>&1; then
    error=$(grep -m1 -o 'error [A-Z]*[0-9]*:.*' "$log" | cut -c1-160) || error="see $log"
    echo "windows.sh: dotnet could not fetch the WebView2 SDK ($error), $skip" >&2
    return 1
  fi
  if ! webview2_verified "$dir"; then
    rm -rf "$dir"
    echo "windows.sh: the fetched WebView2 SDK is not the recorded package (its SHA-512 differs), $skip" >&2
    return 1
  fi
  echo "$dir"
}

jobs=${JOBS:-$(nproc)}
webview2=$(webview2_sdk) || webview2=
if ((package)); then
  cmake -S . -B build-win-release -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DTORVAK_TESTS=OFF -DWEBVIEW2_SDK_DIR="$webview2" >/dev/null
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
  -DCMAKE_BUILD_TYPE=Release -DTORVAK_NATIVE_SERVER="$server" -DWEBVIEW2_SDK_DIR="$webview2" >/dev/null
ninja -C build-win -j "$jobs"
# Wine itself now and then fails a program at its start (a failure within milliseconds) or reads a
# socket late: a failed test runs once more, and a second failure fails the run.
ctest --test-dir build-win --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:2
