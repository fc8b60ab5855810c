#!/usr/bin/env bash
# Every file of the two programs includes what it uses: each one is compiled on its own (syntax
# only, clang), without the precompiled headers or the unity batches of the builds, either of
# which hides a missing include (the precompiled header, or a file before it in its batch, has
# brought the header in already), as a build with GCC or with Apple's clang and libc++ may not.
#   check-includes.sh [build folder, default build-includes]
# Runs at the lowest priority: the test command starts it beside its steps that mostly wait.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-includes}
jobs=$(nproc)
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Quick -DCMAKE_CXX_FLAGS_QUICK=-O0 \
  -DCMAKE_C_FLAGS_QUICK=-O0 -DQUILLON_TEST_KNOBS=ON -DQUILLON_PCH=OFF -DQUILLON_DESKTOP_PCH=OFF \
  -DQUILLON_UNITY=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# Through the compiler cache where there is one (it keeps a syntax check's result like an object's:
# a file whose text and headers are unchanged is not checked again; one that failed always is),
# in its depend mode: the headers come from the check's own dependency file, so a file that is
# checked is not also preprocessed for the cache.
launcher=$(command -v ccache || true)
mkdir -p "$dir/includes.deps"
# One line per file: the folder to compile in, then the file's own command, its object output and
# -c replaced by -fsyntax-only. The programs' files only: the tests build in every build of the
# test command, on this platform alone.
python3 - "$dir/compile_commands.json" "$PWD" "$launcher" "$(cd "$dir" && pwd)/includes.deps" >"$dir/includes.jobs" <<'PY'
import json, shlex, sys
commands, top, launcher, deps = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
for n, c in enumerate(json.load(open(commands))):
    f = c["file"]
    if not (f.startswith(top + "/server/") or f.startswith(top + "/desktop/src/")) or f.endswith("_test.cpp"):
        continue
    args, skip = [], False
    for a in shlex.split(c["command"]):
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        elif a != "-c":
            args.append(a)
    args.insert(1, "-fsyntax-only")
    if launcher:
        args.insert(0, launcher)
        args[-1:-1] = ["-MD", "-MF", f"{deps}/{n}.d"]
    print(c["directory"] + "\t" + shlex.join(args))
PY
count=$(wc -l <"$dir/includes.jobs")
failed="$dir/includes.failed"
: >"$failed"
# shellcheck disable=SC2016
CCACHE_DEPEND=1 nice -n 19 xargs -P "$jobs" -d '\n' -n 1 bash -c '
  IFS=$'"'"'\t'"'"' read -r wd cmd <<<"$1"
  if ! out=$(cd "$wd" && eval "$cmd" 2>&1 >/dev/null); then
    { echo "--- ${cmd##* }"; echo "$out"; } >>"$0"
  fi' "$failed" <"$dir/includes.jobs"
if [ -s "$failed" ]; then
  echo "check-includes: files that do not compile on their own:" >&2
  cat "$failed" >&2
  exit 1
fi
echo "check-includes: $count files of the programs compile on their own"
