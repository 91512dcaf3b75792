#!/usr/bin/env bash
# Takes a picture of the main window under a virtual X display (Xvfb), drawn by the program
# itself once the window is shown.
#   tools/screenshot.sh [BUILD_DIR] [OUTPUT.png] [program arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
out=${2:-$top/docs/screenshots/main-window.png}
shift $(( $# < 2 ? $# : 2 ))
program="$build/gui/tarnwatch"
[ -x "$program" ] || { echo "no $program: build the tarnwatch target first" >&2; exit 1; }
mkdir -p "$(dirname "$out")"

# A private runtime and data folder, so a running copy and the user's files are left alone.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/runtime"
XDG_RUNTIME_DIR="$scratch/runtime" TARNWATCH_HOME="$scratch/data" \
  XDG_CONFIG_HOME="$scratch/config" \
  xvfb-run -a -s "-screen 0 1280x800x24" "$program" --screenshot "$out" "$@"
echo "wrote $out"
