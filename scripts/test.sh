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
# The plain build comes first: the suites that drive its programs mostly wait (on the programs,
# the fakes, the page, the window), so they run beside the sanitizer builds and their tests, the
# web UI's unit tests and the fuzz targets, and the builds after the first one compile at a lower
# priority, taking the cores while those suites wait.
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
configure() {
  local dir=$1 sanitize=$2 options=${3:-} flags="-O0"
  [ -n "$sanitize" ] && flags="-O0 -g1"
  # shellcheck disable=SC2086
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Quick -DCMAKE_CXX_FLAGS_QUICK="$flags" \
    -DCMAKE_C_FLAGS_QUICK="$flags" -DQUILLON_SANITIZE="$sanitize" -DQUILLON_TEST_KNOBS=ON "${ccache[@]}" $options >/dev/null
}
# Most tests spend their time waiting (fake services, devices that play at their pace), so twice
# as many run at once as there are cores.
run_tests() {
  local dir=$1 labels=${2:-}
  (cd "$dir" && ctest --output-on-failure -j "$((jobs * 2))" ${labels:+-L "$labels"})
}

# The process groups begun here, ended with the command however it ends.
groups=()
# shellcheck disable=SC2154
trap 'for g in "${groups[@]}"; do kill -- -"$g" 2>/dev/null || kill "$g" 2>/dev/null || true; done' EXIT
# Runs a command at a lower priority (nice N) in a scheduling group of its own and waits for it.
# The kernel's autogroup gives each session its share of the cores whatever the nice of its
# processes, so the group's own nice is set as well. The steps that only want the cores (the
# builds after the first one, the include check) run so, below the suites that drive the programs
# beside them: those mostly wait, and when they need a core they must get it at once, or a wait for
# a page or a line runs out on a loaded machine.
below() {
  local n=$1
  shift
  # shellcheck disable=SC2016
  setsid bash -c 'echo "$0" >/proc/self/autogroup 2>/dev/null || true; exec nice -n "$0" "$@"' "$n" "$@" &
  groups+=("$!")
  wait "$!"
}
# The same, not waited for: its output goes to the log LOG; sets $begun to its process group.
begin() {
  local log=$1 n=$2
  shift 2
  # shellcheck disable=SC2016
  setsid bash -c 'echo "$0" >/proc/self/autogroup 2>/dev/null || true; exec nice -n "$0" "$@"' "$n" "$@" \
    >"$log" 2>&1 &
  begun=$!
  groups+=("$begun")
}
# Waits for a step begun beside the others; its log is shown after it (on failure, on the error
# output, and the command fails).
finish() {
  local pid=$1 log=$2
  if ! wait "$pid"; then
    cat "$log" >&2
    exit 1
  fi
  cat "$log"
}

# Each step's heading, with the time the step before took (for the cost table in docs/testing.md).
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
# priority, so that it takes the cores only while the steps wait (begun after the builds, it had
# too little of that time left and ran on alone after the last step: 162 s in a cold run).
mkdir -p build
begin build/check-includes.log 19 bash scripts/check-includes.sh
includes=$begun

step "the built programs without instrumentation (the suites that drive them run beside the next steps)"
configure build ""
cmake --build build -j "$jobs" --target e2e_test desktop_ui_tests quillon quillon-server
# From here on, beside the steps: the suites that drive the plain build's programs, which mostly
# wait (on the programs, the fakes, the page, the window), while the sanitizer builds take the
# cores at a lower priority.
#  1. The server's end-to-end tests and the desktop tests that run the web engine (label
#     "desktop-ui": the page bridge in an offscreen view, the real program under Xvfb); then the
#     web UI's end-to-end suite (the built UI in Debian's Chromium against the plain build's
#     quillon-server) with the whole product beside it (the plain build's quillon, its server as
#     its child, under Xvfb, driven through its window; screenshots of every page it goes through
#     stay in build/whole-shots).
#  2. The Douyin consoles out of sight: quillon under a window manager on an X server of its own,
#     its console views out of sight for more than five minutes.
programs() {
  local t=$SECONDS whole
  (cd build && ctest --output-on-failure -j "$((jobs * 2))" -L "^(e2e|desktop-ui)$")
  echo "== the server's end-to-end and the desktop-ui tests: $((SECONDS - t)) s"
  t=$SECONDS
  QUILLON_DESKTOP_BIN="$PWD/build/desktop/quillon" QUILLON_WHOLE_SHOTS="$PWD/build/whole-shots" \
    setsid bash scripts/with-display.sh \
    bash -c 'cd e2e && exec node ../node_modules/vitest/vitest.mjs run --config vitest.whole.config.ts' >build/whole.log 2>&1 &
  whole=$!
  trap 'kill -- -"$whole" 2>/dev/null || true' EXIT
  (cd e2e && QUILLON_SERVER_BIN="$PWD/../build/server/cmd/quillon/quillon-server" \
    node ../node_modules/vitest/vitest.mjs run --config vitest.ui.config.ts)
  echo "== the web UI's end-to-end tests: $((SECONDS - t)) s; the whole product beside them:"
  wait "$whole" || { cat build/whole.log; exit 1; }
  trap - EXIT
  cat build/whole.log
  echo "== the whole product: $((SECONDS - t)) s"
}
begin build/programs.log 0 bash -c "set -euo pipefail; jobs=$jobs; $(declare -f programs); programs"
programs=$begun
QUILLON_DESKTOP_BIN="$PWD/build/desktop/quillon" QUILLON_WHOLE_SHOTS="$PWD/build/whole-shots" \
  begin build/sight.log 0 bash scripts/with-display.sh bash scripts/with-openbox.sh \
  bash -c 'cd e2e && exec node ../node_modules/vitest/vitest.mjs run --config vitest.sight.config.ts'
sight=$begun

step "server and desktop-core tests under address,undefined sanitizers (the thread sanitizer build beside them)"
configure build-asan "address,undefined" "-DQUILLON_FUZZ=ON -DQUILLON_DESKTOP=ON"
below 10 cmake --build build-asan -j "$jobs" --target server_tests desktop_core_tests
configure build-tsan "thread"
begin build/tsan-build.log 10 cmake --build build-tsan -j "$jobs" --target concurrent_tests desktop_core_tests
tsan_build=$begun
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan
step "concurrent and desktop-core tests under thread sanitizer (the web UI's unit tests beside them)"
finish "$tsan_build" build/tsan-build.log
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  begin build/tsan-tests.log 0 bash -c "cd build-tsan && exec ctest --output-on-failure -j $((jobs * 2)) -L '^(concurrent|desktop-core)\$'"
tsan_tests=$begun
step "web UI tests, and the harnesses' own (the soak's planner and judge)"
(cd web && node ../node_modules/vitest/vitest.mjs run)
(cd e2e && node ../node_modules/vitest/vitest.mjs run)
step "page scripts of the Douyin console views, in Chromium"
(cd e2e && node --test consoles/page-scripts.e2e.mjs)
step "fuzz targets, 10 s each (built on the sanitizer build's libraries)"
FUZZ_JOBS=$jobs FUZZ_BUILD=build-asan bash scripts/fuzz.sh 10
step "the thread sanitizer's tests (begun beside the web UI's unit tests)"
finish "$tsan_tests" build/tsan-tests.log
step "the suites that drive the plain build's programs (begun after its build)"
finish "$programs" build/programs.log
step "every file of the programs compiled on its own (begun beside the first step)"
finish "$includes" build/check-includes.log
step "the Douyin consoles out of sight, under a window manager (begun after the plain build)"
finish "$sight" build/sight.log
[ "${#ccache[@]}" -eq 0 ] || ccache --show-stats | grep -iE 'hits|misses' | sed 's/^/ccache: /'
step "all steps done"
echo "== all tests passed in $((SECONDS - start)) s"
