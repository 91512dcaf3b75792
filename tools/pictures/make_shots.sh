#!/usr/bin/env bash
# Takes the six wizard pictures (assets/wizard/Wizard1.bmp ... Wizard6.bmp) and the dialog
# screenshots (docs/screenshots/) from the program itself, replaying the demo capture under a
# virtual X display (Xvfb).
#   tools/pictures/make_shots.sh [BUILD_DIR]
# The build needs the targets tarnwatch and tarnwatch-shots.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
shots="$build/tools/tarnwatch-shots"
[ -x "$shots" ] || { echo "no $shots: build the tarnwatch-shots target first" >&2; exit 1; }

# A private runtime, configuration and data folder, so a running copy and the user's files are
# left alone; the resource folder holds the built help pages and the pictures being made.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/runtime"
mkdir -p "$scratch/resources" "$scratch/data" "$top/assets/wizard" "$top/docs/screenshots"
cp -r "$build/gui/help" "$scratch/resources/help"
ln -s "$top/assets/wizard" "$scratch/resources/images"
XDG_RUNTIME_DIR="$scratch/runtime" TARNWATCH_HOME="$scratch/data" \
  XDG_CONFIG_HOME="$scratch/config" \
  xvfb-run -a -s "-screen 0 1280x800x24" \
  "$shots" "$scratch/resources" "$top/assets/demo.pcap" "$top/assets/wizard" \
  "$top/docs/screenshots"
