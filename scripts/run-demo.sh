#!/usr/bin/env bash
# Builds the monitor and starts it on its embedded default: the demo capture replayed at its
# recorded speed, again and again. Extra arguments go to the program.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" --target tarnwatch -j"$(nproc)"
exec "$top/build/gui/tarnwatch" --replay "$top/assets/demo.pcap" --speed recorded --loop "$@"
