#!/usr/bin/env bash
# Builds the server and month_bench in release mode (build-bench) and runs a month of a busy room
# on one machine: the real server through simulated days, restarted every day, with the fakes of
# the benches on 127.0.0.1 (see the top of bench/month_bench.cpp). About an hour for 30 days; the
# tests never run it. Writes month.json and month.svg into build-bench/month (or --out=DIR).
#
#   bash scripts/bench-month.sh                  30 days of 2000 clips
#   bash scripts/bench-month.sh --days=3         a short run
# Arguments go to month_bench (--days=N, --clips=N, --cache-mb=N, ...).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-bench
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLON_TEST_KNOBS=ON >/dev/null
cmake --build "$dir" -j "$jobs" --target quillon-server month_bench

echo "== machine"
echo "date:  $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "nproc: $(nproc)"
echo "cpu:   $(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "load:  $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min)"
echo "disk:  $(df -h "${TMPDIR:-/tmp}" | awk 'NR==2 {print $4 " free of " $2 " under " $6}')"

echo
echo "== month_bench"
rc=0
"$dir/bench/month_bench" "$@" || rc=$?
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$rc"
