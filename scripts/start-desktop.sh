#!/usr/bin/env bash
# Starts the built desktop program (which starts the local server itself).
#
#   bash scripts/start-desktop.sh [build folder, default build]
#
# Without a display it runs in a virtual X server (Xvfb), drawn by Qt Quick's software backend.
# Chromium's sandbox cannot run as root, so as root (and only then) the web engine runs without it.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
bin="$dir/desktop/quillon"
[ -x "$bin" ] || { echo "start-desktop: $bin is not built (cmake --build $dir --target quillon)" >&2; exit 1; }

if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
if [ "$(uname)" != Darwin ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # A virtual X server has no hardware GL: Qt Quick draws the window in software (the program
  # makes the same choice itself when the GL it finds is a software one; a QT_QUICK_BACKEND set
  # beforehand is kept).
  export QT_QUICK_BACKEND=${QT_QUICK_BACKEND:-software}
  echo "start-desktop: no display; running in Xvfb (screenshot: DISPLAY=<shown below> import -window root shot.png)" >&2
  exec bash scripts/with-display.sh sh -c 'echo "DISPLAY=$DISPLAY" >&2; exec "$0"' "$bin"
fi
exec "$bin"
