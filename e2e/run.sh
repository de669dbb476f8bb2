#!/usr/bin/env bash
# End-to-end run of the demo as a person uses it: a private X display (Xvfb), a private sound
# server (PulseAudio with a null sink whose monitor is recorded), the real demo binary, clicks
# through xdotool and checks on what was heard and shown.
#
#   e2e/run.sh BUILD_DIR            the full sequence (for an optimised build), with the
#                                   stream checked while the MaxEventsExceeded box stands open;
#                                   then the sound checks once more on a private PipeWire (see
#                                   pipewire_server.sh and pipewire_run.py), with its figures
#   e2e/run.sh BUILD_DIR --short    start, create, a few clicks, close while copies play
#                                   (for a sanitizer build; any sanitizer report fails it)
#   e2e/run.sh BUILD_DIR --pipewire only the PipeWire part of the full sequence
# The first two end with three more starts of the demo, ended by SIGINT, SIGTERM and SIGHUP while
# sound plays: each must exit with code 0 within 2 s and without a sanitizer report.
#
# Everything started here is stopped again on exit. The last line is "e2e: N passed, M failed",
# the sum over both sound servers.
# Set E2E_KEEP=1 to keep the work folder (recording, logs) after a passing run; after a
# failing run it is always kept. Screenshots go to BUILD_DIR/e2e-artifacts.
set -uo pipefail

usage() { echo "usage: $0 BUILD_DIR [--short]" >&2; exit 2; }
[ $# -ge 1 ] && [ $# -le 2 ] || usage
mode=full
if [ $# -eq 2 ]; then
  case "$2" in
    --short) mode=short ;;
    --pipewire) mode=pipewire ;;
    *) usage ;;
  esac
fi

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=$(cd "$1" 2>/dev/null && pwd) || { echo "e2e: no build folder '$1'" >&2; echo "e2e: 0 passed, 1 failed"; exit 1; }
demo=$build/demo/dsdemo
ui=$repo/demo/dsdemoform.ui

# Debian's own interpreter: it is the one that has python3-xlib and python3-numpy.
py=/usr/bin/python3
[ -x "$py" ] || py=python3

fail_setup() {
  echo "FAIL setup: $*"
  echo "e2e: ${passed:-0} passed, $((${failed:-0} + 1)) failed"
  exit 1
}

for tool in Xvfb xdotool pulseaudio pactl parec paplay import; do
  command -v "$tool" >/dev/null || fail_setup "'$tool' is not installed (run scripts/install-deps.sh)"
done
"$py" -c 'import Xlib, numpy' 2>/dev/null || fail_setup "python3-xlib and python3-numpy are needed (run scripts/install-deps.sh)"
[ -x "$demo" ] || fail_setup "no demo binary at $demo (build the dsdemo target first)"
sdl_client=$build/e2e/minimal_sdl_client
[ "$mode" = short ] || [ -x "$sdl_client" ] ||
  fail_setup "no minimal SDL2 client at $sdl_client (build with tests on)"
pulse_client=$build/e2e/minimal_pulse_client
if [ "$mode" != short ]; then
  [ -x "$pulse_client" ] || fail_setup "no minimal libpulse client at $pulse_client (build with tests on)"
  for tool in pipewire wireplumber pipewire-pulse; do
    command -v "$tool" >/dev/null || fail_setup "'$tool' is not installed (run scripts/install-deps.sh)"
  done
fi
[ -f "$ui" ] || fail_setup "no layout at $ui"

export PYTHONDONTWRITEBYTECODE=1
# The checks must see the faults they look for before they judge the demo.
(cd "$here" && "$py" -m unittest -q test_analysis > /dev/null 2>&1) ||
  fail_setup "the sound checks failed their own test (python3 -m unittest test_analysis in e2e/)"

work=$(mktemp -d /tmp/e2e.XXXXXX) || fail_setup "cannot create a work folder"
chmod 700 "$work"
artifacts=$build/e2e-artifacts
rm -rf "$artifacts" && mkdir -p "$artifacts"

# Every process started here, to be stopped on exit (the driver appends the ones it starts).
pidfile=$work/pids
: > "$pidfile"
status=1

# Gives a process that was asked to end 5 s to do so, then kills it.
wait_gone() {
  local pid=$1 _
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

cleanup() {
  local pid
  # Newest first: the demo and the recorder before the servers they talk to.
  for pid in $(tac "$pidfile" 2>/dev/null); do
    kill -TERM "$pid" 2>/dev/null
  done
  for pid in $(tac "$pidfile" 2>/dev/null); do
    wait_gone "$pid"
  done
  if [ "$status" -eq 0 ] && [ "${E2E_KEEP:-0}" != 1 ]; then
    rm -rf "$work"
  else
    echo "e2e: work folder kept: $work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Nothing started here may reach the machine's own session bus, display or sound server, nor
# start a bus of its own.
unset DISPLAY WAYLAND_DISPLAY SESSION_MANAGER
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-session-bus
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$HOME" "$XDG_RUNTIME_DIR"

# --- X server --------------------------------------------------------------------------------
# Xvfb picks a free display number itself and reports it once it accepts clients. Access takes
# a cookie, as on a real desktop.
export XAUTHORITY=$work/Xauthority
"$py" "$here/xauth_cookie.py" "$XAUTHORITY" || fail_setup "cannot write the X cookie"
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -auth "$XAUTHORITY" \
  > "$work/xvfb.log" 2>&1 &
echo $! >> "$pidfile"
exec 3>&-
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "$(tail -n1 "$pidfile")" 2>/dev/null || break
  sleep 0.1
done
[ -s "$work/display" ] || fail_setup "Xvfb did not start: $(tail -n3 "$work/xvfb.log")"
export DISPLAY=:$(head -n1 "$work/display")

# --- sound server ----------------------------------------------------------------------------
# Private to this run (see sound_server.sh). Clients may not start a server of their own.
export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pulse.sock
mkdir -p "$XDG_CONFIG_HOME/pulse"
echo "autospawn = no" > "$XDG_CONFIG_HOME/pulse/client.conf"
export PULSE_CLIENTCONFIG=$XDG_CONFIG_HOME/pulse/client.conf

# Waits until the server at PULSE_SERVER answers while the process PID lives, and makes the null
# sink the default (on PipeWire that takes the session manager, which may come a little later).
wait_for_server() {
  local pid=$1 name=$2 log=$3 ready=0
  for _ in $(seq 100); do
    if pactl info > /dev/null 2>&1; then ready=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ $ready -eq 1 ] || fail_setup "$name did not start: $(tail -n3 "$log")"
  for _ in $(seq 50); do
    pactl set-default-sink e2e > /dev/null 2>&1 && return
    sleep 0.1
  done
  fail_setup "no null sink on $name: $(pactl set-default-sink e2e 2>&1)"
}

# Stops a process that this script started and takes it off the list.
stop_started() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null
  wait_gone "$pid"
  grep -vx "$pid" "$pidfile" > "$pidfile.new"; mv "$pidfile.new" "$pidfile"
}

# --- sanitizer settings for the demo -----------------------------------------------------------
# The project's leak suppressions plus the few bytes that the sound server's client library
# itself keeps at exit, and one report from inside the X keyboard library (see the files).
cat "$repo/sanitizers/lsan.supp" "$here/lsan-sound-server.supp" > "$work/lsan.supp"
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:suppressions=$here/asan-x11.supp
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$work/lsan.supp:print_suppressions=0

# --- the runs ----------------------------------------------------------------------------------
# Each run of the driver ends with its own count; the lines pass through, that count renamed
# after the server, and is added to the whole run's.
passed=0
failed=0
drive() {
  local server=$1 counts=$work/counts-$1 line status
  shift
  rm -f "$counts"
  "$py" "$here/drive.py" "$@" | while IFS= read -r line; do
    if [[ $line =~ ^e2e:\ ([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
      echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]}" > "$counts"
      echo "e2e on $server: ${line#e2e: }"
    else
      printf '%s\n' "$line"
    fi
  done
  status=${PIPESTATUS[0]}
  local p=0 f=1
  [ -s "$counts" ] && read -r p f < "$counts"
  # A driver that broke before it could report, or whose exit status disagrees with its count.
  if [ "$status" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi
  passed=$((passed + p))
  failed=$((failed + f))
}

if [ "$mode" != pipewire ]; then
  bash "$here/sound_server.sh" > "$work/pulseaudio.log" 2>&1 &
  pulse_pid=$!
  # The driver kills it to test the loss of the server: bash need not tell of that.
  disown "$pulse_pid"
  echo $pulse_pid >> "$pidfile"
  wait_for_server "$pulse_pid" PulseAudio "$work/pulseaudio.log"
  drive PulseAudio --mode "$mode" --demo "$demo" --ui "$ui" --work "$work" \
    --artifacts "$artifacts" --pidfile "$pidfile" --sdl-client "$sdl_client" \
    --pulse-client "$pulse_client" --sound-server "$here/sound_server.sh" --sound-server-pid "$pulse_pid"
  stop_started "$pulse_pid"
fi

if [ "$mode" != short ]; then
  # Private to this run as well (see pipewire_server.sh), started once PulseAudio has gone.
  export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pulse/native
  bash "$here/pipewire_server.sh" configure || fail_setup "cannot configure PipeWire"
  pw_pids=()
  for process in pipewire wireplumber pipewire-pulse; do
    bash "$here/pipewire_server.sh" "$process" > "$work/$process.log" 2>&1 &
    pw_pids+=($!)
    echo $! >> "$pidfile"
    if [ "$process" = pipewire ]; then
      for _ in $(seq 100); do
        [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break
        kill -0 "$!" 2>/dev/null || break
        sleep 0.05
      done
      [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] || fail_setup "PipeWire did not start: $(tail -n3 "$work/pipewire.log")"
    fi
  done
  wait_for_server "${pw_pids[2]}" "PipeWire's PulseAudio service" "$work/pipewire-pulse.log"
  for pid in "${pw_pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || fail_setup "a PipeWire process has ended: $(tail -n3 "$work"/{pipewire,wireplumber}.log)"
  done
  mkdir -p "$work/pipewire" "$artifacts/pipewire"
  drive PipeWire --mode pipewire --demo "$demo" --ui "$ui" --work "$work/pipewire" \
    --artifacts "$artifacts/pipewire" --pidfile "$pidfile" --pulse-client "$pulse_client" \
    --pipewire-pids "$(IFS=,; echo "${pw_pids[*]}")"
fi

echo "e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
status=$?
exit $status
