#!/usr/bin/env bash
# Builds the desktop program in release mode (build-bench) and measures it under Xvfb: start-up
# steps (median of 10) and the idle cost of its whole process tree. The tests never run this.
#
#   bash scripts/bench-desktop.sh [--runs N] [--idle SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-bench
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLON_TEST_KNOBS=ON >/dev/null
cmake --build "$dir" -j "$jobs" --target quillon

echo "date:  $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "nproc: $(nproc)"
echo "cpu:   $(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "load:  $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min)"
echo
python3 e2e/bench/desktop_bench.py --bin "$dir/desktop/quillon" "$@"
