#!/usr/bin/env bash
# The whole product's soak: builds `quillon` and its server with debug info and the test knobs
# (build-soak, or the folder QUILLON_SOAK_BUILD names) and runs e2e/bench/soak.bench.ts under its
# own Xvfb: a room live for hours in the real window at ten times a busy room's pace, under a
# day's faults on a schedule (speech, model and cloud failing, the audio device lost, the server
# and the desktop program killed, a comment flood, full disks), a sample a minute, the tables
# and build/soak/soak-memory.svg at the end. The tests never run this. It mounts small tmpfs
# for the configuration folder, the data folder and the disk driver's file (as root; otherwise
# the device and disk faults are skipped) and unmounts them at the end.
#
#   bash scripts/bench-soak.sh            # 2 hours: every fault 3 times, 6 server kills
#   bash scripts/bench-soak.sh --short    # 13 minutes: every fault once, shorter
#
# Every period and fault is a QUILLON_SOAK_* variable (the list is at the top of
# e2e/bench/soak.bench.ts); --short only sets those not set already.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${1:-}" == "--short" ]]; then
  for kv in LENGTH_S=800 ROUNDS=1 SERVER_KILLS=1 DESKTOP_KILLS=1 TTS_FAIL_S=40 TTS_SLOW_S=40 \
    MODEL_FAIL_S=60 CLOUD_DOWN_S=125 FLOOD_S=30 DISK_FULL_S=30 SETTLE_S=30 LEAD_S=60 \
    WARMUP_S=120 SAMPLE_S=30 PAUSE_S=300; do
    name=QUILLON_SOAK_${kv%%=*}
    [[ -n "${!name:-}" ]] || export "$name=${kv#*=}"
  done
fi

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
cd e2e
QUILLON_DESKTOP_BIN=$bin QUILLON_SOAK_OUT=${QUILLON_SOAK_OUT:-$PWD/../build/soak} \
  bash ../scripts/with-display.sh node ../node_modules/vitest/vitest.mjs run \
  --config bench/vitest.config.ts bench/soak.bench.ts
