"""Drives the demo through its scenarios while the sound server's output is recorded, then
checks what was heard and shown. Started by run.sh inside a private display and sound server.

The steps are the checks (checks.py, notifications.py, endings.py) and the figures (figures.py,
and pipewire_run.py's on PipeWire), run on a Harness (harness.py) in the order of the lists
below; what a later step uses, an earlier one returns, and the list passes it on."""
from __future__ import annotations

import argparse
import signal
import subprocess
import sys
import time

import checks
import endings
import figures
import notifications
import pipewire_run as pw
import server_loss
from harness import Abort, Harness, Report
from recorder import RecordingStalled


def full_run(run: Harness) -> None:
    created = checks.create(run)
    looks = created.looks
    idle = figures.idle_cost(run, created)
    clicks = checks.static_sound(run, created, 20)
    checks.looping(run)
    streaming = checks.streaming(run, looks)
    checks.multiple(run, clicks.template, 5)
    figures.paplay_cpu(run, streaming)
    # The rounds of costs with the recorder on the sink's monitor, as for every check here, then
    # as many with none: a recording at a short latency makes the sink render, and ask every
    # player for data, more often, which is what a player costs at its most and at its least.
    figures.side_by_side(run, looks, idle)
    run.stop_recording()
    try:
        figures.side_by_side(run, looks)
        figures.idle_without_recorder(run)
        notifications.late_sink(run, looks)
    finally:
        run.start_recording("monitor-after-costs.raw")
    figures.sdl_client_trigger_to_sound(run)
    checks.first_sound_after_idle(run)
    checks.box_keeps_stream(run, looks)
    checks.sound_server_loss(run, looks)
    endings.close(run)
    figures.sdl_output_round(run, looks)
    endings.signals(run, looks)


def short_run(run: Harness) -> None:
    created = checks.create(run)
    checks.clicks_give_sound(run)
    endings.close(run, while_playing=True)
    endings.signals(run, created.looks)
    endings.close_after_clicks_without_server(run, created.looks)


def costs_then_close(run: Harness, output: pw.Output, looks, name: str) -> None:
    """An output's cost rounds on PipeWire with the recorder, then as many without it; then the
    demo is closed and its stderr kept under `name`."""
    pw.cost_rounds(run, output, looks)
    run.stop_recording()
    pw.cost_rounds(run, output, looks)
    endings.close(run)
    pw.keep_stderr(run, name)


def pipewire_run(run: Harness) -> None:
    """The sound checks on PipeWire with the native output, then the figures for each of its
    two outputs in turn (see pipewire_run.py), the second in a new demo."""
    client: list[float] = []
    try:
        created = checks.create(run)
        clicks = checks.static_sound(run, created, pw.TRIGGERS)
        pw.NATIVE.delays = clicks.delays
        checks.looping(run)
        checks.streaming(run, created.looks)
        checks.multiple(run, clicks.template, 5)
        if not run.wait_output_closed(time.monotonic(), pw.NATIVE.thread):
            raise Abort("the demo's output did not close after the checks")
        client = pw.client_trigger_to_sound(run)
        costs_then_close(run, pw.NATIVE, created.looks, "native")

        run.start_recording("monitor-sdl.raw")
        run.start_demo(pw.SDL.environment())
        run.report.figure("PipeWire", f"a new demo, through {pw.SDL.label}")
        created = checks.create(run)
        pw.SDL.delays = checks.static_sound(run, created, pw.TRIGGERS).delays
        if not run.wait_output_closed(time.monotonic(), pw.SDL.thread):
            raise Abort("the demo's output did not close after the clicks")
        costs_then_close(run, pw.SDL, created.looks, "sdl")

        # Last, for it ends the PulseAudio service that the figures above count: the service
        # ends while the stream plays, and comes back.
        run.start_recording("monitor-loss.raw")
        run.start_with_sound_object(created.looks)
        for sig in (signal.SIGTERM, signal.SIGKILL):
            server_loss.stream_ends_with_the_server(run, created.looks, sig, server_loss.start_pipewire_pulse)
        endings.close(run)
    except RuntimeError as e:
        raise Abort(str(e))
    finally:
        if client or pw.NATIVE.delays:
            pw.summary(run, client)


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--mode", choices=("full", "short", "pipewire"), required=True)
    p.add_argument("--demo", required=True)
    p.add_argument("--ui", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--artifacts", required=True)
    p.add_argument("--pidfile", required=True)
    p.add_argument("--sdl-client", help="the minimal SDL2 client (full mode)")
    p.add_argument("--sound-server", help="the script that runs the sound server (full mode)")
    p.add_argument("--sound-server-pid", type=int, help="the sound server's process id")
    p.add_argument("--pulse-client", help="the minimal libpulse client (full and pipewire modes)")
    p.add_argument("--pipewire-pids", type=lambda s: [int(x) for x in s.split(",")],
                   help="pipewire's, wireplumber's and pipewire-pulse's process ids (pipewire mode)")
    # The longest gap or repeat the sound may show: 256 frames (about 11.6 ms), half of the
    # audio device's period of 512 frames at the demo's 22050 Hz.
    p.add_argument("--period", type=int, default=256)
    args = p.parse_args()

    report = Report()
    run = None
    try:
        run = Harness(args, report)
        run.warm_up_sound_server()
        run.start_recording()
        run.start_demo(pw.NATIVE.environment() if args.mode == "pipewire" else None)
        {"full": full_run, "short": short_run, "pipewire": pipewire_run}[args.mode](run)
    except (Abort, RecordingStalled, subprocess.SubprocessError, OSError) as e:
        report.check("run", False, str(e))
    finally:
        if run is not None:
            run.stop_all()
            server_loss.stop_server(run)
    print(f"e2e: {report.passed} passed, {report.failed} failed", flush=True)
    return 0 if report.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
