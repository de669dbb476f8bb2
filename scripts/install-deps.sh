#!/usr/bin/env bash
# Installs, from Debian's packages, what the project needs:
#
#   scripts/install-deps.sh run    building and running the demo: compiler, CMake, Ninja, Qt
#                                  with its platform plugins and a font, SDL2
#   scripts/install-deps.sh test   that, and everything the tests, the benchmarks, fuzzing and
#                                  the end-to-end test need (the default)
#
# Does nothing when every package is present already.
set -euo pipefail

what=${1:-test}

run_packages=(
  # build (Qt's CMake files look for some of their own dependencies through pkg-config)
  build-essential cmake ninja-build pkg-config
  # window toolkit: Widgets, uic/moc, the X11 platform plugin, and what Qt only recommends
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev fonts-liberation2
  # audio outputs: SDL2, and the PulseAudio client library (it also speaks to PipeWire's
  # PulseAudio service)
  libsdl2-dev libpulse-dev
)
test_packages=(
  git
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # reference reader for the wave tests
  sox
  # fuzzing: clang with the libFuzzer and sanitizer runtimes
  clang libclang-rt-14-dev
  # the header clash test: X11, Xt and glib headers beside ours (OpenAL's comes below)
  libx11-dev libxt-dev libglib2.0-dev
  # end to end: display, input, sound server, screenshots
  xvfb xdotool x11-utils pulseaudio pulseaudio-utils imagemagick python3 python3-xlib python3-numpy
  # optional comparison in the mixer benchmark
  libopenal-dev
)

case "$what" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Run as root:  sudo $0 $what   (or: sudo apt-get install ${missing[*]})" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
