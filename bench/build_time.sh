#!/usr/bin/env bash
# The cold build of each CI stage, timed: wall, user and system seconds of a fresh build tree without
# ccache, one stage after the other.
#   bench/build_time.sh [stage...]   stages: native tidy fuzz windows asan tsan (default: all)
# OUT (default build-time/) holds the trees, which are removed again unless KEEP=1. JOBS (default 2) is
# ninja's -j. The Windows stage needs the WebView2 SDK where scripts/windows.sh keeps it (build-webview2/)
# or in WEBVIEW2_SDK_DIR; without it the window is not built. tidy times the naming check over the native
# tree, which it builds first when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${OUT:-build-time}
jobs=${JOBS:-2}
stages=("$@")
((${#stages[@]})) || stages=(native tidy fuzz windows asan tsan)
# Cold: no cache read or written.
export CCACHE_DISABLE=1
mkdir -p "$out"

# timed NAME COMMAND...: runs it and prints one row; its output goes to $out/NAME.log.
timed() {
  local name=$1 t
  shift
  t=$(mktemp)
  if ! /usr/bin/time -f '%e %U %S' -o "$t" "$@" >"$out/$name.log" 2>&1; then
    tail -n 30 "$out/$name.log"
    echo "build_time.sh: $name failed ($out/$name.log)" >&2
    exit 1
  fi
  read -r wall user sys <"$t"
  rm -f "$t"
  printf '%-8s %8.1f s wall %8.1f s user %7.1f s sys %8.1f s cpu\n' "$name" "$wall" "$user" "$sys" \
    "$(echo "$user + $sys" | bc)"
}

# configure DIR ARGS...: a fresh tree.
configure() {
  local dir=$1
  shift
  rm -rf "$dir"
  cmake -S . -B "$dir" -G Ninja -DTORVAK_CCACHE=OFF "$@" >/dev/null
}

webview2=${WEBVIEW2_SDK_DIR:-}
if [ -z "$webview2" ]; then
  webview2=$(ls -d "$PWD"/build-webview2/microsoft.web.webview2/*/ 2>/dev/null | tail -n 1 || true)
fi

for stage in "${stages[@]}"; do
  dir=$out/$stage
  case $stage in
    native)
      configure "$dir" --preset default
      timed native ninja -C "$dir" -j "$jobs"
      ;;
    tidy)
      dir=$out/native
      if [ ! -f "$dir/build.ninja" ]; then
        configure "$dir" --preset default
        ninja -C "$dir" -j "$jobs" >"$out/native.log"
      fi
      timed tidy scripts/naming_check.sh "$dir" "$jobs"
      ;;
    fuzz)
      configure "$dir" -DCMAKE_CXX_COMPILER=clang++ -DTORVAK_FUZZ=ON -DTORVAK_TESTS=OFF -DTORVAK_BENCH=OFF \
        -DTORVAK_SERVER=OFF -DTORVAK_CLI=OFF -DTORVAK_GUI=OFF
      timed fuzz ninja -C "$dir" -j "$jobs" update_fuzz
      ;;
    windows)
      configure "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DCMAKE_BUILD_TYPE=Release \
        -DWEBVIEW2_SDK_DIR="$webview2"
      timed windows ninja -C "$dir" -j "$jobs"
      ;;
    asan | tsan)
      configure "$dir" --preset "$stage"
      timed "$stage" ninja -C "$dir" -j "$jobs"
      ;;
    *)
      echo "usage: $0 [native|tidy|fuzz|windows|asan|tsan]..." >&2
      exit 2
      ;;
  esac
done
[ "${KEEP:-0}" = 1 ] || rm -rf "$out"
