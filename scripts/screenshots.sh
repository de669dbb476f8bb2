#!/usr/bin/env bash
# Takes the demo window's screenshots for the documentation: docs/startup.png right after
# start-up, docs/scenarios.png with every scenario playing. Runs the built program on a virtual
# display (Xvfb) with SDL's silent real-time audio driver, and clicks its controls with xdotool.
#
#   scripts/screenshots.sh [BUILD-FOLDER]     (default: build/default)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/default}"
program="$build/demo/dsdemo"
if [ ! -x "$program" ]; then
  echo "No demo program at $program; build it first (cmake --preset default && cmake --build build/default)." >&2
  exit 1
fi
for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "$tool is missing; run scripts/install-deps.sh." >&2; exit 1; }
done

display=":$(( 90 + RANDOM % 100 ))"
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp &
xvfb_pid=$!
program_pid=""
cleanup() {
  if [ -n "$program_pid" ]; then
    kill "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
  fi
  kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY="$display"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

SDL_AUDIODRIVER=dummy "$program" &
program_pid=$!
window="$(xdotool search --sync --name '^DirectSound-Demo$' | head -n 1)"
sleep 1

# Clicks the centre of a control, given in the window's client coordinates.
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; sleep 0.3; }

mkdir -p "$root/docs"
import -window "$window" "$root/docs/startup.png"

click 88 20     # bCreateSoundObject
click 51 276    # bPlayLooping
click 51 148    # bPlayStream
click 244 44    # bPlayMultiFromList, three overlapping copies
click 244 44
click 244 44
click 68 84     # bPlayStatic
sleep 0.5
import -window "$window" "$root/docs/scenarios.png"
echo "Wrote docs/startup.png and docs/scenarios.png"
