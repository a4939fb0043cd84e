#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
# With --windows, also the cross compiler for the Windows player and Wine for its test.
# Usage: scripts/install-deps.sh [--windows]
set -euo pipefail
packages=(build-essential cmake pkg-config libgtest-dev libbenchmark-dev libcli11-dev
  libsndfile1-dev libasound2-dev libebur128-dev libtomlplusplus-dev libssl-dev libsoxr-dev
  pulseaudio pulseaudio-utils libasound2-plugins python3 man-db tmux
  clang libclang-rt-14-dev)
if [[ ${1:-} == --windows ]]; then
  packages+=(g++-mingw-w64-x86-64 wine64)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
