#!/usr/bin/env bash
# Runs a command in an X server of its own: Xvfb picks a free display number itself (-displayfd,
# so two runs started at once never share one), and it ends with the command, or with this
# script when that is ended first.
#   with-display.sh [-s "SERVER ARGS"] COMMAND [ARGS...]
set -euo pipefail
server_args="-screen 0 1600x1000x24"
if [ "${1:-}" = "-s" ]; then
  server_args=$2
  shift 2
fi
[ $# -gt 0 ] || { echo "usage: $0 [-s \"SERVER ARGS\"] COMMAND [ARGS...]" >&2; exit 2; }

work=$(mktemp -d)
xvfb=""
child=""
finish() {
  [ -n "$child" ] && kill -TERM "$child" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
mkfifo "$work/display"
# -noreset: otherwise the server resets when its last client leaves and refuses the clients that
# connect meanwhile; a program that relaunches itself leaves as the last client while its new copy
# connects (on a busy machine a third of the connections made right after a client left failed).
# The server gets SIGTERM should this script die without its clean-up (SIGKILL).
pdeath=()
command -v setpriv >/dev/null && pdeath=(setpriv --pdeathsig TERM)
# shellcheck disable=SC2086
"${pdeath[@]}" Xvfb -displayfd 3 -nolisten tcp -noreset $server_args 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
display=""
read -r display <"$work/display" || true
if [ -z "$display" ]; then
  echo "with-display: Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2 || true
  exit 1
fi
# In the background, so that a TERM for this script is handled at once (and passed on).
DISPLAY=":$display" "$@" <&0 &
child=$!
set +e
wait "$child"
code=$?
set -e
child=""
exit "$code"
