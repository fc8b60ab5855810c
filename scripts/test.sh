#!/usr/bin/env bash
# Sets up the machine, checks that the desktop program's includes and the web UI's imports keep
# their floors (scripts/check-layers.sh, scripts/check-web-layers.mjs), builds and runs every test
# of the server, the desktop program and the web UI:
#   - under AddressSanitizer + UndefinedBehaviorSanitizer: the whole server suite and the desktop
#     tests that run no web engine (label "desktop-core");
#   - under ThreadSanitizer: the server's concurrent suites (label "concurrent") and the
#     "desktop-core" tests again;
#   - without instrumentation, as they ship: the built server's end-to-end suite (label "e2e")
#     and the desktop tests that run the web engine (label "desktop-ui": the page bridge in an
#     offscreen view, the real program under Xvfb);
#   - the web UI's unit tests, its end-to-end suite (the built UI in Debian's Chromium against the
#     plain build's quillon-server), the whole product (the plain build's quillon under Xvfb,
#     driven through its own window from sign-in to stop, with its faults), the console views'
#     page scripts in Chromium, and a short run of every fuzz target over its committed corpus
#     (the fuzz targets link the sanitizer build's libraries, which that build compiles with the
#     fuzzer's coverage instrumentation);
#   - beside those, the Douyin consoles out of sight: the plain build's quillon under a window
#     manager, its console views minimised and hidden for more than five minutes (covered, then on
#     another desktop, half of that time each), their rows reaching the server at their pace.
#
# Every build here is a test build (-DQUILLON_TEST_KNOBS=ON): the tests give the real program a
# loopback feed, fixture consoles and its debugging port through the environment, which a default
# build ignores. Each build makes only what its suite runs; the sanitizer suite is the one full
# run of the unit tests, since a plain build of them would run the same tests again with fewer
# checks. The builds compile in unity batches and with precompiled headers, which hide a file's
# missing include (the precompiled header, or a file before it in its batch, has brought the
# header in already): scripts/check-includes.sh compiles every file of the programs on its own,
# syntax only, at the lowest priority beside the other steps (it takes the cores while they
# wait), so that a file that does not include what it uses fails here.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
# Every build goes through the compiler cache, kept outside the checkout (ccache's own folder,
# ~/.cache/ccache, or CCACHE_DIR), so that a fresh clone in the same folder, or a build folder
# made anew, compiles only what changed. Paths under the checkout are hashed relative to it and
# the build folder is not hashed, so the three builds' shares of it stay apart by their flags
# alone. clang's precompiled headers are cached too (their build time left out: see
# CMakeLists.txt). The cache runs in its depend mode: a file's headers come from the dependency
# file the compiler writes for Ninja anyway, so a file compiled is not also preprocessed for the
# cache (a cold plain build 298 CPU-s instead of 339). The cache keeps at most 5 GB, least
# recently used out first.
ccache=()
if command -v ccache >/dev/null; then
  ccache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime CCACHE_DEPEND=1
  ccache --zero-stats >/dev/null
fi
# Tests want quick builds more than fast code: no build is optimised (the sanitizer builds keep
# line tables, enough for readable reports). The thread sanitizer's build at -O1 took 600 CPU-s
# against 345 at -O0, and its tests the same time either way (37 and 38 s on two cores): they
# mostly wait. Every build uses clang, the compiler of the macOS build: it compiles this code a
# third faster than GCC, and with its precompiled headers (which pay under clang only) the desktop
# program in half the time. GCC still builds the code by hand (README, "Building by hand") with the
# same warnings.
run_suite() {
  local dir=$1 sanitize=$2 targets=$3 labels=$4 options=${5:-} flags="-O0"
  [ -n "$sanitize" ] && flags="-O0 -g1"
  # shellcheck disable=SC2086
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Quick -DCMAKE_CXX_FLAGS_QUICK="$flags" \
    -DCMAKE_C_FLAGS_QUICK="$flags" -DQUILLON_SANITIZE="$sanitize" -DQUILLON_TEST_KNOBS=ON "${ccache[@]}" $options >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$jobs" --target $targets
  # Most tests spend their time waiting (fake services, devices that play at their pace), so
  # twice as many run at once as there are cores.
  (cd "$dir" && ctest --output-on-failure -j "$((jobs * 2))" ${labels:+-L "$labels"})
}

# Each step's heading, with the time the step before took (for the README's cost table).
start=$SECONDS
last=$SECONDS
step() {
  echo "== ($((SECONDS - last)) s) $*"
  last=$SECONDS
}
step "the desktop program's include floors and the web UI's import floors"
bash scripts/check-layers.sh
node scripts/check-web-layers.mjs
# From the start, beside every step: every file of the programs compiled on its own, at the lowest
# priority, so that it takes the cores only while the steps wait (the tests of each build, the web
# UI's and the whole product's); begun after the builds, it had too little of that time left and
# ran on alone after the last step (162 s in a cold run). Its own session is its own scheduling
# group too (the kernel's autogroup), whose weight the nice inside does not lower: the group's
# nice is set to 19 as well, or the check takes its group's half of the cores from the steps
# beside it.
mkdir -p build
setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null || true; exec bash scripts/check-includes.sh' \
  >build/check-includes.log 2>&1 &
includes=$!
trap 'kill -- -"$includes" 2>/dev/null || true' EXIT
step "server and desktop-core tests under address,undefined sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan "address,undefined" "server_tests desktop_core_tests" "" \
  "-DQUILLON_FUZZ=ON -DQUILLON_DESKTOP=ON"
step "concurrent and desktop-core tests under thread sanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build-tsan "thread" "concurrent_tests desktop_core_tests" "^(concurrent|desktop-core)$"
step "the built programs without instrumentation: end-to-end and desktop-ui tests"
run_suite build "" "e2e_test desktop_ui_tests quillon quillon-server" "^(e2e|desktop-ui)$"
# From here on, beside the steps: the Douyin consoles out of sight (the plain build's quillon
# under a window manager on an X server of its own, its console views out of sight for more than
# five minutes: mostly waiting).
QUILLON_DESKTOP_BIN="$PWD/build/desktop/quillon" QUILLON_WHOLE_SHOTS="$PWD/build/whole-shots" \
  setsid bash scripts/with-display.sh bash scripts/with-openbox.sh \
  bash -c 'cd e2e && exec node ../node_modules/vitest/vitest.mjs run --config vitest.sight.config.ts' >build/sight.log 2>&1 &
sight=$!
trap 'kill -- -"$includes" 2>/dev/null || true; kill -- -"$sight" 2>/dev/null || true' EXIT
step "web UI tests, and the harnesses' own (the soak's planner and judge)"
(cd web && node ../node_modules/vitest/vitest.mjs run)
(cd e2e && node ../node_modules/vitest/vitest.mjs run)
step "web UI end-to-end tests (Chromium against the plain build's quillon-server), the whole product beside them"
# The whole product: the plain build's quillon (its server as its child) under Xvfb, driven
# through its window; screenshots of every page it goes through stay in build/whole-shots. It
# and the web UI's end-to-end tests mostly wait (on the server, the fakes, the page, the
# window), so they run at once; its output comes after theirs.
QUILLON_DESKTOP_BIN="$PWD/build/desktop/quillon" QUILLON_WHOLE_SHOTS="$PWD/build/whole-shots" \
  setsid bash scripts/with-display.sh \
  bash -c 'cd e2e && exec node ../node_modules/vitest/vitest.mjs run --config vitest.whole.config.ts' >build/whole.log 2>&1 &
whole=$!
trap 'kill -- -"$includes" 2>/dev/null || true; kill -- -"$sight" 2>/dev/null || true; kill -- -"$whole" 2>/dev/null || true' EXIT
(cd e2e && QUILLON_SERVER_BIN="$PWD/../build/server/cmd/quillon/quillon-server" \
  node ../node_modules/vitest/vitest.mjs run --config vitest.ui.config.ts)
step "the whole product under Xvfb, driven through its window (begun beside the web UI's end-to-end tests)"
if ! wait "$whole"; then
  cat build/whole.log >&2
  exit 1
fi
cat build/whole.log
step "page scripts of the Douyin console views, in Chromium"
(cd e2e && node --test consoles/page-scripts.e2e.mjs)
step "fuzz targets, 10 s each (built on the sanitizer build's libraries)"
FUZZ_JOBS=$jobs FUZZ_BUILD=build-asan bash scripts/fuzz.sh 10
step "every file of the programs compiled on its own (begun beside the first step)"
if ! wait "$includes"; then
  cat build/check-includes.log >&2
  exit 1
fi
cat build/check-includes.log
step "the Douyin consoles out of sight, under a window manager (begun beside the web UI's steps)"
if ! wait "$sight"; then
  cat build/sight.log >&2
  exit 1
fi
trap - EXIT
cat build/sight.log
[ "${#ccache[@]}" -eq 0 ] || ccache --show-stats | grep -iE 'hits|misses' | sed 's/^/ccache: /'
step "all steps done"
echo "== all tests passed in $((SECONDS - start)) s"
