#!/usr/bin/env bash
# Sets up the machine, builds the server and runs every test: a normal build, then the whole
# suite again under AddressSanitizer + UndefinedBehaviorSanitizer, then the concurrent packages
# under ThreadSanitizer, then a short run of every fuzz target over its committed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
# Tests want quick builds more than fast code: the plain suite and the address sanitizer suite
# build without optimisation (the sanitizer suite with line tables, enough for readable reports),
# the thread sanitizer suite with light optimisation (its checks cost most at -O0).
run_suite() {
  local dir=$1 sanitize=$2 targets=$3 filter=$4 flags="-O0"
  [ "$sanitize" = "address,undefined" ] && flags="-O0 -g1"
  [ "$sanitize" = "thread" ] && flags="-O1 -g1"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Quick -DCMAKE_CXX_FLAGS_QUICK="$flags" \
    -DCMAKE_C_FLAGS_QUICK="$flags" -DQUILLON_SANITIZE="$sanitize" >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$jobs" ${targets:+--target $targets}
  # Most tests spend their time waiting (fake services, devices that play at their pace), so
  # twice as many run at once as there are cores.
  (cd "$dir" && ctest --output-on-failure -j "$((jobs * 2))" ${filter:+-R "$filter"})
}

echo "== tests"
run_suite build "" "" ""
echo "== tests under address,undefined sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan "address,undefined" "" ""
echo "== concurrent parts under thread sanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build-tsan "thread" "base_test httpapi_test audio_test liveloop_test scrape_test home_test cloud_test tts_test" \
  "^(Context|Chan|Select|HttpClient|FakeHttpServer|Serve|Frame|WebSocket|Upgrader|Listen|Hub|DevicePlayer|NewDevicePlayer|FakePlayer|PriorityQueue|Mic|LivePure|LoopControl|LiveSpeaking|LiveRefresh|LiveHealth|ScrapeNoop|Session|Cache|GatewaySlots|GatewayCloner|CommentAnswers|ThankYouLines|InsertedLines|AnswerScreening|AnchorFeed|AnchorRoutes|RoomRoutes|LiveRoutes|PreLiveSpeech)\."
echo "== fuzz targets, 10 s each"
FUZZ_JOBS=$jobs bash scripts/fuzz.sh 10

# ---- The desktop program and the web UI ---------------------------------------------------------
# The suites above build the desktop program too (QUILLON_DESKTOP is on by default) and run its
# tests (CTest label "desktop"): the plain and the address sanitizer suites all of them, the smoke
# test of the real program under xvfb-run included. This adds the web UI's unit tests and the
# desktop tests that run no web engine (label "desktop-core") under the thread sanitizer.
desktop_suite() {
  echo "== web UI tests"
  (cd web && node node_modules/vitest/vitest.mjs run)
  echo "== desktop tests without a web engine under thread sanitizer"
  cmake --build build-tsan -j "$jobs" --target desktop_core_tests
  (cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --output-on-failure -j "$jobs" -L desktop-core)
}
desktop_suite
