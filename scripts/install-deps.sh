#!/usr/bin/env bash
# Installs everything the project needs to build, run and test, from Debian's packages.
# Does nothing when every package is present already.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  # window toolkit: Widgets, uic/moc, QtTest, and what Qt only recommends
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev fonts-liberation2
  # audio output
  libsdl2-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # reference reader for the wave tests
  sox
  # fuzzing: clang with the libFuzzer and sanitizer runtimes
  clang libclang-rt-14-dev
  # end to end: display, input, sound server, screenshots
  xvfb xdotool x11-utils pulseaudio pulseaudio-utils imagemagick python3 python3-xlib python3-numpy
  # optional comparison in the mixer benchmark
  libopenal-dev
)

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
  echo "Run as root:  sudo $0   (or: sudo apt-get install ${missing[*]})" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
