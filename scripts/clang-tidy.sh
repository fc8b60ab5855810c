#!/usr/bin/env bash
# The server's names against the house scheme: clang-tidy, with the checks of .clang-tidy (and of
# server/internal/base/.clang-tidy for base), over every file of the server (its packages, its
# command, their tests and the end-to-end tests), several at once, failing on any warning.
#   clang-tidy.sh [build folder, default build-tidy]
# Run by hand, before committing new or renamed names: the test command does not run it.
# The files and their flags come from a build of their own that is only configured, never built,
# for its compile_commands.json: one file per entry (no unity batches) and no precompiled header,
# which clang-tidy would have to read from a build of the same compiler.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-tidy}
jobs=$(nproc)
tidy=$(command -v clang-tidy || command -v clang-tidy-14 || true)
if [ -z "$tidy" ]; then
  echo "clang-tidy.sh: no clang-tidy (scripts/setup.sh installs it)" >&2
  exit 1
fi
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Quick -DCMAKE_CXX_FLAGS_QUICK=-O0 \
  -DCMAKE_C_FLAGS_QUICK=-O0 -DQUILLON_TEST_KNOBS=ON -DQUILLON_DESKTOP=OFF -DQUILLON_PCH=OFF \
  -DQUILLON_UNITY=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# The server's own files only (not the benchmarks' or the fuzz targets').
python3 - "$dir/compile_commands.json" "$PWD/server/" >"$dir/tidy.files" <<'PY'
import json, sys
commands, top = sys.argv[1], sys.argv[2]
print("\n".join(sorted({c["file"] for c in json.load(open(commands)) if c["file"].startswith(top)})))
PY
count=$(wc -l <"$dir/tidy.files")
out="$dir/tidy.d"
rm -rf "$out"
mkdir -p "$out"
# Each file's findings go to a file of their own (a header's warning comes once for each file that
# includes it: the list below gives it once); a file clang-tidy could not read says so there.
# shellcheck disable=SC2016
xargs -P "$jobs" -d '\n' -n 1 bash -c '
  res=$(mktemp -p "$0")
  "$1" -p "$2" --quiet "$3" >"$res" 2>&1 || echo "$3:0:0: error: clang-tidy failed on it" >>"$res"' \
  "$out" "$tidy" "$dir" <"$dir/tidy.files"
warnings=$(cat "$out"/* | grep -E '^[^ ].*:[0-9]+:[0-9]+: (warning|error):' | sort -u || true)
if [ -n "$warnings" ]; then
  echo "clang-tidy.sh: $(wc -l <<<"$warnings") findings (each file's in $out):" >&2
  echo "$warnings" >&2
  exit 1
fi
echo "clang-tidy.sh: $count files of the server, no warnings"
