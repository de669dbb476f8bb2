"""How the demo ends: its window's close box, and each of SIGINT, SIGTERM and SIGHUP, end it at
once with exit code 0 and without a sanitizer report, also after clicks that found no sound
server. Steps of drive.py's lists."""
from __future__ import annotations

import os
import signal
import time

import analysis as an
import server_loss
from harness import HANG, SOUND, Harness, Looks


def close(run: Harness, while_playing: bool = False) -> None:
    """Closing the window ends the demo, cleanly."""
    r = run.report
    run.alive()
    run.screen.close(run.window)
    t = time.monotonic()
    code = run.wait_demo_end(HANG * (3 if run.args.mode == "short" else 1))
    if code is None:
        r.check("closing the window ends the demo", False, f"still running {HANG:.0f} s after WM_DELETE_WINDOW")
        return
    r.check("closing the window ends the demo with exit code 0" + (" while copies play" if while_playing else ""),
            code == 0, f"exit code {code} after {time.monotonic() - t:.1f} s")
    found = run.sanitizer_report()
    r.check("no sanitizer report", found is None, found or "none")


def signals(run: Harness, looks: Looks) -> None:
    """Each of SIGINT, SIGTERM and SIGHUP, sent while the loop and the stream play, closes
    the window as its close box does: a clean end with exit code 0."""
    r = run.report
    limit = 2.0
    for name in ("SIGINT", "SIGTERM", "SIGHUP"):
        run.start_with_sound_object(looks)
        t = run.click("bPlayLooping")
        run.click("bPlayStream")
        run.rec.wait_until(t + 1.0)
        heard = run.sound(t, t + 1.0)
        sent = time.monotonic()
        os.kill(run.demo.pid, getattr(signal, name))
        code = run.wait_demo_end(limit)
        took = time.monotonic() - sent
        if code is None:
            r.check(f"{name} ends the demo while sound plays", False, f"still running {limit:.0f} s after the signal")
            continue
        r.check(f"{name} ends the demo while sound plays, with exit code 0 within {limit:.0f} s",
                code == 0 and an.peak(heard) > SOUND,
                f"exit code {code} after {took:.2f} s; peak {an.peak(heard):.0f} before the signal")
        found = run.sanitizer_report()
        r.check(f"no sanitizer report after {name}", found is None, found or "none")


def close_after_clicks_without_server(run: Harness, looks: Looks) -> None:
    """The sound server goes away while the demo runs, and the clicks after it find no output to
    open (the native one has no server, and SDL2 is tried in its place): closing the window still
    ends the demo with exit code 0 and nothing that a sanitizer reports. The last step of a run:
    no server is left."""
    r = run.report
    run.start_with_sound_object(looks)
    t = run.click("bPlayStatic")
    run.rec.wait_until(t + 0.3)
    run.stop_recording()
    try:
        server_loss.kill_server(run)
    except RuntimeError as e:
        r.check("the sound server ends for the clicks without it", False, str(e))
        return
    time.sleep(0.5)
    for name in ("bPlayStatic", "bPlayLooping", "bPlayMultiFromList", "bPlayStatic"):
        run.click(name)
        time.sleep(0.3)
    run.alive()
    run.screen.close(run.window)
    t = time.monotonic()
    code = run.wait_demo_end(HANG * (3 if run.args.mode == "short" else 1))
    r.check("after clicks with no sound server, closing the window ends the demo with exit code 0",
            code == 0, "still running" if code is None else f"exit code {code} after {time.monotonic() - t:.1f} s")
    found = run.sanitizer_report()
    r.check("no sanitizer report after clicks with no sound server", found is None, found or "none")
