#!/usr/bin/env bash
# The whole product's soak: builds `quillon` and its server with debug info and the test knobs
# (build-soak, or the folder QUILLON_SOAK_BUILD names) and runs web/bench/soak.bench.ts under its
# own Xvfb: a room live for hours in the real window, comments, inserts, pauses and server kills,
# a sample a minute, a table and build/soak/soak-memory.svg at the end. The tests never run this.
#
#   bash scripts/bench-soak.sh                       # 2 hours, a kill an hour, a pause every 30 min
#   QUILLON_SOAK_LENGTH_S=600 QUILLON_SOAK_KILL_S=240 QUILLON_SOAK_PAUSE_S=180 \
#     QUILLON_SOAK_INSERT_S=60 QUILLON_SOAK_SAMPLE_S=30 QUILLON_SOAK_WARMUP_S=120 bash scripts/bench-soak.sh
#
# Every period is a QUILLON_SOAK_* variable (the list is at the top of web/bench/soak.bench.ts).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${QUILLON_SOAK_BUILD:-build-soak}
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
bash scripts/setup.sh >/dev/null
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_TEST_KNOBS=ON >/dev/null
cmake --build "$dir" -j "$jobs" --target quillon quillon-server

echo "date:  $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "nproc: $(nproc)"
echo "cpu:   $(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "load:  $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min)"
bin=$(realpath "$dir/desktop/quillon")
cd web
QUILLON_DESKTOP_BIN=$bin QUILLON_SOAK_OUT=${QUILLON_SOAK_OUT:-$PWD/../build/soak} \
  bash ../scripts/with-display.sh node node_modules/vitest/vitest.mjs run \
  --config bench/vitest.config.ts bench/soak.bench.ts
