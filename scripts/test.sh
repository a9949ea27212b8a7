#!/usr/bin/env bash
# Installs what the build needs, builds, and runs every test: the normal build, the Windows build under
# Wine, then the suite under ASan+UBSan and under TSan. Run as root on Debian 12 (the network-namespace tests need root).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=$(nproc)
# Each stage's start, with the time spent so far, so a slow run shows where its minutes went.
stage() { echo "== $* ($SECONDS s)"; }
# The history's PostgreSQL tests start a cluster of their own; here a missing PostgreSQL fails them
# instead of skipping them.
export TORVAK_REQUIRE_POSTGRES=1
build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir"
}

stage native build
build build --preset default
# The quick checks fail first: the layer check ran with the build, the naming check comes before any test.
stage naming check
# One naming style (CONTRIBUTING.md): clang-tidy's identifier-naming check over every file the
# build compiles, each on its own.
if ! scripts/naming_check.sh build "$jobs" >build/tidy.log 2>&1; then
  grep -E 'error:|warning:' build/tidy.log | head -n 50
  echo "clang-tidy found names out of style (build/tidy.log)"
  exit 1
fi
# In our users' locale (made in the build tree, found through the tests' LOCPATH); the sanitizer runs
# below keep the default one.
stage native tests
LANG=cs_CZ.UTF-8 ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
# The measurement test bed, reduced to one 100 Mbit/s scenario and one run (network namespaces, root;
# it removes everything it made, also when it fails).
stage test bed
timeout 300 bench/testbed/testbed.sh --ci --build build --no-build
# The manifest reader and the version order under libFuzzer (Clang, ASan+UBSan) for a bounded time,
# linked with the library that holds them.
stage fuzzing
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DTORVAK_FUZZ=ON -DTORVAK_TESTS=OFF \
  -DTORVAK_BENCH=OFF -DTORVAK_SERVER=OFF -DTORVAK_CLI=OFF -DTORVAK_GUI=OFF >/dev/null
ninja -C build-fuzz update_fuzz
mkdir -p build-fuzz/corpus
# Its progress lines go to a log; the final figures (or the failure) are shown.
if ! build-fuzz/tests/fuzz/update_fuzz -max_total_time="${FUZZ_SECONDS:-30}" -print_final_stats=1 build-fuzz/corpus \
  tests/fuzz/corpus >build-fuzz/fuzz.log 2>&1; then
  tail -n 60 build-fuzz/fuzz.log
  exit 1
fi
grep '^stat::' build-fuzz/fuzz.log || true
# The page in headless Chromium with a stub bridge; screenshots go to build/ui-artifacts.
stage page tests
tests/ui/page/run.sh "${UI_ARTIFACTS:-build/ui-artifacts}"
# The Windows build (mingw-w64) and its tests under Wine; the integration tests run against this
# build's torvak-server.
stage Windows build and tests
JOBS=$jobs TORVAK_NATIVE_SERVER=$PWD/build/server/torvak-server ./scripts/windows.sh

if [ "${TORVAK_SKIP_SANITIZERS:-0}" != 1 ]; then
  # The full-length end-to-end run is covered by the normal build; sanitizer runs keep to short profiles.
  export TORVAK_SHORT_ONLY=1
  stage ASan+UBSan
  build build-asan --preset asan
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900
  stage TSan
  build build-tsan --preset tsan
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900
fi
stage "all stages"
echo "all tests passed"
