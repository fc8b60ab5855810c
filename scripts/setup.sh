#!/usr/bin/env bash
# Installs every Debian package the build and the tests need (server, desktop program, web UI),
# then the npm packages of the web UI and of the harnesses (e2e/) from the workspace's one lock
# file. Safe to run again.
set -euo pipefail

pkgs=(
  g++ cmake ninja-build pkg-config make
  clang libclang-rt-14-dev lld
  # The naming check run by hand (scripts/clang-tidy.sh).
  clang-tidy
  # The compiler cache the test command's builds go through (kept outside the checkout).
  ccache
  libgtest-dev libgmock-dev googletest
  libboost-dev libboost-stacktrace-dev libcurl4-openssl-dev libsqlite3-dev nlohmann-json3-dev
  libfmt-dev libre2-dev libssl-dev
  # The desktop updater verifies minisign signatures and reads its packages with libarchive;
  # its tests make packages with bsdtar too.
  libsodium-dev libarchive-dev libarchive-tools
  libsdl2-dev libmpg123-dev lame
  curl python3
  # The desktop program: Qt 6 with its web engine, and what its tests under Xvfb use.
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev
  libqt6webenginecore6-bin libgl-dev libgl1-mesa-dri
  # Qt's own texts (its dialogs and message boxes) in Chinese.
  qt6-translations-l10n
  xvfb xauth x11-utils xdotool imagemagick fonts-wqy-microhei
  # A window manager for the consoles' out-of-sight test: without one an X server has no
  # minimised windows and no desktops (wmctrl moves a window to another).
  openbox wmctrl
  # The fonts the web UI names after the macOS ones: Inter for Latin, Noto Sans CJK SC for Chinese.
  fonts-inter fonts-noto-cjk
  # The web UI's end-to-end tests and the console views' page scripts run in Debian's Chromium.
  chromium
  # The audio setup's end-to-end test plays into PulseAudio null sinks of its own.
  pulseaudio pulseaudio-utils
)

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The npm packages (web/ and e2e/, one workspace). Node 20 and npm come with the image: never Debian's nodejs (too old).
# npm ci runs only when the lock file changed since the last install.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "setup: node and npm are needed (Node 20.19 or later) for the web UI" >&2
  exit 1
fi
top="$(dirname "$0")/.."
if ! cmp -s "$top/package-lock.json" "$top/node_modules/.quillon-lock" 2>/dev/null; then
  (cd "$top" && npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.quillon-lock)
fi
