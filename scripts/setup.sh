#!/usr/bin/env bash
# Installs every Debian package the server's build and tests need. Safe to run again.
set -euo pipefail

pkgs=(
  g++ cmake ninja-build pkg-config make
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest
  libboost-dev libboost-stacktrace-dev libcurl4-openssl-dev libsqlite3-dev nlohmann-json3-dev
  libfmt-dev libre2-dev libssl-dev
  libsdl2-dev libmpg123-dev lame
  curl python3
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
