#!/usr/bin/env bash
# This run's second sound server: PipeWire with its session manager and its PulseAudio service,
# headless and private to the run, as a new user on a desktop without a sound card would get
# them, with two changes: the graph runs at 22050 Hz, and it has the null sink "e2e".
#
#   pipewire_server.sh configure        writes the configuration below $XDG_CONFIG_HOME
#   pipewire_server.sh PROCESS          runs pipewire, wireplumber or pipewire-pulse in the
#                                       foreground (run.sh starts the three, in that order)
#
# The graph's clock is the demo's primary rate, 22050 Hz, and it may not switch to another: at
# the default 48 kHz the graph resamples every stream, and the recording comes out shifted by a
# constant fraction of a sample, different in each session, so that the sound checks' whole-
# sample comparisons would fail on sound that is right. At 22050 Hz nothing resamples and the
# recording is sample-exact, as on PulseAudio.
#
# Needs XDG_RUNTIME_DIR and XDG_CONFIG_HOME from run.sh: PipeWire's socket is
# $XDG_RUNTIME_DIR/pipewire-0, the PulseAudio service's $XDG_RUNTIME_DIR/pulse/native. Nothing
# reaches a bus: none is started, the session bus's address (set by run.sh) and the system bus's
# lead nowhere, and the processes are told not to use D-Bus. Without a bus, real-time priority
# comes from the kernel where it is allowed (as root) and is otherwise left out. Device monitors
# (sound cards, cameras, Bluetooth) are off, and so is the sandboxed applications' portal,
# which needs the session bus: the null sink is the only device.
set -u

: "${XDG_RUNTIME_DIR:?}" "${XDG_CONFIG_HOME:?}"
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/no-system-bus
unset DISPLAY WAYLAND_DISPLAY PULSE_SERVER PIPEWIRE_REMOTE

configure() {
  local pw=$XDG_CONFIG_HOME/pipewire wp=$XDG_CONFIG_HOME/wireplumber
  mkdir -p "$pw/pipewire.conf.d" "$pw/pipewire-pulse.conf.d" "$pw/client.conf.d" \
    "$wp/main.lua.d" "$wp/bluetooth.lua.d"
  cat > "$pw/pipewire.conf.d/50-e2e.conf" <<'EOF'
context.properties = {
    support.dbus                = false
    default.clock.rate          = 22050
    default.clock.allowed-rates = [ 22050 ]
}
context.objects = [
    {   factory = adapter
        args = {
            factory.name     = support.null-audio-sink
            node.name        = "e2e"
            node.description = "e2e null sink"
            media.class      = Audio/Sink
            audio.rate       = 22050
            audio.channels   = 2
            audio.position   = [ FL FR ]
            object.linger    = true
        }
    }
]
EOF
  cat > "$pw/pipewire-pulse.conf.d/50-e2e.conf" <<'EOF'
context.properties = {
    support.dbus = false
}
EOF
  cat > "$pw/client.conf.d/50-e2e.conf" <<'EOF'
context.properties = {
    support.dbus = false
}
EOF
  cat > "$wp/main.lua.d/90-e2e.lua" <<'EOF'
alsa_monitor.enabled = false
-- The sandboxed applications' access portal lives on the session bus.
default_access.properties["enable-flatpak-portal"] = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
EOF
  cat > "$wp/bluetooth.lua.d/90-e2e.lua" <<'EOF'
bluez_monitor.enabled = false
EOF
}

case "${1:-}" in
  configure) configure ;;
  pipewire | wireplumber | pipewire-pulse) exec "$1" ;;
  *) echo "usage: $0 configure|pipewire|wireplumber|pipewire-pulse" >&2; exit 2 ;;
esac
