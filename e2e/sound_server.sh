#!/usr/bin/env bash
# This run's private sound server, in the foreground: PulseAudio, headless, with the null sink
# "e2e" clocked like the demo's primary format. Clients may not load modules or start a server
# of their own. run.sh starts it at the beginning and drive.py starts a new one after it has
# killed the first; each waits for it to answer (pactl info) and makes the sink the default.
#
# Needs XDG_RUNTIME_DIR from run.sh: the socket is $XDG_RUNTIME_DIR/pulse.sock.
set -u
exec env -u DISPLAY pulseaudio -n --daemonize=no --use-pid-file=no --exit-idle-time=-1 \
  --disallow-module-loading --log-target=stderr --log-level=warning \
  --load="module-native-protocol-unix socket=$XDG_RUNTIME_DIR/pulse.sock" \
  --load="module-null-sink sink_name=e2e rate=22050 channels=2"
