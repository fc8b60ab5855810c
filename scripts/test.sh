#!/usr/bin/env bash
# Sets up the machine, builds the server and runs every test: the whole suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, the concurrent suites (CTest label
# "concurrent") under ThreadSanitizer, the built program's end-to-end suite (label "e2e") once
# more without instrumentation, as it ships, and a short run of every fuzz target over its
# committed corpus.
#
# Each build makes only what its suite runs, and every target compiles in unity batches; the
# sanitizer suite is the one full run, since a plain build of the unit tests would run the same
# tests again with fewer checks.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
# Tests want quick builds more than fast code: the plain and the address sanitizer builds are
# not optimised (the sanitizer build keeps line tables, enough for readable reports), the thread
# sanitizer build is lightly optimised (its checks cost most at -O0).
run_suite() {
  local dir=$1 sanitize=$2 targets=$3 label=$4 flags="-O0"
  [ "$sanitize" = "address,undefined" ] && flags="-O0 -g1"
  [ "$sanitize" = "thread" ] && flags="-O1 -g1"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Quick -DCMAKE_CXX_FLAGS_QUICK="$flags" \
    -DCMAKE_C_FLAGS_QUICK="$flags" -DQUILLON_SANITIZE="$sanitize" >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$jobs" ${targets:+--target $targets}
  # Most tests spend their time waiting (fake services, devices that play at their pace), so
  # twice as many run at once as there are cores.
  (cd "$dir" && ctest --output-on-failure -j "$((jobs * 2))" ${label:+-L "$label"})
}

start=$SECONDS
echo "== tests under address,undefined sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan "address,undefined" "" ""
echo "== concurrent suites under thread sanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build-tsan "thread" "concurrent_tests" "concurrent"
echo "== the built program without instrumentation"
run_suite build "" "quillon-server e2e_test" "e2e"
echo "== fuzz targets, 10 s each"
FUZZ_JOBS=$jobs bash scripts/fuzz.sh 10
echo "== server: $((SECONDS - start)) s"
