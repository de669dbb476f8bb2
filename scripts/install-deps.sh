#!/usr/bin/env bash
# Installs, from Debian's packages, what the project needs:
#
#   scripts/install-deps.sh run    building and running the demo: compiler, CMake, Ninja, Qt
#                                  with its platform plugins and a font, SDL2
#   scripts/install-deps.sh test   that, and everything the tests, the benchmarks, fuzzing and
#                                  the end-to-end test need (the default)
#
# Does nothing when every package is present already.
#
# The end-to-end test starts its sound servers itself, privately, and never through systemd. But
# Debian's sound server packages enable their systemd user units for every user when they are
# installed (pipewire, pipewire-pulse and wireplumber as much as pulseaudio), and pipewire-pulse's
# units conflict with pulseaudio's: installing the test tools would change which sound server a
# desktop user gets at the next login. So the global user-unit state of these units is recorded
# before installing and put back as it was afterwards (a unit that was not installed before stays
# disabled). The record is kept on disk until it has been put back, so that a run cut short in
# between is finished by the next one. Debian's maintainer scripts keep an administrator's
# disabling on upgrades, so the state holds.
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
  # end to end, second sound server: PipeWire with its PulseAudio service and session manager
  # (SDL's pipewire driver loads the client library that these bring)
  pipewire pipewire-pulse wireplumber
  # optional comparison in the mixer benchmark
  libopenal-dev
)

case "$what" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

sound_server_units=(
  pulseaudio.socket pulseaudio.service
  pipewire.socket pipewire.service pipewire-pulse.socket pipewire-pulse.service wireplumber.service
)
units_record=/var/lib/soundparts/user-units-before-install

# "enabled", "disabled", "masked", ... or "absent" for a unit that is not installed.
unit_state() {
  local state
  state=$(systemctl --global is-enabled "$1" 2>/dev/null) || true
  echo "${state:-absent}"
}

record_units() {
  command -v systemctl >/dev/null || return 0
  [ -e "$units_record" ] && return 0  # a run cut short: its record is the state to go back to
  mkdir -p "$(dirname "$units_record")"
  local unit
  for unit in "${sound_server_units[@]}"; do
    echo "$unit $(unit_state "$unit")"
  done > "$units_record.new"
  mv "$units_record.new" "$units_record"
}

restore_units() {
  [ -e "$units_record" ] || return 0
  local unit before now
  while read -r unit before; do
    now=$(unit_state "$unit")
    case "$before:$now" in
      *:absent | enabled:enabled | masked:masked) continue ;;
      enabled:*) systemctl --global unmask "$unit" >/dev/null 2>&1 || true
                 systemctl --global enable "$unit" >/dev/null ;;
      masked:*) systemctl --global mask "$unit" >/dev/null ;;
      *:enabled) systemctl --global disable "$unit" >/dev/null ;;
      *) continue ;;
    esac
    echo "User unit $unit was $before before installing, is $now: put back (now $(unit_state "$unit"))"
  done < "$units_record"
  rm -f "$units_record"
  rmdir "$(dirname "$units_record")" 2>/dev/null || true
}

if [ "$(id -u)" -eq 0 ]; then
  restore_units
fi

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
record_units
apt-get install -y -q --no-install-recommends "${missing[@]}"
restore_units
