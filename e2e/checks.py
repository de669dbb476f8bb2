"""The checks of what is heard and shown as the demo is clicked through its scenarios. Each is a
step of drive.py's lists; what a later step uses, a step returns."""
from __future__ import annotations

import os
import statistics
import time
from dataclasses import dataclass

import numpy as np

import analysis as an
import costs
import listbox
import notifications
import server_loss
from harness import OPEN_REWIND, SILENCE, SOUND, Abort, Created, Harness, Looks
from xwin import click, drag

LOOKED_AT = ("bPlayStream", "bPlayStatic")  # the buttons whose looks create() takes


@dataclass
class Clicks:
    """What static_sound heard: each click's delay to its first sound, and the last jump as
    recorded (the template for the copies), or none of them when a click was not heard."""
    delays: list[float]
    template: np.ndarray | None


def create(run: Harness) -> Created:
    """Clicks bCreateSoundObject in a demo just started: silent before; the play buttons'
    looks before and after, and when it was clicked, are handed on."""
    r = run.report
    disabled = {n: run.pixels(n, inset=5) for n in LOOKED_AT}
    run.screenshot("start")
    # A stretch of recording with the window up and nothing pressed yet.
    run.rec.wait_until(time.monotonic() + 1.0)
    t = run.click("bCreateSoundObject")
    quiet = run.sound(run.started, t)
    r.check("silent before bCreateSoundObject", an.peak(quiet) <= SILENCE,
            f"peak {an.peak(quiet):.0f} over {len(quiet) / an.RATE:.1f} s")
    # Sound ready once the play buttons are drawn differently from their start-up look.
    run.wait_controls_enabled(disabled)
    looks = Looks(disabled, {n: run.pixels(n, inset=5) for n in LOOKED_AT})
    # Lead-in: the new sound stream settles on the server before anything is measured.
    run.rec.wait_until(time.monotonic() + 1.0)
    run.screenshot("created")
    return Created(t, looks)


def static_sound(run: Harness, created: Created, clicks: int) -> Clicks:
    """Clicks bPlayStatic `clicks` times, each heard after the one before, with the figures of
    how soon; silent from bCreateSoundObject on until the first."""
    r = run.report
    jump, jump_rate = run.wave("jump.wav")
    jump_len = int(len(jump) * an.RATE / jump_rate)
    spacing = jump_len / an.RATE + 0.25
    delays, onsets, reopened = [], [], []
    for i in range(clicks):
        # The waits before are paced by the sink's clock: spread the clicks over 10 ms of it.
        time.sleep((i % 10) / 1000)
        # The first click opens the output after the idle stretch; the rest find it open
        # (it closes only after a second of silence).
        reopened.append(not run.output_threads())
        t = run.click("bPlayStatic")
        if i == 0:
            # Up to shortly before the click: the output may open on it (see OPEN_REWIND).
            quiet = run.sound(created.at, t - OPEN_REWIND)
            r.check("silent after bCreateSoundObject until bPlayStatic", an.peak(quiet) <= SILENCE,
                    f"peak {an.peak(quiet):.0f}")
        at = run.first_sound(t, spacing)
        if at is None:
            r.check("bPlayStatic gives the jump sound", False, f"nothing heard after click {i + 1}")
            return Clicks([], None)
        onsets.append(run.rec.frame_at(t) + at)
        delays.append(at / an.RATE)
    first = run.rec.mono(onsets[0] - 64, onsets[0] + jump_len + 2048)
    window = an.RATE // 200  # 5 ms
    corr = an.envelope_correlation(first, an.to_rate(jump, jump_rate), window, max_shift=20)
    r.check("bPlayStatic gives the jump sound", corr >= 0.9,
            f"envelope correlation with jump.wav {corr:.3f} (need 0.9); {clicks} clicks heard")
    # The last click played undisturbed to its end: the recorded jump, as the mixer renders
    # it, is the template for the copies later on.
    template = run.rec.mono(onsets[-1], onsets[-1] + jump_len + 64)
    open_ = [d for d, opened in zip(delays, reopened) if not opened]
    after_idle = [d for d, opened in zip(delays, reopened) if opened]
    if len(open_) >= 2:
        r.figure("click-to-sound with the output open p50",
                 f"{1000 * statistics.median(open_):.1f} ms over {len(open_)} clicks "
                 f"(min {1000 * min(open_):.1f}, max {1000 * max(open_):.1f})")
        r.figure("click-to-sound with the output open p90",
                 f"{1000 * statistics.quantiles(open_, n=10)[-1]:.1f} ms "
                 f"(targets: p50 <= 10 ms, p90 <= 20 ms)")
    if after_idle:
        r.figure("click-to-sound of the clicks that opened the output",
                 ", ".join(f"{1000 * d:.1f} ms" for d in after_idle))
    return Clicks(delays, template)


def looping(run: Harness) -> None:
    """bPlayLooping repeats walk.wav, with its notifications, until bStopLooping; LoopBar moves."""
    r = run.report
    walk, walk_rate = run.wave("walk.wav")
    period = len(walk)
    bar_before = run.pixels("LoopBar")
    t_play = run.click("bPlayLooping")
    run.rec.wait_until(t_play + 3.3 * period / walk_rate)
    bar_during = run.pixels("LoopBar")
    run.screenshot("looping")
    t_stop = run.click("bStopLooping")
    run.rec.wait_until(t_stop + 1.0)
    start = run.rec.frame_at(t_play)
    seg = run.rec.mono(start, run.rec.frame_at(t_stop + 1.0))
    onset = an.first_above(seg, SOUND)
    if onset is None:
        r.check("bPlayLooping repeats walk.wav", False, "nothing heard")
        return
    tiled = np.tile(walk, 6)
    played_until = run.rec.frame_at(t_stop) - start
    lead = max(0, onset - 2048)
    first = an.best_lag(seg[lead : lead + 2 * period], walk[:4096]) + lead
    ref = tiled[: played_until - first - 2048]  # up to shortly before the stop click
    al = an.align(seg, ref, first, search=1024)
    passes = len(ref) / period
    in_order, detail = al.judge(seg, ref, run.args.period)
    r.check("bPlayLooping repeats walk.wav at its period", in_order and passes >= 2,
            f"{passes:.2f} passes heard; {detail}")
    # Its 50 notifications, spread over the buffer as the demo sets them; it plays from 0.
    # The alignment may have begun at a later pass (every pass looks alike): the first pass
    # begins where the file's own first sound lies before the first sound heard.
    lead_in = an.first_above(walk, SOUND) or 0
    first_pass = first - period * int(round((first - (onset - lead_in)) / period))
    align = run.block_align("walk.wav")
    size = period * align
    timed = an.time_notifications(run.traced(t_play - 0.1, t_stop + 0.5), size, align,
                                  notifications.heard_at(run, start + first_pass, al, first - first_pass))
    # The click's time is taken when xdotool returns, by which the demo may have stopped.
    notifications.buffer_checks(run, "the loop", timed, [i * size // 50 for i in range(50)], size,
                                stopped_at=t_stop - 0.02)
    tail = seg[run.rec.frame_at(t_stop + 0.3) - start :]
    r.check("bStopLooping silences the loop", an.peak(tail) <= SILENCE,
            f"peak {an.peak(tail):.0f} from 300 ms after the click")
    moved = float(np.abs(bar_during - bar_before).mean())
    r.check("LoopBar moves during the loop", moved > 0.5, f"mean pixel change {moved:.2f}")


def thumb_center(run: Harness, before: np.ndarray, after: np.ndarray, upper: bool) -> int:
    """Screen y of the volume bar's thumb after a move, from the rows that changed."""
    rows = np.flatnonzero(np.abs(after - before).sum(axis=(1, 2)) > 0)
    r = run.rect("VolumeBar")
    half = rows[rows < r.h // 2] if upper else rows[rows >= r.h // 2]
    if len(half) == 0:
        raise Abort("the volume bar's thumb did not move")
    return r.y + int(half.mean())


def streaming(run: Harness, looks: Looks) -> costs.Cost:
    """bPlayStream plays chainsw.wav in order to its end, with its notifications, while
    VolumeBar is dragged to its top and its bottom. Hands on what the demo cost meanwhile,
    from the click to the button's enabled look."""
    r = run.report
    chainsw, rate = run.wave("chainsw.wav")
    if rate != an.RATE:
        raise Abort(f"chainsw.wav has {rate} Hz, the checks expect {an.RATE}")
    bar = run.rect("VolumeBar")
    x = bar.x + bar.w // 2
    cpu0 = costs.thread_stats(run.demo.pid)
    t_play = run.click("bPlayStream")
    run.rec.wait_until(t_play + 2.5)
    look = run.button_looks("bPlayStream", looks)
    r.check("bPlayStream disabled while streaming", look == "disabled", f"looks {look}")
    run.screenshot("streaming")
    # The thumb stands in the middle (1000 of 0 to 2000): drag it to the top, later to the bottom.
    before = run.pixels("VolumeBar")
    top_from, top_to = drag(x, bar.y + bar.h // 2, bar.y - 40)
    run.rec.wait_until(top_to + 3.0)
    at_top = run.pixels("VolumeBar")
    y = thumb_center(run, before, at_top, upper=True)
    bottom_from, bottom_to = drag(x, y, bar.y + bar.h + 40)
    run.screenshot("volume-bottom")
    end_by = t_play + len(chainsw) / rate + 6.0
    t_idle = run.wait_enabled("bPlayStream", looks, "bPlayStream was not enabled again after the stream's end",
                              timeout=end_by - time.monotonic())
    cost = costs.between(cpu0, costs.thread_stats(run.demo.pid), t_idle - t_play)
    r.check("bPlayStream enabled again after the stream", True, f"{t_idle - t_play:.1f} s after the click")
    run.screenshot("stream-done")
    run.rec.wait_until(t_idle + 1.0)

    # From shortly before the click: a stream whose output opens on the click can start a few
    # milliseconds before the click's time (see OPEN_REWIND).
    lead = int(OPEN_REWIND * an.RATE)
    start = run.rec.frame_at(t_play) - lead
    seg = run.rec.mono(start, run.rec.frame_at(t_idle + 1.0))
    onset = an.first_above(seg, SOUND)
    if onset is None:
        r.check("bPlayStream plays chainsw.wav", False, "nothing heard")
        return cost
    first = an.find_start(seg, chainsw)
    al = an.align(seg, chainsw, first)
    before_first = seg[:first]
    r.check("nothing of the stream before its first sample", an.peak(before_first) <= SILENCE,
            f"peak {an.peak(before_first):.0f} before it")
    # While the bar is dragged the level changes inside a block, which lowers its
    # correlation; a gap or repeat still shows there as a shift.
    def block_times(k: int) -> tuple[float, float]:
        return (run.rec.time_of(start + first + k * al.block), run.rec.time_of(start + first + (k + 1) * al.block))

    moving = [(top_from - 0.1, top_to + 0.3), (bottom_from - 0.1, bottom_to + 0.3)]
    loose = np.array([any(a < e and s < b for a, b in moving) for s, e in map(block_times, range(len(al.checked)))])
    in_order, detail = al.judge(seg, chainsw, run.args.period, loose)
    r.check("bPlayStream plays chainsw.wav in order to its end", in_order,
            f"{detail}; "
            f"click to first sample {1000 * (first - lead) / an.RATE:.0f} ms")
    end = first + len(chainsw) + int(al.shifts[al.checked][-1]) if al.checked.any() else first + len(chainsw)
    tail = seg[end + 64 :]
    r.check("silence after the stream's end", an.peak(tail) <= SILENCE and len(tail) > an.RATE // 2,
            f"peak {an.peak(tail):.0f} over {len(tail) / an.RATE:.1f} s")

    # Levels: blocks well inside each resting position of the bar.
    def gain_between(t_a: float, t_b: float) -> float:
        a, b = run.rec.frame_at(t_a) - start - first, run.rec.frame_at(t_b) - start - first
        ks = [k for k in range(len(al.gains)) if al.checked[k] and a <= k * al.block and (k + 1) * al.block <= b]
        return float(np.median(al.gains[ks])) if ks else 0.0

    g_start = gain_between(t_play + 0.3, top_from)
    g_top = gain_between(top_to + 0.3, bottom_from)
    g_bottom = gain_between(bottom_to + 0.3, run.rec.time_of(start + end))
    drop = an.db(g_bottom) - an.db(g_top)
    r.check("VolumeBar at its bottom is 20 dB below its top", abs(drop + 20.0) <= 1.0,
            f"{drop:+.2f} dB (top {an.db(g_top):+.2f} dB, bottom {an.db(g_bottom):+.2f} dB, "
            f"at start-up {an.db(g_start):+.2f} dB against the file)")

    # The stream's notifications: the buffer plays chainsw.wav from its start, in order (as
    # checked above), so its n'th byte since the click is the file's n'th byte. The demo
    # sets them at the last byte of each half, and a stop entry; the stream's buffer is
    # the one whose lines these are.
    signals = run.traced(t_play - 0.1, t_idle + 1.0)
    sizes = [s.buffer_bytes for s in signals if s.offset is not None]
    size = max(set(sizes), key=sizes.count) if sizes else 0
    align = run.block_align("chainsw.wav")
    heard_at = notifications.heard_at(run, start + first, al)
    timed = an.time_notifications(signals, size, align, heard_at) if size else []
    # It stops itself from the refill that a half's notification starts, playing silence by
    # then: the stop is timed by the moment that half was heard.
    also = []
    for stop in (s for s in signals if s.offset is None and s.buffer_bytes == size):
        before = [t for t in timed if t.t <= stop.t]
        if before:
            also.append(("stop after the half that ended it", stop.t - (before[-1].t - before[-1].lag)))
    notifications.buffer_checks(run, "the stream", timed, [size // 2 - 1, size - 1], size, also)
    return cost


def multiple(run: Harness, template: np.ndarray | None, clicks: int) -> None:
    """`clicks` quick clicks on bPlayMultiFromList give as many copies of the jump (`template`,
    as static_sound recorded it), heard at once; the log shows them freed."""
    if template is None:
        raise Abort("no jump recorded to find the copies by (bPlayStatic was not heard)")
    r = run.report
    run.click("bClearBox")
    run.rec.wait_until(time.monotonic() + 0.3)
    empty_log = run.pixels("ListBox1")
    t_first = run.click("bPlayMultiFromList", repeat=clicks)
    t_last = t_first  # xdotool returns after the last click
    n = len(template)
    run.rec.wait_until(t_last + n / an.RATE + 1.0)
    seg = run.sound(t_first - clicks * 0.1 - 0.2, t_last + n / an.RATE + 1.0)
    copies = an.find_copies(seg, template, clicks)
    left = an.unexplained(seg, template, [c.offset for c in copies])
    offsets = [c.offset for c in copies]
    spread = (offsets[-1] - offsets[0]) / an.RATE
    distinct = all(b - a >= an.RATE // 1000 for a, b in zip(offsets, offsets[1:]))
    single = an.peak(template)
    r.check(f"{clicks} clicks on bPlayMultiFromList give overlapping copies",
            distinct and left <= 0.02 and spread < n / an.RATE,
            f"copies at {[round(1000 * (o - offsets[0]) / an.RATE) for o in offsets]} ms with gains "
            f"{[round(c.gain, 3) for c in copies]}; their clipped sum leaves {100 * left:.2f}% of the energy unexplained; "
            f"peak {an.peak(seg):.0f} against {single:.0f} for one copy")
    notifications.copies_stop_timing(run, run.rec.frame_at(t_first - clicks * 0.1 - 0.2), offsets,
                                     t_first - clicks * 0.1 - 0.2, t_last + n / an.RATE + 1.0)
    run.screenshot("copies-done")
    ok, detail = listbox.ends_with_jumplist_zero(run, empty_log, clicks)
    r.check("the log ends with \"JumpList: 0\"", ok, detail)


def first_sound_after_idle(run: Harness, clicks: int = 5) -> None:
    """Each time the output has closed, a click on bPlayStatic opens it again and is heard
    at once."""
    r = run.report
    delays = []
    name = "after each sound the output closes, and bPlayStatic opens it again with sound"
    for i in range(clicks):
        if not run.wait_output_closed(time.monotonic()):
            r.check(name, False, f"the audio thread still runs 5 s after sound {i}")
            return
        t = run.click("bPlayStatic")
        at = run.first_sound(t, 1.0)
        if at is None:
            r.check(name, False, f"nothing heard after click {i + 1}")
            return
        delays.append(at / an.RATE)
    r.check(name, True, f"{clicks} clicks heard")
    r.figure("click-to-sound after idle (output reopened) p50",
             f"{1000 * statistics.median(delays):.1f} ms over {clicks} clicks "
             f"(min {1000 * min(delays):.1f}, max {1000 * max(delays):.1f})")


def box_keeps_stream(run: Harness, looks: Looks) -> None:
    """The "MaxEventsExceeded" box comes from the worker's rebuild step; while it stands open
    the stream must go on refilling, so it plays chainsw.wav on without a repeat."""
    r = run.report
    chainsw, rate = run.wave("chainsw.wav")
    caption = os.path.basename(run.args.demo)
    t_play = run.click("bPlayStream")
    run.click("bPlayLooping")
    run.rec.wait_until(t_play + 0.5)
    # Quicker than the clicks elsewhere: ten copies (of a 0.5 s sound) must overlap.
    run.alive()
    run.log_event("click bPlayMultiFromList x10", click(*run.rect("bPlayMultiFromList").center(), repeat=10, delay_ms=25))
    run.wait_for(lambda: run.screen.find_window(caption, run.demo.pid) is not None,
                 "no MaxEventsExceeded box after ten copies over the loop and the stream")
    t_box = time.monotonic()
    run.screenshot("max-events-box")
    run.rec.wait_until(t_box + 5.0)
    box = run.screen.find_window(caption, run.demo.pid)
    held = box is not None
    if held:
        run.screen.close(box)
    run.log_event("box closed", time.monotonic())
    end_by = t_play + len(chainsw) / rate + 6.0
    t_idle = run.wait_enabled("bPlayStream", looks, "bPlayStream was not enabled again after the stream's end",
                              timeout=end_by - time.monotonic())
    run.rec.wait_until(t_idle + 0.5)
    lead = int(OPEN_REWIND * an.RATE)  # as in streaming()
    start = run.rec.frame_at(t_play) - lead
    seg = run.rec.mono(start, run.rec.frame_at(t_idle + 0.5))
    first = an.find_start(seg, chainsw)
    # Until the copies have ended and the loop has stopped, other sounds lie over the stream:
    # it is followed from there on.
    block = 1024
    clear_from = max(0, -(-(run.rec.frame_at(t_box + 1.0) - start - first) // block) * block)
    rest = chainsw[clear_from:]
    al = an.align(seg, rest, first + clear_from, block=block)
    in_order, detail = al.judge(seg, rest, run.args.period)
    # A stream held up replays its buffer: the file then matches only later, after the repeats.
    prompt = 0 <= first < an.RATE // 4 + lead
    r.check("the stream plays chainsw.wav on in order while the MaxEventsExceeded box stands open 5 s",
            in_order and held and prompt, ("" if held else "the box had closed by itself; ")
            + f"chainsw.wav matches from {1000 * (first - lead) / an.RATE:.0f} ms after the click (want under 250 ms), "
            f"judged from {clear_from / an.RATE:.1f} s into it (box open at {t_box - t_play:.1f} s): {detail}")


def sound_server_loss(run: Harness, looks: Looks) -> None:
    """See server_loss.py."""
    try:
        server_loss.check(run, looks)
    except RuntimeError as e:
        raise Abort(str(e))


def clicks_give_sound(run: Harness) -> None:
    """A few clicks in a row, each starting a sound: for the short run, which closes the window
    while they play."""
    t = run.click("bPlayStatic")
    run.rec.wait_until(t + 0.3)
    run.click("bPlayLooping")
    run.click("bPlayStream")
    run.click("bPlayMultiFromList", repeat=3)
    t_copies = time.monotonic()
    heard = run.sound(t, t_copies)
    run.report.check("the clicks give sound", an.peak(heard) > SOUND, f"peak {an.peak(heard):.0f}")
