#!/usr/bin/env bash
# Builds the benchmarks in release mode (build-bench) and runs them: liveloop_bench (the live
# engine in-process), server_bench (the built server as a child process, fake services on
# 127.0.0.1) and record_bench (the built server with a long session record written into its
# database; see docs/record-paging.md). Prints the machine, then each program's figures. player_bench (the device player
# beside a competing load, ten minutes) is built, not run: see README "The player under a
# competing load".
#
#   bash scripts/bench.sh            full run, a few minutes
#   bash scripts/bench.sh --quick    short run, under a minute
# Further arguments go to server_bench (--only=comment,silence,cpu,http,start, --comments=N, ...;
# see the top of bench/server_bench.cpp). The tests never run these programs.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-bench
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
quick=0
for a in "$@"; do
  [ "$a" = "--quick" ] && quick=1
done
[ "${QUILLON_BENCH_QUICK:-0}" != "0" ] && quick=1

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLON_TEST_KNOBS=ON >/dev/null
cmake --build "$dir" -j "$jobs" --target quillon-server liveloop_bench server_bench player_bench record_bench

echo "== machine"
echo "date:  $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "nproc: $(nproc)"
echo "cpu:   $(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "load:  $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min)"

rc=0
echo
echo "== liveloop_bench"
if [ "$quick" = 1 ]; then
  "$dir/bench/liveloop_bench" 6 250 2 || rc=$?
else
  "$dir/bench/liveloop_bench" || rc=$?
fi

echo
echo "== server_bench"
"$dir/bench/server_bench" "$@" || rc=$?

echo
echo "== record_bench"
if [ "$quick" = 1 ]; then
  "$dir/bench/record_bench" --entries=20000 --runs=3 || rc=$?
else
  "$dir/bench/record_bench" || rc=$?
fi
exit "$rc"
