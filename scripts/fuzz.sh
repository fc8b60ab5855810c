#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang and runs each for a fixed time over a scratch
# copy of its committed seed corpus. Exits non-zero when any target finds a crash, a leak or a
# broken invariant; the failing input is left in build-fuzz/artifacts/.
#
#   scripts/fuzz.sh [seconds per target, default 10]
#   scripts/fuzz.sh --merge [seconds]   also folds the new inputs that add coverage into the
#                                       committed corpus (fuzz/corpus/<name>/, files named by
#                                       their SHA-1; a long run adds hundreds, so review them)
# FUZZ_JOBS sets the build's parallelism (default: all cores). FUZZ_BUILD names a build folder
# already configured with -DQUILLON_FUZZ=ON and the address and undefined-behaviour sanitizers
# (the test command's sanitizer build), whose libraries the targets then share; without it the
# targets get a build of their own in build-fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."

merge=0
if [ "${1:-}" = "--merge" ]; then
  merge=1
  shift
fi
seconds=${1:-10}
jobs=${FUZZ_JOBS:-$(nproc)}
dir=${FUZZ_BUILD:-build-fuzz}
targets=(json capture parse spoken)

if [ -z "${FUZZ_BUILD:-}" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Quick \
    -DCMAKE_CXX_FLAGS_QUICK="-O1 -g1" -DCMAKE_C_FLAGS_QUICK="-O1 -g1" -DQUILLON_FUZZ=ON >/dev/null
fi
cmake --build "$dir" -j "$jobs" --target "${targets[@]/%/_fuzz}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
artifacts="$dir/artifacts"
mkdir -p "$artifacts"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# One target's run over a scratch copy of its seeds; its output goes to a log, shown whole only
# when the run fails.
run_target() {
  local t=$1 seeds="fuzz/corpus/$1" work="$scratch/$1" rc=0
  mkdir -p "$work"
  cp -r "$seeds/." "$work/"
  # -timeout: one input may take this long; -rss_limit_mb keeps a runaway input from eating the
  # machine.
  "$dir/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -dict="fuzz/dict/$t.dict" -print_final_stats=1 -artifact_prefix="$artifacts/${t}-" "$work" \
    >"$scratch/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$scratch/$t.rc"
}

# Each target runs on one core, so as many run at once as there are cores.
failed=()
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  echo "== fuzz $t (${seconds}s, $(find "fuzz/corpus/$t" -type f | wc -l) seeds)"
  run_target "$t" &
  if [ $(((i + 1) % jobs)) -eq 0 ]; then wait; fi
done
wait
for t in "${targets[@]}"; do
  if [ "$(cat "$scratch/$t.rc")" = 0 ]; then
    echo "$t: $(grep -E '^#[0-9]+.*DONE' "$scratch/$t.log" || tail -n 3 "$scratch/$t.log")"
  else
    cat "$scratch/$t.log"
    failed+=("$t")
    continue
  fi
  if [ "$merge" = 1 ]; then
    "$dir/fuzz/${t}_fuzz" -merge=1 -max_len=8192 "fuzz/corpus/$t" "$scratch/$t" >"$scratch/$t.merge.log" 2>&1 ||
      { cat "$scratch/$t.merge.log"; failed+=("$t"); }
    echo "   corpus now $(find "fuzz/corpus/$t" -type f | wc -l) files"
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in $artifacts/)" >&2
  exit 1
fi
echo "fuzzing: no faults"
