#!/usr/bin/env bash
# Rewrites tests/pinned/renders.txt from the current engine. Run it only when a change of sound
# is intended, and name the changed renders in the commit. Usage: scripts/pin-renders.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target test_pinned
Q7_PIN_RENDERS=1 "$build/tests/test_pinned" --gtest_filter='PinnedRenders.RewriteOnlyWhenAsked'
git --no-pager diff --stat -- tests/pinned/renders.txt || true
