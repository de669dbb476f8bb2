"""The notifications that the demo's mixer signals (its trace, see Harness.traced) against the
moments their positions were heard in the recording: the checks of their order, and the figures
of their timing, which is a goal rather than a check."""
from __future__ import annotations

import os
import time
import wave

import numpy as np

import analysis as an
import costs
from harness import NOTIFY_WITHIN, SOUND, Abort, Harness, Looks


def heard_at(run: Harness, origin: int, al: an.Alignment, skipped: int = 0):
    """heard_at(frame): when the sink played frame `frame` of a sound that began at
    recording frame `origin`, followed through the recording by `al` from `skipped` frames
    into it, with the local shift of the nearest block that matched closely (before the
    alignment's start, the first one's; past its end, the last one's)."""
    ks = np.flatnonzero(al.checked & (al.correlations >= 0.97))
    if len(ks) == 0:
        raise Abort("no block of the recording to time the notifications by")
    shifts = al.shifts[ks]

    def at(frame: int) -> float:
        block = (frame - skipped) // al.block
        i = int(np.clip(np.searchsorted(ks, block), 1, len(ks) - 1)) if len(ks) > 1 else 0
        if len(ks) > 1 and abs(ks[i - 1] - block) <= abs(ks[i] - block):
            i -= 1
        return run.rec.time_of(origin + frame + int(shifts[i]))

    return at


def timing_figure(run: Harness, name: str, ok: bool, detail: str) -> None:
    """When a notification came against when its sound was heard: a timing goal, so a
    figure that says whether the goal was met, never a failed check (how soon the machine
    lets the demo's threads run is not the demo's to decide). On PipeWire every
    notification reads 10-15 ms early alike, which points at the recording's clock there
    (its monitor hands chunks over on its own graph's schedule)."""
    where = " (PipeWire's recording clock)" if run.args.mode == "pipewire" else ""
    run.report.figure(f"{name}{where}", f"{'met' if ok else 'NOT MET'}: {detail}")


def buffer_checks(run: Harness, label: str, timed: list[an.Timed], offsets: list[int], buffer_bytes: int,
                        also: list[tuple[str, float]] = (), stopped_at: float | None = None) -> None:
    """The figure and the checks for one buffer's notifications: signalled once each in
    cursor order, none later than NOTIFY_WITHIN after its offset was heard and none earlier
    than that before it. `also` adds lags of stop entries, each with what it is timed by.
    A Stop (clicked at `stopped_at`) sets the positions that the queue still plays up to its
    point, a few milliseconds after the click, before its stop event and before it returns:
    those may come early; they are shown apart."""
    r = run.report
    lags = [t.lag for t in timed] + [lag for _, lag in also]
    r.figure(f"notification signalled minus its offset heard, {label}", an.lag_summary(lags)
             + "".join(f"; {what} {1000 * lag:+.1f} ms" for what, lag in also))
    missed, again = an.order_faults(timed, offsets, buffer_bytes)
    span = (f"from {timed[0].position} to {timed[-1].position} bytes into the play"
            if timed else "no notification in the trace")
    r.check(f"{label}: each notification signalled once, in cursor order", bool(timed) and missed == again == 0,
            f"{len(timed)} notifications {span}; {missed} passed unsignalled, {again} again or out of order")
    ms = NOTIFY_WITHIN * 1000
    late = [x for x in lags if x > NOTIFY_WITHIN]
    at_stop = [t.lag for t in timed if stopped_at is not None and t.t >= stopped_at]
    if at_stop:
        r.figure(f"{label}: positions set by the Stop, signalled minus heard",
                 ", ".join(f"{1000 * x:+.1f} ms" for x in at_stop))
    early = [t.lag for t in timed if t.lag < -NOTIFY_WITHIN and (stopped_at is None or t.t < stopped_at)]
    early += [lag for _, lag in also if lag < -NOTIFY_WITHIN]
    timing_figure(run, f"{label}: every notification signalled within {ms:.0f} ms after its offset was heard",
                  bool(timed) and not late, f"{len(late)} of {len(lags)} later"
                  + (f" (latest {1000 * max(late):+.1f} ms)" if late else ""))
    timing_figure(run, f"{label}: none signalled more than {ms:.0f} ms before its offset was heard",
                  bool(timed) and not early, f"{len(early)} of {len(lags)} earlier"
                  + (f" (earliest {1000 * min(early):+.1f} ms)" if early else ""))


def copies_stop_timing(run: Harness, seg_start: int, offsets: list[int], t_from: float, t_to: float) -> None:
    """Each copy signals its stop entry when it has played to its end: against the moment
    its last frame was heard. The copies were found where the template (the jump from its
    first sound on) matches; the file's own quiet start lies before that."""
    jump, jump_rate = run.wave("jump.wav")
    size = len(jump) * run.block_align("jump.wav")
    at_rate = an.to_rate(jump, jump_rate)
    lead_in = an.first_above(at_rate, SOUND) or 0
    ends = [run.rec.time_of(seg_start + o - lead_in + len(at_rate)) for o in offsets]
    stops = [s.t for s in run.traced(t_from, t_to) if s.offset is None and s.buffer_bytes == size]
    lags = [t - end for t, end in zip(sorted(stops), ends)]
    run.report.figure("stop signalled minus the copy's end heard, bPlayMultiFromList", an.lag_summary(lags))
    ms = NOTIFY_WITHIN * 1000
    timing_figure(run, f"each copy's stop signalled within {ms:.0f} ms of its end being heard",
                  len(stops) == len(ends) and all(abs(x) <= NOTIFY_WITHIN for x in lags),
                  f"{len(stops)} stops traced for {len(ends)} copies; "
                  + (f"{sum(abs(x) > NOTIFY_WITHIN for x in lags)} of them further off" if lags else "none timed"))


def late_sink(run: Harness, looks: Looks) -> None:
    """With no recorder, a player with a long latency (paplay's) already on the sink holds
    the sink there, and the sink begins a new stream only once it has played out what it
    mixed ahead for that player: over a second after the click. The stream's notifications
    follow what is heard all the same: none before a second of the stream can have been
    heard, then one per half of its 2000 ms buffer. Judged from the trace alone, since a
    recorder at a short latency would take the sink's latency down."""
    quiet = os.path.join(run.args.work, "quiet.wav")
    with wave.open(quiet, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(an.RATE)
        w.writeframes(bytes(4 * an.RATE * 10))
    with costs.Peer(["paplay", quiet], run.register, run.unregister) as peer:
        # Right after paplay's start, while the sink's latency is at its longest.
        time.sleep(0.1)
        t_play = run.click("bPlayStream")
        time.sleep(5.0)
        try:
            peer.check_alive()
        except RuntimeError as e:
            raise Abort(str(e))
        t_stop = run.click("bStopStream")
    run.wait_enabled("bPlayStream", looks, "bPlayStream was not enabled again after bStopStream")
    half = run.block_align("chainsw.wav") * an.RATE  # bytes of 1000 ms
    times = [s.t for s in run.traced(t_play, t_stop) if s.offset is not None and s.buffer_bytes == 2 * half]
    gaps = [b - a for a, b in zip(times, times[1:])]
    run.report.check("a stream that the sink begins late signals its notifications as it is heard",
                     len(times) >= 2 and times[0] - t_play >= 1.0 - NOTIFY_WITHIN
                     and all(abs(g - 1.0) <= NOTIFY_WITHIN for g in gaps),
                     f"{len(times)} notifications, the first {times[0] - t_play:.2f} s after the click "
                     "(want 1 s at least), then " + ", ".join(f"{g:.3f}" for g in gaps)
                     + " s apart (want 1.000 within 5 ms)" if times else "no notification traced")
    if not run.wait_output_closed(time.monotonic()):
        raise Abort("the demo's output did not close after the stream on a late sink")
