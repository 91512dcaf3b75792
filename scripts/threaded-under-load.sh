#!/usr/bin/env bash
# Runs the threaded tests of a built tree three times over beside two busy loops, as a loaded
# desktop runs them: a race that passes on a quiet machine shows here.
#   scripts/threaded-under-load.sh [BUILD_DIR]     default: build
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
busy=()
cleanup() { [ ${#busy[@]} -eq 0 ] || kill "${busy[@]}" 2>/dev/null || true; }
trap cleanup EXIT
for _ in 1 2; do
  (while :; do :; done) &
  busy+=($!)
done
export QT_QPA_PLATFORM=offscreen
cd "$dir"
ctest --output-on-failure -j"$(nproc)" --timeout 600 -L threaded --repeat until-fail:3
