#!/usr/bin/env bash
# Cross-builds the Windows player q7play.exe with mingw-w64. The song module it embeds is built
# by a host build first, since the module builder has to run on this machine; an existing
# host build is reused. Checks that the program needs no DLL beyond Windows' own and carries
# no iostreams, and prints its size.
# Usage: scripts/build-windows.sh [WINDOWS_BUILD_DIR] [HOST_BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --windows
win=${1:-build-windows}
host=${2:-build}
jobs=2  # a shared machine

if [[ ! -f $host/CMakeCache.txt ]]; then
  cmake -S . -B "$host" -DCMAKE_BUILD_TYPE=Release -DQ7_BUILD_BENCH=OFF
fi
cmake --build "$host" -j"$jobs" --target q7song
module=$(realpath "$host/data/song_module.bin")
info=$(realpath "$host/data/song_info.txt")

cmake -S . -B "$win" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DQ7_SONG_MODULE="$module" -DQ7_SONG_INFO="$info"
cmake --build "$win" -j"$jobs"
exe=$win/q7play.exe

# DLLs that every Windows has; a static build must need nothing else.
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort)
for dll in $dlls; do
  case $dll in
    kernel32.dll | user32.dll | msvcrt.dll | dsound.dll) ;;
    *) echo "q7play.exe needs $dll, which Windows does not have" >&2; exit 1 ;;
  esac
done
if grep -qE "ios_base|ios_init\.o|iostream" "$win/q7play.map"; then
  echo "q7play.exe links iostreams" >&2
  exit 1
fi
echo "q7play.exe: $(stat -c %s "$exe") bytes, stripped; needs" $dlls
