"""The sound server goes away while the demo plays and a new one comes: every click is answered
at once meanwhile, and each scenario plays again after one click on the new server. Then the
server ends while the stream plays (on SIGTERM, then on SIGKILL): the stream's stop reaches its
handler, and one click plays it again on a new server.

"Answered" is what a person sees: a click on a radio button right after the play button's shows
within ANSWER seconds. The window handles its input in order, so the radio button can change only
once the play button's handler has returned."""
from __future__ import annotations

import os
import signal
import subprocess
import time

import numpy as np

import analysis as an
from harness import Abort

PIPEWIRE_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pipewire_server.sh")
ANSWER = 0.3            # seconds within which a click must be answered
HEARD_WITHIN = 1.0      # seconds after a click within which its sound must start
PLAY_BUTTONS = ("bPlayLooping", "bPlayStream", "bPlayMultiFromList", "bPlayStatic")


def process_gone(pid: int) -> bool:
    """True once the process has ended (reaped, or a zombie that its parent has yet to reap)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def kill_server(run, sig: int = signal.SIGKILL) -> None:
    """Ends the running sound server (the first one, or the one that start_server started)."""
    if run.new_server is not None:
        pid = run.new_server.pid
    elif run.args.sound_server_pid is not None:
        pid = run.args.sound_server_pid
    else:
        pid = run.args.pipewire_pids[2]  # PipeWire's PulseAudio service
    os.kill(pid, sig)
    deadline = time.monotonic() + 5.0
    while not process_gone(pid):
        if time.monotonic() > deadline:
            raise RuntimeError(f"the sound server (pid {pid}) did not end on {signal.Signals(sig).name}")
        time.sleep(0.02)
    if run.new_server is not None:
        run.new_server.wait()
        run.unregister(pid)
        run.new_server = None


def start_anew(run, command: list[str], log_name: str, failure: str) -> None:
    """Starts `command` as the sound server now running, waits until it answers and makes the
    e2e's null sink its default; the driver stops it at its end (stop_server)."""
    log = open(os.path.join(run.args.work, log_name), "ab")
    proc = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)
    log.close()
    run.register(proc.pid)
    run.new_server = proc
    deadline = time.monotonic() + 10.0
    while subprocess.run(["pactl", "info"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"{failure} (see {log_name})")
        time.sleep(0.1)
    subprocess.run(["pactl", "set-default-sink", "e2e"], check=True, stdout=subprocess.DEVNULL)


def start_server(run) -> None:
    """A new PulseAudio server on the same socket, as run.sh starts the first."""
    start_anew(run, ["bash", run.args.sound_server], "pulseaudio-2.log", "the new sound server did not start")


def start_pipewire_pulse(run) -> None:
    """PipeWire's PulseAudio service anew, as run.sh starts it (pipewire and wireplumber run on)."""
    start_anew(run, ["bash", PIPEWIRE_SERVER, "pipewire-pulse"], "pipewire-pulse-2.log",
               "PipeWire's PulseAudio service did not start again")


def stop_server(run) -> None:
    proc = run.new_server
    if proc is None:
        return
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    run.unregister(proc.pid)


def click_answered(run, name: str, probe: str) -> tuple[bool, str]:
    """Clicks `name` and at once the radio button `probe`, which the window handles only after
    the first click's handler has returned; answered once the radio group looks different."""
    before = run.pixels("rSelectSound")
    t = run.click(name)
    run.click(probe)
    changed = None
    while changed is None and time.monotonic() < t + 2.0:
        if float(np.abs(run.pixels("rSelectSound") - before).mean()) > 0:
            changed = time.monotonic() - t
        else:
            time.sleep(0.01)
    ok = changed is not None and changed <= ANSWER
    return ok, (f"a click on {probe} right after it shown "
                + ("never (2 s)" if changed is None else f"{1000 * changed:.0f} ms after the click"))


def plays_again(run, name: str, stop: str | None) -> tuple[bool, str]:
    t = run.click(name)
    at = run.first_sound(t, HEARD_WITHIN)
    if stop is not None:
        run.click(stop)
    return at is not None, "nothing heard within 1 s" if at is None else f"heard {1000 * at / an.RATE:.0f} ms after the click"


def stream_ends_with_the_server(run, looks, sig: int, start=start_server) -> None:
    """The server goes while the stream plays: its stop reaches the handler (bPlayStream is
    enabled again), and once `start` has started a new server one click plays the stream again."""
    r = run.report
    name = signal.Signals(sig).name
    t = run.click("bPlayStream")
    at = run.first_sound(t, HEARD_WITHIN)
    if at is None:
        raise RuntimeError("bPlayStream was not heard before the sound server was ended")
    time.sleep(1.5)
    run.stop_recording()
    kill_server(run, sig)
    ended = time.monotonic()
    try:
        back = run.wait_enabled("bPlayStream", looks, "", timeout=2.0) - ended
        ok, detail = True, f"bPlayStream enabled again {1000 * back:.0f} ms after the server ended"
    except Abort:
        ok, detail = False, "bPlayStream still disabled 2 s after the server ended"
    r.check(f"the stream's stop is handled when the sound server ends on {name} while it plays", ok, detail)
    run.screenshot(f"stream-server-{name}")
    start(run)
    run.warm_up_sound_server()
    run.start_recording(f"monitor-stream-{name}.raw")
    ok, detail = plays_again(run, "bPlayStream", "bStopStream")
    r.check(f"bPlayStream plays again after one click on a new sound server ({name})", ok, detail)
    time.sleep(0.5)


def check(run, looks) -> None:
    """Raises RuntimeError when a step cannot be carried out (the checks after it cannot run)."""
    r = run.report
    # The probes below alternate from Jump selected.
    run.click("rSelectSoundJump")
    # Mid-play: the jump sounds while the server goes.
    t = run.click("bPlayStatic")
    time.sleep(max(0.0, t + 0.05 - time.monotonic()))
    kill_server(run)
    run.stop_recording()
    time.sleep(0.3)
    for i, name in enumerate(PLAY_BUTTONS):
        ok, detail = click_answered(run, name, ("rSelectSoundWalk", "rSelectSoundJump")[i % 2])
        r.check(f"{name} answered within {1000 * ANSWER:.0f} ms while the sound server is gone", ok, detail)
        run.screenshot(f"no-server-{name}")
    # The stream may have started and ended meanwhile: its button comes back with its stop.
    run.click("bStopLooping")
    run.click("bStopStream")
    time.sleep(0.5)

    start_server(run)
    run.warm_up_sound_server()
    run.start_recording("monitor-2.raw")
    for name, stop in (("bPlayStatic", None), ("bPlayLooping", "bStopLooping"), ("bPlayStream", "bStopStream"),
                       ("bPlayMultiFromList", None)):
        ok, detail = plays_again(run, name, stop)
        r.check(f"{name} plays again after one click on a new sound server", ok, detail)
        time.sleep(0.5)
    run.screenshot("new-server")
    for sig in (signal.SIGTERM, signal.SIGKILL):
        stream_ends_with_the_server(run, looks, sig)
