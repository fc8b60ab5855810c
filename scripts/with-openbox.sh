#!/usr/bin/env bash
# Runs a command under a window manager, Debian's openbox, on the X server of $DISPLAY (an X server
# of its own, scripts/with-display.sh): without one an X server has no minimised windows and no
# desktops. The command starts once openbox manages the screen; openbox ends with the command.
#   with-openbox.sh COMMAND [ARGS...]
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
[ -n "${DISPLAY:-}" ] || { echo "with-openbox: no DISPLAY" >&2; exit 2; }

work=$(mktemp -d)
wm=""
child=""
finish() {
  [ -n "$child" ] && kill -TERM "$child" 2>/dev/null
  [ -n "$wm" ] && kill "$wm" 2>/dev/null && wait "$wm" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
# Its settings and session files in a folder of its own, never the user's.
HOME="$work" XDG_CONFIG_HOME="$work" openbox --sm-disable >"$work/openbox.log" 2>&1 &
wm=$!
for _ in $(seq 100); do
  wmctrl -m >/dev/null 2>&1 && break
  kill -0 "$wm" 2>/dev/null || { cat "$work/openbox.log" >&2; exit 1; }
  sleep 0.1
done
wmctrl -m >/dev/null 2>&1 || { echo "with-openbox: openbox did not take the screen:" >&2; cat "$work/openbox.log" >&2; exit 1; }
"$@" <&0 &
child=$!
set +e
wait "$child"
code=$?
set -e
child=""
exit "$code"
