#!/usr/bin/env bash
# with-display.sh's X server outlives its clients: what one client leaves on the root window is
# still there for the next one, which connects after the first has gone (a server that resets
# when its last client leaves drops it, and refuses clients while it resets).
set -euo pipefail
cd "$(dirname "$0")"
# shellcheck disable=SC2016
got=$(bash with-display.sh bash -c \
  'xprop -root -f QUILLON_PROBE 8s -set QUILLON_PROBE kept && xprop -root QUILLON_PROBE' 2>&1) || true
if [ "$got" != 'QUILLON_PROBE(STRING) = "kept"' ]; then
  echo "with-display_test: the second client found: $got" >&2
  exit 1
fi
echo "with-display_test: the X server kept the first client's property for the second"
