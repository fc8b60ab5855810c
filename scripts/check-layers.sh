#!/usr/bin/env bash
# The floors of the desktop program's native code (desktop/src): each folder stands on a floor,
# and a file of the program includes headers of its own folder and of folders on lower floors
# only, never of a folder beside it on its floor or above it. So the include graph of the folders
# has no circle and nothing in it runs back up.
#
# Tests sit beside their code and keep the same rule, with two allowances: every test may include
# testing/ (what the tests share; no program file includes it), and the tests named in
# assembling_tests may include folders above their own, since they put the parts together as
# app/app.cpp does.
#
#   scripts/check-layers.sh        exit status 1 and one line per include that breaks the rule
set -euo pipefail
cd "$(dirname "$0")/../desktop/src"

# From the ground up; the folders of one floor are separated by spaces.
floors=(
  "core"                             # what every part shares
  "server platform update consoles"  # the parts, each on its own
  "window"                           # window main, its page and profile, the page's bridge and commands
  "app"                              # the program's start, which puts the parts together
)
# Tests that may include folders above their own.
assembling_tests=(
  consoles/consoles_test.cpp # the console views driven through window main's page, bridge and commands
)

declare -A floor_of
for i in "${!floors[@]}"; do
  for folder in ${floors[$i]}; do floor_of[$folder]=$i; done
done

status=0
for dir in */; do
  dir=${dir%/}
  if [ "$dir" != testing ] && [ -z "${floor_of[$dir]+set}" ]; then
    echo "desktop/src/$dir: a folder without a floor (give it one in scripts/check-layers.sh)"
    status=1
  fi
done

floor_list=""
for folder in "${!floor_of[@]}"; do floor_list+="$folder=${floor_of[$folder]} "; done

# Every quoted include that names a folder, read in one pass over the files.
shopt -s nullglob
files=(*/*.h */*.cpp)
awk -v floors="$floor_list" -v assembling=" ${assembling_tests[*]} " '
  BEGIN {
    n = split(floors, pairs, " ")
    for (i = 1; i <= n; i++) { split(pairs[i], kv, "="); floor[kv[1]] = kv[2] }
  }
  FNR == 1 {
    own = FILENAME; sub(/\/.*/, "", own)
    test = (FILENAME ~ /_test\.(cpp|h)$/ || own == "testing")
    free = (own == "testing" || index(assembling, " " FILENAME " ") > 0)
  }
  /^[ \t]*#[ \t]*include[ \t]*"[^"\/]+\// {
    inc = $0; sub(/^[^"]*"/, "", inc); folder = inc; sub(/\/.*/, "", folder); sub(/".*/, "", inc)
    if (folder == own || free) next
    if (folder == "testing") {
      if (!test) { printf "desktop/src/%s:%d: includes %s: only tests include testing/\n", FILENAME, FNR, inc; bad = 1 }
      next
    }
    if (!(folder in floor)) next  # not a folder of desktop/src (base/, testlib/, …)
    if (floor[folder] > floor[own]) {
      printf "desktop/src/%s:%d: includes %s: %s/ stands above %s/\n", FILENAME, FNR, inc, folder, own; bad = 1
    } else if (floor[folder] == floor[own]) {
      printf "desktop/src/%s:%d: includes %s: %s/ stands beside %s/ on its floor\n", FILENAME, FNR, inc, folder, own; bad = 1
    }
  }
  END { exit bad }
' "${files[@]}" || status=1

if [ "$status" = 0 ]; then
  echo "desktop/src: every include stays on its floor or goes down"
fi
exit "$status"
