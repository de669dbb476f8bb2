"""Drives the demo through its scenarios while the sound server's output is recorded, then
checks what was heard and shown. Started by run.sh inside a private display and sound server."""
from __future__ import annotations

import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import time
import wave

import numpy as np

import analysis as an
import costs
from costs import is_output_thread, thread_stats
import listbox
import pipewire_run
import server_loss
import signal_to_sound
from layout import Rect, read_layout
from recorder import Recorder, RecordingStalled
from xwin import Screen, click, drag, save_png

TITLE = "DirectSound-Demo"
SINK_MONITOR = "e2e.monitor"
SILENCE = 24.0        # below this a recorded mono sample counts as silence (16-bit units)
SOUND = 128.0         # above this it is sound (half an 8-bit step)
# Seconds by which a sound can precede its trigger in the recording when the output opens for
# it: the server mixes a new stream into what it has rendered but not yet handed to the recorder.
OPEN_REWIND = 0.03
HANG = 10.0           # seconds after which a step that should be quick counts as hung
# Each notification's event must be set within this many seconds of the moment its offset is heard.
NOTIFY_WITHIN = 0.005
# The plainest libpulse player of the e2e (minimal_pulse_client.c), measured beside the demo.
PLAIN_PULSE = "plain libpulse client (400 ms queue)"
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak|Thread|Memory)Sanitizer|runtime error:|WARNING: ThreadSanitizer")


def div(a: float, b: float) -> float:
    return a / b if b > 0 else float("inf")


class Abort(Exception):
    """A step could not be carried out; the checks after it cannot run."""


class Report:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name: str, ok: bool, detail: str) -> bool:
        print(f"{'ok  ' if ok else 'FAIL'} {name}: {detail}", flush=True)
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        return ok

    @staticmethod
    def figure(name: str, value: str) -> None:
        print(f"figure {name}: {value}", flush=True)


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Run:
    def __init__(self, args, report: Report):
        self.args = args
        self.report = report
        _, self.layout = read_layout(args.ui)
        self.demo_dir = os.path.dirname(args.demo)
        self.screen = Screen()
        self.window = None
        self.origin = (0, 0)
        self.demo: subprocess.Popen | None = None
        self.rec: Recorder | None = None
        self.new_server: subprocess.Popen | None = None  # the sound server started by server_loss
        self.shot = 0

    # --- processes -----------------------------------------------------------------------------

    def register(self, pid: int) -> None:
        """Hands the process to run.sh, which stops it should this driver end early."""
        with open(self.args.pidfile, "a") as f:
            f.write(f"{pid}\n")

    def unregister(self, pid: int) -> None:
        """Once reaped, a process id may be given to someone else: run.sh must not signal it."""
        with open(self.args.pidfile) as f:
            pids = [line for line in f if line.strip() != str(pid)]
        with open(self.args.pidfile, "w") as f:
            f.writelines(pids)

    def warm_up_sound_server(self) -> None:
        # A fresh server keeps its first stream waiting for a while; let a silent one take that.
        silence = bytes(4 * an.RATE // 10)
        subprocess.run(["paplay", "--raw", "--format=s16le", f"--rate={an.RATE}", "--channels=2"],
                       input=silence, check=True, timeout=HANG)

    def start_recording(self, name: str = "monitor.raw") -> None:
        self.rec = Recorder(SINK_MONITOR, os.path.join(self.args.work, name), self.register)
        self.rec.wait_frames(an.RATE // 2)

    def stop_recording(self) -> None:
        self.rec.stop()
        self.unregister(self.rec.pid)
        self.rec = None

    def start_demo(self, output: dict[str, str] | None = None) -> None:
        """Starts the demo with the output that it picks by itself (the native one, a sound
        server answering), or with the variables in `output` that choose one. Its mixer traces
        the notifications it signals to a file of this start's own (self.trace_path)."""
        env = {k: v for k, v in os.environ.items() if k not in ("SDL_AUDIODRIVER", "SOUNDPARTS_OUTPUT")}
        env.update(output or {})
        self.starts = getattr(self, "starts", 0) + 1
        self.trace_path = os.path.join(self.args.work, f"notify-trace-{self.starts}.txt")
        trace_fd = os.open(self.trace_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND, 0o600)
        env["SOUNDPARTS_TRACE_FD"] = str(trace_fd)
        self.demo_err = open(os.path.join(self.args.work, "demo.stderr"), "wb")
        try:
            self.demo = subprocess.Popen([self.args.demo], env=env, cwd="/", stdout=self.demo_err,
                                         stderr=subprocess.STDOUT, pass_fds=(trace_fd,))
        finally:
            os.close(trace_fd)
        self.register(self.demo.pid)
        self.started = time.monotonic()
        deadline = self.started + HANG
        while time.monotonic() < deadline:
            if self.demo.poll() is not None:
                raise Abort(f"the demo ended on start with exit code {self.demo.returncode}")
            self.window = self.screen.find_window(TITLE, self.demo.pid)
            if self.window is not None:
                break
            time.sleep(0.05)
        else:
            raise Abort(f"no window \"{TITLE}\" within {HANG:.0f} s")
        self.origin = self.screen.origin(self.window)
        # Drawn once the create button shows more than one colour.
        self.wait_for(lambda: np.ptp(self.pixels("bCreateSoundObject")) > 0, "the window was never drawn")

    def alive(self) -> None:
        if self.demo.poll() is not None:
            raise Abort(f"the demo ended unexpectedly with exit code {self.demo.returncode}")

    def wait_demo_end(self, timeout: float) -> int | None:
        """The demo's exit code once it has ended, or None when it still ran after `timeout`
        seconds (it is killed then). Either way it is reaped and off run.sh's list."""
        try:
            code = self.demo.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.demo.kill()
            self.demo.wait()
            code = None
        self.unregister(self.demo.pid)
        return code

    def sanitizer_report(self) -> str | None:
        """The first line of a sanitizer report in the demo's output, once it has ended."""
        self.demo_err.close()
        with open(self.demo_err.name, errors="replace") as f:
            text = f.read()
        return next((line for line in text.splitlines() if SANITIZER_REPORT.search(line)), None)

    def output_threads(self, kinds: str | tuple[str, ...] = costs.OUTPUT_THREADS) -> list[str]:
        """The names of the demo's output threads (see costs.OUTPUT_THREADS): one runs while
        the output is open."""
        return costs.output_threads(self.demo.pid, kinds)

    def wait_output_closed(self, since: float, kinds: str | tuple[str, ...] = costs.OUTPUT_THREADS) -> bool:
        """True once the demo has closed its output (it does so after a second of silence),
        False when it still runs 5 s after `since`."""
        deadline = since + 5.0
        while self.output_threads(kinds):
            self.alive()
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    # --- the window ----------------------------------------------------------------------------

    def rect(self, name: str) -> Rect:
        return self.layout[name].moved(*self.origin)

    def pixels(self, name: str, inset: int = 0) -> np.ndarray:
        r = self.rect(name).inset(inset)
        return self.screen.grab(r.x, r.y, r.w, r.h)

    def click(self, name: str, repeat: int = 1) -> float:
        self.alive()
        t = click(*self.rect(name).center(), repeat=repeat)
        self.log_event(f"click {name} x{repeat}", t)
        return t

    def log_event(self, what: str, t: float) -> None:
        frame = self.rec.frame_at(t) if self.rec is not None else "-"  # "-": no recording then
        with open(os.path.join(self.args.work, "events.txt"), "a") as f:
            f.write(f"{t:.6f} {frame} {what}\n")

    def wait_for(self, condition, failure: str, timeout: float = HANG) -> float:
        deadline = time.monotonic() + timeout
        while not condition():
            self.alive()
            if time.monotonic() > deadline:
                raise Abort(failure)
            time.sleep(0.02)
        return time.monotonic()

    def screenshot(self, label: str) -> None:
        w, h = self.screen.size(self.window)
        self.shot += 1
        save_png(os.path.join(self.args.artifacts, f"{self.shot:02d}-{label}.png"), *self.origin, w, h)

    def button_looks(self, name: str) -> str:
        """'enabled' or 'disabled', whichever look the caption area is nearer to (see create).
        The border is left out: keyboard focus draws there."""
        now = self.pixels(name, inset=5)
        de = float(np.abs(now - self.enabled_look[name]).mean())
        dd = float(np.abs(now - self.disabled_look[name]).mean())
        return "enabled" if de < dd else "disabled"

    def wait_enabled(self, name: str, failure: str, timeout: float = HANG) -> float:
        """Waits until the button looks enabled again; the time it did."""
        return self.wait_for(lambda: self.button_looks(name) == "enabled", failure, timeout)

    def wait_controls_enabled(self) -> None:
        """Once bCreateSoundObject has been clicked: waits until bPlayStatic is drawn otherwise
        than at start-up."""
        self.wait_for(lambda: float(np.abs(self.pixels("bPlayStatic", 5) - self.disabled_look["bPlayStatic"]).mean()) > 1,
                      "the controls were not enabled after bCreateSoundObject")

    def first_sound(self, t: float, within: float) -> int | None:
        """Frames from the moment t to the first sound heard within `within` seconds of it, or
        None when there was none."""
        self.rec.wait_until(t + within)
        return an.first_above(self.rec.mono(self.rec.frame_at(t), self.rec.frame_at(t + within)), SOUND)

    # --- sound ---------------------------------------------------------------------------------

    def sound(self, t_from: float, t_to: float) -> np.ndarray:
        return self.rec.mono(self.rec.frame_at(t_from), self.rec.frame_at(t_to))

    def wave(self, name: str) -> tuple[np.ndarray, int]:
        return an.read_wave(os.path.join(self.demo_dir, name))

    def block_align(self, name: str) -> int:
        """Bytes per frame of a wave file, as its buffer holds them."""
        with wave.open(os.path.join(self.demo_dir, name), "rb") as w:
            return w.getsampwidth() * w.getnchannels()

    # --- notifications against what was heard --------------------------------------------------

    def traced(self, t_from: float, t_to: float) -> list[an.Signalled]:
        """The notifications that the demo's mixer signalled between two moments."""
        with open(self.trace_path) as f:
            return [s for s in an.read_trace(f.read()) if t_from <= s.t <= t_to]

    def heard_at(self, origin: int, al: an.Alignment, skipped: int = 0):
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
            return self.rec.time_of(origin + frame + int(shifts[i]))

        return at

    def timing_figure(self, name: str, ok: bool, detail: str) -> None:
        """When a notification came against when its sound was heard: a timing goal, so a
        figure that says whether the goal was met, never a failed check (how soon the machine
        lets the demo's threads run is not the demo's to decide). On PipeWire every
        notification reads 10-15 ms early alike, which points at the recording's clock there
        (its monitor hands chunks over on its own graph's schedule)."""
        where = " (PipeWire's recording clock)" if self.args.mode == "pipewire" else ""
        self.report.figure(f"{name}{where}", f"{'met' if ok else 'NOT MET'}: {detail}")

    def notification_checks(self, label: str, timed: list[an.Timed], offsets: list[int], buffer_bytes: int,
                            also: list[tuple[str, float]] = (), stopped_at: float | None = None) -> None:
        """The figure and the checks for one buffer's notifications: signalled once each in
        cursor order, none later than NOTIFY_WITHIN after its offset was heard and none earlier
        than that before it. `also` adds lags of stop entries, each with what it is timed by.
        A Stop (clicked at `stopped_at`) sets the positions that the queue still plays up to its
        point, a few milliseconds after the click, before its stop event and before it returns:
        those may come early; they are shown apart."""
        r = self.report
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
        self.timing_figure(f"{label}: every notification signalled within {ms:.0f} ms after its offset was heard",
                bool(timed) and not late, f"{len(late)} of {len(lags)} later"
                + (f" (latest {1000 * max(late):+.1f} ms)" if late else ""))
        self.timing_figure(f"{label}: none signalled more than {ms:.0f} ms before its offset was heard",
                bool(timed) and not early, f"{len(early)} of {len(lags)} earlier"
                + (f" (earliest {1000 * min(early):+.1f} ms)" if early else ""))

    # --- scenarios -----------------------------------------------------------------------------

    def create(self) -> None:
        r = self.report
        self.disabled_look = {n: self.pixels(n, inset=5) for n in ("bPlayStream", "bPlayStatic")}
        self.screenshot("start")
        # A stretch of recording with the window up and nothing pressed yet.
        self.rec.wait_until(time.monotonic() + 1.0)
        t = self.click("bCreateSoundObject")
        quiet = self.sound(self.started, t)
        r.check("silent before bCreateSoundObject", an.peak(quiet) <= SILENCE,
                f"peak {an.peak(quiet):.0f} over {len(quiet) / an.RATE:.1f} s")
        # Sound ready once the play buttons are drawn differently from their start-up look.
        self.wait_controls_enabled()
        self.enabled_look = {n: self.pixels(n, inset=5) for n in ("bPlayStream", "bPlayStatic")}
        self.created = t
        # Lead-in: the new sound stream settles on the server before anything is measured.
        self.rec.wait_until(time.monotonic() + 1.0)
        self.screenshot("created")

    def static_sound(self, clicks: int) -> None:
        r = self.report
        jump, jump_rate = self.wave("jump.wav")
        jump_len = int(len(jump) * an.RATE / jump_rate)
        spacing = jump_len / an.RATE + 0.25
        delays, onsets, reopened = [], [], []
        for i in range(clicks):
            # The waits before are paced by the sink's clock: spread the clicks over 10 ms of it.
            time.sleep((i % 10) / 1000)
            # The first click opens the output after the idle stretch; the rest find it open
            # (it closes only after a second of silence).
            reopened.append(not self.output_threads())
            t = self.click("bPlayStatic")
            if i == 0:
                # Up to shortly before the click: the output may open on it (see OPEN_REWIND).
                quiet = self.sound(self.created, t - OPEN_REWIND)
                r.check("silent after bCreateSoundObject until bPlayStatic", an.peak(quiet) <= SILENCE,
                        f"peak {an.peak(quiet):.0f}")
            at = self.first_sound(t, spacing)
            if at is None:
                r.check("bPlayStatic gives the jump sound", False, f"nothing heard after click {i + 1}")
                return
            onsets.append(self.rec.frame_at(t) + at)
            delays.append(at / an.RATE)
        self.click_delays = delays
        first = self.rec.mono(onsets[0] - 64, onsets[0] + jump_len + 2048)
        window = an.RATE // 200  # 5 ms
        corr = an.envelope_correlation(first, an.to_rate(jump, jump_rate), window, max_shift=20)
        r.check("bPlayStatic gives the jump sound", corr >= 0.9,
                f"envelope correlation with jump.wav {corr:.3f} (need 0.9); {clicks} clicks heard")
        # The last click played undisturbed to its end: the recorded jump, as the mixer renders
        # it, is the template for the copies later on.
        self.jump_template = self.rec.mono(onsets[-1], onsets[-1] + jump_len + 64)
        open_ = [d for d, opened in zip(delays, reopened) if not opened]
        after_idle = [d for d, opened in zip(delays, reopened) if opened]
        if len(open_) >= 2:
            self.report.figure("click-to-sound with the output open p50",
                               f"{1000 * statistics.median(open_):.1f} ms over {len(open_)} clicks "
                               f"(min {1000 * min(open_):.1f}, max {1000 * max(open_):.1f})")
            self.report.figure("click-to-sound with the output open p90",
                               f"{1000 * statistics.quantiles(open_, n=10)[-1]:.1f} ms "
                               f"(targets: p50 <= 10 ms, p90 <= 20 ms)")
        if after_idle:
            self.report.figure("click-to-sound of the clicks that opened the output",
                               ", ".join(f"{1000 * d:.1f} ms" for d in after_idle))

    def looping(self) -> None:
        r = self.report
        walk, walk_rate = self.wave("walk.wav")
        period = len(walk)
        bar_before = self.pixels("LoopBar")
        t_play = self.click("bPlayLooping")
        self.rec.wait_until(t_play + 3.3 * period / walk_rate)
        bar_during = self.pixels("LoopBar")
        self.screenshot("looping")
        t_stop = self.click("bStopLooping")
        self.rec.wait_until(t_stop + 1.0)
        start = self.rec.frame_at(t_play)
        seg = self.rec.mono(start, self.rec.frame_at(t_stop + 1.0))
        onset = an.first_above(seg, SOUND)
        if onset is None:
            r.check("bPlayLooping repeats walk.wav", False, "nothing heard")
            return
        tiled = np.tile(walk, 6)
        played_until = self.rec.frame_at(t_stop) - start
        lead = max(0, onset - 2048)
        first = an.best_lag(seg[lead : lead + 2 * period], walk[:4096]) + lead
        ref = tiled[: played_until - first - 2048]  # up to shortly before the stop click
        al = an.align(seg, ref, first, search=1024)
        passes = len(ref) / period
        in_order, detail = al.judge(seg, ref, self.args.period)
        r.check("bPlayLooping repeats walk.wav at its period", in_order and passes >= 2,
                f"{passes:.2f} passes heard; {detail}")
        # Its 50 notifications, spread over the buffer as the demo sets them; it plays from 0.
        # The alignment may have begun at a later pass (every pass looks alike): the first pass
        # begins where the file's own first sound lies before the first sound heard.
        lead_in = an.first_above(walk, SOUND) or 0
        first_pass = first - period * int(round((first - (onset - lead_in)) / period))
        align = self.block_align("walk.wav")
        size = period * align
        timed = an.time_notifications(self.traced(t_play - 0.1, t_stop + 0.5), size, align,
                                      self.heard_at(start + first_pass, al, first - first_pass))
        # The click's time is taken when xdotool returns, by which the demo may have stopped.
        self.notification_checks("the loop", timed, [i * size // 50 for i in range(50)], size,
                                 stopped_at=t_stop - 0.02)
        tail = seg[self.rec.frame_at(t_stop + 0.3) - start :]
        r.check("bStopLooping silences the loop", an.peak(tail) <= SILENCE,
                f"peak {an.peak(tail):.0f} from 300 ms after the click")
        moved = float(np.abs(bar_during - bar_before).mean())
        r.check("LoopBar moves during the loop", moved > 0.5, f"mean pixel change {moved:.2f}")

    def thumb_center(self, before: np.ndarray, after: np.ndarray, upper: bool) -> int:
        """Screen y of the volume bar's thumb after a move, from the rows that changed."""
        rows = np.flatnonzero(np.abs(after - before).sum(axis=(1, 2)) > 0)
        r = self.rect("VolumeBar")
        half = rows[rows < r.h // 2] if upper else rows[rows >= r.h // 2]
        if len(half) == 0:
            raise Abort("the volume bar's thumb did not move")
        return r.y + int(half.mean())

    def streaming(self) -> None:
        r = self.report
        chainsw, rate = self.wave("chainsw.wav")
        if rate != an.RATE:
            raise Abort(f"chainsw.wav has {rate} Hz, the checks expect {an.RATE}")
        bar = self.rect("VolumeBar")
        x = bar.x + bar.w // 2
        cpu0 = thread_stats(self.demo.pid)
        t_play = self.click("bPlayStream")
        self.rec.wait_until(t_play + 2.5)
        look = self.button_looks("bPlayStream")
        r.check("bPlayStream disabled while streaming", look == "disabled", f"looks {look}")
        self.screenshot("streaming")
        # The thumb stands in the middle (1000 of 0 to 2000): drag it to the top, later to the bottom.
        before = self.pixels("VolumeBar")
        top_from, top_to = drag(x, bar.y + bar.h // 2, bar.y - 40)
        self.rec.wait_until(top_to + 3.0)
        at_top = self.pixels("VolumeBar")
        y = self.thumb_center(before, at_top, upper=True)
        bottom_from, bottom_to = drag(x, y, bar.y + bar.h + 40)
        self.screenshot("volume-bottom")
        end_by = t_play + len(chainsw) / rate + 6.0
        t_idle = self.wait_enabled("bPlayStream", "bPlayStream was not enabled again after the stream's end",
                                   timeout=end_by - time.monotonic())
        cpu1 = thread_stats(self.demo.pid)
        r.check("bPlayStream enabled again after the stream", True, f"{t_idle - t_play:.1f} s after the click")
        self.screenshot("stream-done")
        self.rec.wait_until(t_idle + 1.0)

        # From shortly before the click: a stream whose output opens on the click can start a few
        # milliseconds before the click's time (see OPEN_REWIND).
        lead = int(OPEN_REWIND * an.RATE)
        start = self.rec.frame_at(t_play) - lead
        seg = self.rec.mono(start, self.rec.frame_at(t_idle + 1.0))
        onset = an.first_above(seg, SOUND)
        if onset is None:
            r.check("bPlayStream plays chainsw.wav", False, "nothing heard")
            return
        first = an.find_start(seg, chainsw)
        al = an.align(seg, chainsw, first)
        before_first = seg[:first]
        r.check("nothing of the stream before its first sample", an.peak(before_first) <= SILENCE,
                f"peak {an.peak(before_first):.0f} before it")
        # While the bar is dragged the level changes inside a block, which lowers its
        # correlation; a gap or repeat still shows there as a shift.
        def block_times(k: int) -> tuple[float, float]:
            return (self.rec.time_of(start + first + k * al.block), self.rec.time_of(start + first + (k + 1) * al.block))

        moving = [(top_from - 0.1, top_to + 0.3), (bottom_from - 0.1, bottom_to + 0.3)]
        loose = np.array([any(a < e and s < b for a, b in moving) for s, e in map(block_times, range(len(al.checked)))])
        in_order, detail = al.judge(seg, chainsw, self.args.period, loose)
        r.check("bPlayStream plays chainsw.wav in order to its end", in_order,
                f"{detail}; "
                f"click to first sample {1000 * (first - lead) / an.RATE:.0f} ms")
        end = first + len(chainsw) + int(al.shifts[al.checked][-1]) if al.checked.any() else first + len(chainsw)
        tail = seg[end + 64 :]
        r.check("silence after the stream's end", an.peak(tail) <= SILENCE and len(tail) > an.RATE // 2,
                f"peak {an.peak(tail):.0f} over {len(tail) / an.RATE:.1f} s")

        # Levels: blocks well inside each resting position of the bar.
        def gain_between(t_a: float, t_b: float) -> float:
            a, b = self.rec.frame_at(t_a) - start - first, self.rec.frame_at(t_b) - start - first
            ks = [k for k in range(len(al.gains)) if al.checked[k] and a <= k * al.block and (k + 1) * al.block <= b]
            return float(np.median(al.gains[ks])) if ks else 0.0

        g_start = gain_between(t_play + 0.3, top_from)
        g_top = gain_between(top_to + 0.3, bottom_from)
        g_bottom = gain_between(bottom_to + 0.3, self.rec.time_of(start + end))
        drop = an.db(g_bottom) - an.db(g_top)
        r.check("VolumeBar at its bottom is 20 dB below its top", abs(drop + 20.0) <= 1.0,
                f"{drop:+.2f} dB (top {an.db(g_top):+.2f} dB, bottom {an.db(g_bottom):+.2f} dB, "
                f"at start-up {an.db(g_start):+.2f} dB against the file)")

        # The stream's notifications: the buffer plays chainsw.wav from its start, in order (as
        # checked above), so its n'th byte since the click is the file's n'th byte. The demo
        # sets them at the last byte of each half, and a stop entry; the stream's buffer is
        # the one whose lines these are.
        signals = self.traced(t_play - 0.1, t_idle + 1.0)
        sizes = [s.buffer_bytes for s in signals if s.offset is not None]
        size = max(set(sizes), key=sizes.count) if sizes else 0
        align = self.block_align("chainsw.wav")
        heard_at = self.heard_at(start + first, al)
        timed = an.time_notifications(signals, size, align, heard_at) if size else []
        # It stops itself from the refill that a half's notification starts, playing silence by
        # then: the stop is timed by the moment that half was heard.
        also = []
        for stop in (s for s in signals if s.offset is None and s.buffer_bytes == size):
            before = [t for t in timed if t.t <= stop.t]
            if before:
                also.append(("stop after the half that ended it", stop.t - (before[-1].t - before[-1].lag)))
        self.notification_checks("the stream", timed, [size // 2 - 1, size - 1], size, also)
        streamed = t_idle - t_play
        self.demo_cpu = costs.between(cpu0, cpu1, streamed).cpu_ns / 1e9 / streamed

    def multiple(self, clicks: int) -> None:
        r = self.report
        self.click("bClearBox")
        self.rec.wait_until(time.monotonic() + 0.3)
        empty_log = self.pixels("ListBox1")
        t_first = self.click("bPlayMultiFromList", repeat=clicks)
        t_last = t_first  # xdotool returns after the last click
        n = len(self.jump_template)
        self.rec.wait_until(t_last + n / an.RATE + 1.0)
        seg = self.sound(t_first - clicks * 0.1 - 0.2, t_last + n / an.RATE + 1.0)
        copies = an.find_copies(seg, self.jump_template, clicks)
        left = an.unexplained(seg, self.jump_template, [c.offset for c in copies])
        offsets = [c.offset for c in copies]
        spread = (offsets[-1] - offsets[0]) / an.RATE
        distinct = all(b - a >= an.RATE // 1000 for a, b in zip(offsets, offsets[1:]))
        single = an.peak(self.jump_template)
        r.check(f"{clicks} clicks on bPlayMultiFromList give overlapping copies",
                distinct and left <= 0.02 and spread < n / an.RATE,
                f"copies at {[round(1000 * (o - offsets[0]) / an.RATE) for o in offsets]} ms with gains "
                f"{[round(c.gain, 3) for c in copies]}; their clipped sum leaves {100 * left:.2f}% of the energy unexplained; "
                f"peak {an.peak(seg):.0f} against {single:.0f} for one copy")
        self.copies_stop_timing(self.rec.frame_at(t_first - clicks * 0.1 - 0.2), offsets,
                                t_first - clicks * 0.1 - 0.2, t_last + n / an.RATE + 1.0)
        self.screenshot("copies-done")
        ok, detail = listbox.ends_with_jumplist_zero(self, empty_log, clicks)
        r.check("the log ends with \"JumpList: 0\"", ok, detail)

    def copies_stop_timing(self, seg_start: int, offsets: list[int], t_from: float, t_to: float) -> None:
        """Each copy signals its stop entry when it has played to its end: against the moment
        its last frame was heard. The copies were found where the template (the jump from its
        first sound on) matches; the file's own quiet start lies before that."""
        jump, jump_rate = self.wave("jump.wav")
        size = len(jump) * self.block_align("jump.wav")
        at_rate = an.to_rate(jump, jump_rate)
        lead_in = an.first_above(at_rate, SOUND) or 0
        ends = [self.rec.time_of(seg_start + o - lead_in + len(at_rate)) for o in offsets]
        stops = [s.t for s in self.traced(t_from, t_to) if s.offset is None and s.buffer_bytes == size]
        lags = [t - end for t, end in zip(sorted(stops), ends)]
        self.report.figure("stop signalled minus the copy's end heard, bPlayMultiFromList", an.lag_summary(lags))
        ms = NOTIFY_WITHIN * 1000
        self.timing_figure(f"each copy's stop signalled within {ms:.0f} ms of its end being heard",
                          len(stops) == len(ends) and all(abs(x) <= NOTIFY_WITHIN for x in lags),
                          f"{len(stops)} stops traced for {len(ends)} copies; "
                          + (f"{sum(abs(x) > NOTIFY_WITHIN for x in lags)} of them further off" if lags else "none timed"))

    def paplay_cpu(self) -> None:
        path = os.path.join(self.demo_dir, "chainsw.wav")
        t = time.monotonic()
        idle0 = cpu_seconds(self.demo.pid)
        proc = subprocess.Popen(["paplay", path])
        self.register(proc.pid)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = status  # reaped here, not by Popen
        self.unregister(proc.pid)
        seconds = time.monotonic() - t
        if status != 0:
            raise Abort(f"paplay failed with status {status}")
        paplay = (usage.ru_utime + usage.ru_stime) / seconds
        idle = (cpu_seconds(self.demo.pid) - idle0) / seconds
        self.report.figure("demo CPU while streaming", f"{1000 * self.demo_cpu:.1f} ms per second")
        self.report.figure("paplay CPU playing chainsw.wav", f"{1000 * paplay:.1f} ms per second")
        self.report.figure("demo CPU meanwhile, nothing playing", f"{1000 * idle:.1f} ms per second")
        ratio = self.demo_cpu / paplay if paplay > 0 else float("inf")
        self.report.figure("CPU ratio demo / paplay", f"{ratio:.2f}")

    def idle_cost(self) -> None:
        """With the device created and nothing played: the output closes, and the demo then
        costs (nearly) nothing over 10 s."""
        r = self.report
        if not r.check("the output closes while nothing plays", self.wait_output_closed(self.created),
                       f"{'no' if not self.output_threads() else 'still an'} audio thread "
                       f"{time.monotonic() - self.created:.1f} s after bCreateSoundObject"):
            return
        before = thread_stats(self.demo.pid)
        t0 = time.monotonic()
        time.sleep(10.0)
        after = thread_stats(self.demo.pid)
        seconds = time.monotonic() - t0
        self.idle = costs.between(before, after, seconds)
        cpu, wakes, ended = self.idle.cpu_ns, self.idle.wakes, self.idle.ended
        busiest = sorted(((ns, name) for name, ns, _ in costs.deltas(before, after).values()), reverse=True)[:3]
        self.report.figure("demo CPU idle after bCreateSoundObject (output closed)",
                           f"{cpu / 1e6 / seconds:.3f} ms per second, {wakes / seconds:.1f} wake-ups per second "
                           f"over {seconds:.1f} s, {len(after)} threads"
                           + (f", {ended} ended meanwhile" if ended else "")
                           + "; busiest " + ", ".join(f"{name} {ns / 1e3:.0f} us" for ns, name in busiest))

    def first_sound_after_idle(self, clicks: int = 5) -> None:
        """Each time the output has closed, a click on bPlayStatic opens it again and is heard
        at once."""
        r = self.report
        delays = []
        name = "after each sound the output closes, and bPlayStatic opens it again with sound"
        for i in range(clicks):
            if not self.wait_output_closed(time.monotonic()):
                r.check(name, False, f"the audio thread still runs 5 s after sound {i}")
                return
            t = self.click("bPlayStatic")
            at = self.first_sound(t, 1.0)
            if at is None:
                r.check(name, False, f"nothing heard after click {i + 1}")
                return
            delays.append(at / an.RATE)
        r.check(name, True, f"{clicks} clicks heard")
        self.report.figure("click-to-sound after idle (output reopened) p50",
                           f"{1000 * statistics.median(delays):.1f} ms over {clicks} clicks "
                           f"(min {1000 * min(delays):.1f}, max {1000 * max(delays):.1f})")

    # --- costs side by side ---------------------------------------------------------------------

    def side_by_side_round(self) -> dict[str, costs.Cost]:
        """The demo streams chainsw.wav while the minimal SDL2 client and paplay play it too;
        all three are sampled over the same stretch, nobody touching the window."""
        chainsw = os.path.join(self.demo_dir, "chainsw.wav")
        env = dict(os.environ, SDL_AUDIODRIVER="pulseaudio")
        client = [self.args.sdl_client, chainsw, f"{costs.LEAD + costs.WINDOW + 1.0:.1f}"]
        # A second, identical client shows how far two equal players differ in one round.
        with costs.Peer(client, self.register, self.unregister, env) as sdl, \
             costs.Peer(client, self.register, self.unregister, env) as sdl_b, \
             costs.Peer(["paplay", chainsw], self.register, self.unregister) as paplay:
            t = self.click("bPlayStream")
            time.sleep(max(0.0, t + costs.LEAD - time.monotonic()))

            def alive() -> None:
                self.alive()
                for peer in (sdl, sdl_b, paplay):
                    peer.check_alive()

            try:
                cost = costs.measure_together({"demo": self.demo.pid, "sdl": sdl.pid, "sdl_b": sdl_b.pid,
                                               "paplay": paplay.pid}, costs.WINDOW, alive)
                alive()
            except RuntimeError as e:
                raise Abort(str(e))
        self.click("bStopStream")
        self.wait_enabled("bPlayStream", "bPlayStream was not enabled again after bStopStream")
        return cost

    def side_by_side(self, rounds: int = 3) -> None:
        """Rounds with the recorder on the sink's monitor, as for every check here, then as many
        with none: a recording at a short latency makes the sink render, and ask every player
        for data, more often, which is what a player costs at its most and at its least."""
        self.side_by_side_rounds("with the recorder", rounds, recording=True)
        self.stop_recording()
        try:
            self.side_by_side_rounds("without a recorder", rounds, recording=False)
            if not self.wait_output_closed(time.monotonic()):
                raise Abort("the demo's output did not close after the side-by-side rounds")
            idle = costs.measure_together({"demo": self.demo.pid}, 3.0, self.alive)["demo"]
            self.report.figure("demo idle (output closed), no recorder", f"{idle.summary()} (target <= 0.10 ms CPU per second)")
            self.stream_on_a_late_sink()
        finally:
            self.start_recording("monitor-after-costs.raw")

    def stream_on_a_late_sink(self) -> None:
        """With no recorder, a player with a long latency (paplay's) already on the sink holds
        the sink there, and the sink begins a new stream only once it has played out what it
        mixed ahead for that player: over a second after the click. The stream's notifications
        follow what is heard all the same: none before a second of the stream can have been
        heard, then one per half of its 2000 ms buffer. Judged from the trace alone, since a
        recorder at a short latency would take the sink's latency down."""
        quiet = os.path.join(self.args.work, "quiet.wav")
        with wave.open(quiet, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(an.RATE)
            w.writeframes(bytes(4 * an.RATE * 10))
        with costs.Peer(["paplay", quiet], self.register, self.unregister) as peer:
            # Right after paplay's start, while the sink's latency is at its longest.
            time.sleep(0.1)
            t_play = self.click("bPlayStream")
            time.sleep(5.0)
            try:
                peer.check_alive()
            except RuntimeError as e:
                raise Abort(str(e))
            t_stop = self.click("bStopStream")
        self.wait_enabled("bPlayStream", "bPlayStream was not enabled again after bStopStream")
        half = self.block_align("chainsw.wav") * an.RATE  # bytes of 1000 ms
        times = [s.t for s in self.traced(t_play, t_stop) if s.offset is not None and s.buffer_bytes == 2 * half]
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.report.check("a stream that the sink begins late signals its notifications as it is heard",
                          len(times) >= 2 and times[0] - t_play >= 1.0 - NOTIFY_WITHIN
                          and all(abs(g - 1.0) <= NOTIFY_WITHIN for g in gaps),
                          f"{len(times)} notifications, the first {times[0] - t_play:.2f} s after the click "
                          "(want 1 s at least), then " + ", ".join(f"{g:.3f}" for g in gaps)
                          + " s apart (want 1.000 within 5 ms)" if times else "no notification traced")
        if not self.wait_output_closed(time.monotonic()):
            raise Abort("the demo's output did not close after the stream on a late sink")

    def server_pid(self) -> int:
        """The sound server now running (a second one once the server-loss check has begun)."""
        return self.new_server.pid if self.new_server is not None else self.args.sound_server_pid

    def measure_alone(self, name: str) -> tuple[costs.Cost, costs.Cost]:
        """One player alone on the sink, streaming chainsw.wav: its cost and the sound server's
        over the same stretch. The demo's output is closed before and after."""
        chainsw = os.path.join(self.demo_dir, "chainsw.wav")
        server = self.server_pid()
        seconds = costs.SOLO_WINDOW
        if name == "demo":
            t = self.click("bPlayStream")
            time.sleep(max(0.0, t + costs.LEAD - time.monotonic()))
            cost = costs.measure_together({"demo": self.demo.pid, "server": server}, seconds, self.alive)
            self.alive()
            self.click("bStopStream")
            self.wait_enabled("bPlayStream", "bPlayStream was not enabled again after bStopStream")
            if not self.wait_output_closed(time.monotonic()):
                raise Abort("the demo's output did not close after bStopStream")
            return cost["demo"], cost["server"]
        if name == "paplay":
            command, env = ["paplay", chainsw], None
        elif name == "pulse":
            # It plays silence until signalled: the server mixes and asks for that as for sound.
            silence = os.path.join(self.args.work, "silence.raw")
            with open(silence, "wb") as f:
                f.write(bytes(4))
            command, env = [self.args.pulse_client, "--on-signal", silence], None
        else:
            command = [self.args.sdl_client, chainsw, f"{costs.LEAD + seconds + 1.0:.1f}"]
            env = dict(os.environ, SDL_AUDIODRIVER="pulseaudio")
        with costs.Peer(command, self.register, self.unregister, env) as peer:
            time.sleep(costs.LEAD)

            def alive() -> None:
                self.alive()
                peer.check_alive()

            try:
                cost = costs.measure_together({name: peer.pid, "server": server}, seconds, alive)
                alive()
            except RuntimeError as e:
                raise Abort(str(e))
        return cost[name], cost["server"]

    def side_by_side_rounds(self, label: str, rounds: int, recording: bool) -> None:
        """Rounds of the three players, each alone on the sink in turn (the order turned from
        round to round), with the sound server counted beside each. Alone, because a stream
        with a short latency makes the sink render as often for every stream on it: players
        that played at once would share each other's costs, the server's most of all."""
        order = ["demo", "paplay", "sdl", "pulse"]
        alone = {n: [] for n in order}
        server = {n: [] for n in order}
        both = {n: [] for n in order}
        for i in range(rounds):
            for name in order[i % len(order):] + order[: i % len(order)]:
                player, srv = self.measure_alone(name)
                alone[name].append(player)
                server[name].append(srv)
                both[name].append(costs.Cost(player.seconds, player.cpu_ns + srv.cpu_ns, player.wakes + srv.wakes))
            d, p, c = alone["demo"][-1], alone["paplay"][-1], alone["sdl"][-1]
            self.report.figure(f"side by side {label}, round {i + 1}", "; ".join(
                f"{title} {alone[n][-1].summary()}, with the sound server {both[n][-1].summary()}"
                for title, n in (("demo streaming", "demo"), ("paplay", "paplay"), ("SDL2 client", "sdl"),
                                 (PLAIN_PULSE, "pulse")))
                + f"; demo / paplay: CPU {div(d.ms_per_s, p.ms_per_s):.2f}, with the server "
                f"{div(both['demo'][-1].ms_per_s, both['paplay'][-1].ms_per_s):.2f}; demo / SDL2 client: CPU "
                f"{div(d.ms_per_s, c.ms_per_s):.2f}, wake-ups {div(d.wakes_per_s, c.wakes_per_s):.2f}")
            self.report.figure(f"demo threads while streaming {label}, round {i + 1}", d.threads())
        if recording:
            names = sorted({name for d in alone["demo"] for name in d.by_thread if is_output_thread(name)})
            self.report.check("with no output chosen the demo streams through the native output",
                              names == ["SoundOutput"], f"output threads {', '.join(names) or 'none'}")

        def ratio(a: list[costs.Cost], b: list[costs.Cost], wakes: bool = False) -> float:
            return statistics.median(div(x.wakes_per_s, y.wakes_per_s) if wakes else div(x.ms_per_s, y.ms_per_s)
                                     for x, y in zip(a, b))

        audio = [d.only(is_output_thread) for d in alone["demo"]]
        rest_cpu = statistics.median((d.cpu_ns - a.cpu_ns) / 1e6 / d.seconds for d, a in zip(alone["demo"], audio))
        rest_wakes = statistics.median((d.wakes - a.wakes) / d.seconds for d, a in zip(alone["demo"], audio))
        idle = getattr(self, "idle", None) if recording else None
        self.report.figure(f"side by side {label} over {costs.SOLO_WINDOW:.0f} s of chainsw.wav each, median of {rounds} rounds",
                           (f"demo idle (output closed) {idle.summary()}; " if idle else "")
                           + "; ".join(f"{title} {cpu:.2f} ms CPU per second, {wakes:.1f} wake-ups per second"
                                       for title, (cpu, wakes) in (
                                           ("demo streaming", costs.median_cost(alone["demo"])),
                                           ("its output thread", costs.median_cost(audio)),
                                           ("the sound server meanwhile", costs.median_cost(server["demo"])),
                                           ("paplay", costs.median_cost(alone["paplay"])),
                                           ("the sound server meanwhile", costs.median_cost(server["paplay"])),
                                           ("SDL2 client", costs.median_cost(alone["sdl"])),
                                           ("the sound server meanwhile", costs.median_cost(server["sdl"])),
                                           (PLAIN_PULSE, costs.median_cost(alone["pulse"])),
                                           ("the sound server meanwhile", costs.median_cost(server["pulse"])))))
        load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
        self.report.figure(f"the machine meanwhile ({label})", f"load average {load} on {os.cpu_count()} CPUs "
                           f"(everything running on it counts, other builds too)")
        self.report.figure(f"demo / paplay while streaming {label}, median of {rounds} rounds",
                           f"CPU {ratio(alone['demo'], alone['paplay']):.2f} (target <= 1.50), wake-ups "
                           f"{ratio(alone['demo'], alone['paplay'], True):.2f}; counting the sound server on "
                           f"each side: CPU {ratio(both['demo'], both['paplay']):.2f} (target <= 1.50), wake-ups "
                           f"{ratio(both['demo'], both['paplay'], True):.2f}")
        # What a queue shorter than a second costs in itself, with nothing else to do.
        self.report.figure(f"{PLAIN_PULSE} / paplay while streaming {label}, median of {rounds} rounds",
                           f"CPU {ratio(alone['pulse'], alone['paplay']):.2f}, wake-ups "
                           f"{ratio(alone['pulse'], alone['paplay'], True):.2f}; counting the sound server on "
                           f"each side: CPU {ratio(both['pulse'], both['paplay']):.2f}; demo / {PLAIN_PULSE}: CPU "
                           f"{ratio(alone['demo'], alone['pulse']):.2f}, counting the sound server on each side "
                           f"{ratio(both['demo'], both['pulse']):.2f}")
        self.report.figure(f"demo / SDL2 client while streaming {label}, median of {rounds} rounds",
                           f"CPU {ratio(alone['demo'], alone['sdl']):.2f} (target <= 1.10), wake-ups "
                           f"{ratio(alone['demo'], alone['sdl'], True):.2f} (target <= 1.05); counting the "
                           f"sound server on each side: CPU {ratio(both['demo'], both['sdl']):.2f}, wake-ups "
                           f"{ratio(both['demo'], both['sdl'], True):.2f}; the demo's output thread alone / "
                           f"SDL2 client: CPU {ratio(audio, alone['sdl']):.2f}, wake-ups "
                           f"{ratio(audio, alone['sdl'], True):.2f}; the demo's other threads (refills, "
                           f"handlers, repaints) {rest_cpu:.2f} ms CPU per second, {rest_wakes:.1f} wake-ups per second")

    def sdl_output_round(self) -> None:
        """One round as above with a second start of the demo on the SDL2 output, so that this
        output's figures stay in view beside the native one's."""
        r = self.report
        self.start_with_sound_object({"SOUNDPARTS_OUTPUT": "sdl", "SDL_AUDIODRIVER": "pulseaudio"})
        try:
            cost = self.side_by_side_round()
            alone, server = self.measure_alone("demo")
        finally:
            self.screen.close(self.window)
            self.wait_demo_end(HANG)
        code = self.demo.returncode  # killed (negative) when it had not ended
        demo, sdl, paplay = cost["demo"], cost["sdl"], cost["paplay"]
        names = sorted(name for name in demo.by_thread if is_output_thread(name))
        r.check("with SOUNDPARTS_OUTPUT=sdl the demo streams through SDL2's output and ends with exit code 0",
                names != [] and all(n.startswith("SDLAudioP") for n in names) and code == 0,
                f"output threads {', '.join(names) or 'none'}; exit code {code}")
        r.figure("side by side, the demo on the SDL2 output (SDL_AUDIODRIVER=pulseaudio), one round with the recorder",
                 f"demo streaming {demo.summary()}; SDL2 client {sdl.summary()}; paplay {paplay.summary()}; "
                 f"demo / paplay: CPU {div(demo.ms_per_s, paplay.ms_per_s):.2f}; demo / SDL2 client: CPU "
                 f"{div(demo.ms_per_s, sdl.ms_per_s):.2f}, wake-ups {div(demo.wakes_per_s, sdl.wakes_per_s):.2f}")
        r.figure("demo threads on the SDL2 output while streaming", demo.threads())
        both = alone.cpu_ns + server.cpu_ns, alone.wakes + server.wakes
        r.figure("the demo on the SDL2 output alone on the sink, with the recorder",
                 f"{alone.summary()}; with the sound server {both[0] / 1e6 / alone.seconds:.2f} ms CPU per "
                 f"second, {both[1] / alone.seconds:.1f} wake-ups per second")

    def sdl_client_trigger_to_sound(self, triggers: int = 20) -> None:
        """The same figure as the demo's click-to-sound for the minimal SDL2 client, its output
        kept open at the same period: from a signal to the first sound at the server."""
        if not self.wait_output_closed(time.monotonic()):
            raise Abort("the demo's output did not close after the side-by-side rounds")
        jump, jump_rate = self.wave("jump.wav")
        spacing = len(jump) / jump_rate + 0.25
        env = dict(os.environ, SDL_AUDIODRIVER="pulseaudio")
        command = [self.args.sdl_client, "--on-signal", os.path.join(self.demo_dir, "jump.wav")]
        try:
            delays = signal_to_sound.delays(self.rec, command, self.register, self.unregister, env,
                                            "minimal SDL2 client", triggers, 512, spacing, SOUND)
        except RuntimeError as e:
            raise Abort(str(e))
        self.report.figure("signal-to-sound, minimal SDL2 client kept open at the same period",
                           f"p50 {1000 * statistics.median(delays):.1f} ms, "
                           f"p90 {1000 * statistics.quantiles(delays, n=10)[-1]:.1f} ms over {triggers} signals "
                           f"(min {1000 * min(delays):.1f}, max {1000 * max(delays):.1f})")

    def sound_server_loss(self) -> None:
        try:
            server_loss.check(self)
        except RuntimeError as e:
            raise Abort(str(e))

    def close(self, while_playing: bool = False) -> None:
        r = self.report
        self.alive()
        self.screen.close(self.window)
        t = time.monotonic()
        code = self.wait_demo_end(HANG * (3 if self.args.mode == "short" else 1))
        if code is None:
            r.check("closing the window ends the demo", False, f"still running {HANG:.0f} s after WM_DELETE_WINDOW")
            return
        r.check("closing the window ends the demo with exit code 0" + (" while copies play" if while_playing else ""),
                code == 0, f"exit code {code} after {time.monotonic() - t:.1f} s")
        found = self.sanitizer_report()
        r.check("no sanitizer report", found is None, found or "none")

    # --- robustness ------------------------------------------------------------------------------

    def start_with_sound_object(self, output: dict[str, str] | None = None) -> None:
        """A fresh demo, its sound device created: for checks that end a demo of their own."""
        self.start_demo(output)
        self.click("bCreateSoundObject")
        self.wait_controls_enabled()

    def signals(self) -> None:
        """Each of SIGINT, SIGTERM and SIGHUP, sent while the loop and the stream play, closes
        the window as its close box does: a clean end with exit code 0."""
        r = self.report
        limit = 2.0
        for name in ("SIGINT", "SIGTERM", "SIGHUP"):
            self.start_with_sound_object()
            t = self.click("bPlayLooping")
            self.click("bPlayStream")
            self.rec.wait_until(t + 1.0)
            heard = self.sound(t, t + 1.0)
            sent = time.monotonic()
            os.kill(self.demo.pid, getattr(signal, name))
            code = self.wait_demo_end(limit)
            took = time.monotonic() - sent
            if code is None:
                r.check(f"{name} ends the demo while sound plays", False, f"still running {limit:.0f} s after the signal")
                continue
            r.check(f"{name} ends the demo while sound plays, with exit code 0 within {limit:.0f} s",
                    code == 0 and an.peak(heard) > SOUND,
                    f"exit code {code} after {took:.2f} s; peak {an.peak(heard):.0f} before the signal")
            found = self.sanitizer_report()
            r.check(f"no sanitizer report after {name}", found is None, found or "none")

    def box_keeps_stream(self) -> None:
        """The "MaxEventsExceeded" box comes from the worker's rebuild step; while it stands open
        the stream must go on refilling, so it plays chainsw.wav on without a repeat."""
        r = self.report
        chainsw, rate = self.wave("chainsw.wav")
        caption = os.path.basename(self.args.demo)
        t_play = self.click("bPlayStream")
        self.click("bPlayLooping")
        self.rec.wait_until(t_play + 0.5)
        # Quicker than the clicks elsewhere: ten copies (of a 0.5 s sound) must overlap.
        self.alive()
        self.log_event("click bPlayMultiFromList x10", click(*self.rect("bPlayMultiFromList").center(), repeat=10, delay_ms=25))
        self.wait_for(lambda: self.screen.find_window(caption, self.demo.pid) is not None,
                      "no MaxEventsExceeded box after ten copies over the loop and the stream")
        t_box = time.monotonic()
        self.screenshot("max-events-box")
        self.rec.wait_until(t_box + 5.0)
        box = self.screen.find_window(caption, self.demo.pid)
        held = box is not None
        if held:
            self.screen.close(box)
        self.log_event("box closed", time.monotonic())
        end_by = t_play + len(chainsw) / rate + 6.0
        t_idle = self.wait_enabled("bPlayStream", "bPlayStream was not enabled again after the stream's end",
                                   timeout=end_by - time.monotonic())
        self.rec.wait_until(t_idle + 0.5)
        lead = int(OPEN_REWIND * an.RATE)  # as in streaming()
        start = self.rec.frame_at(t_play) - lead
        seg = self.rec.mono(start, self.rec.frame_at(t_idle + 0.5))
        first = an.find_start(seg, chainsw)
        # Until the copies have ended and the loop has stopped, other sounds lie over the stream:
        # it is followed from there on.
        block = 1024
        clear_from = max(0, -(-(self.rec.frame_at(t_box + 1.0) - start - first) // block) * block)
        rest = chainsw[clear_from:]
        al = an.align(seg, rest, first + clear_from, block=block)
        in_order, detail = al.judge(seg, rest, self.args.period)
        # A stream held up replays its buffer: the file then matches only later, after the repeats.
        prompt = 0 <= first < an.RATE // 4 + lead
        r.check("the stream plays chainsw.wav on in order while the MaxEventsExceeded box stands open 5 s",
                in_order and held and prompt, ("" if held else "the box had closed by itself; ")
                + f"chainsw.wav matches from {1000 * (first - lead) / an.RATE:.0f} ms after the click (want under 250 ms), "
                f"judged from {clear_from / an.RATE:.1f} s into it (box open at {t_box - t_play:.1f} s): {detail}")

    def short_run(self) -> None:
        self.create()
        t = self.click("bPlayStatic")
        self.rec.wait_until(t + 0.3)
        self.click("bPlayLooping")
        self.click("bPlayStream")
        self.click("bPlayMultiFromList", repeat=3)
        t_copies = time.monotonic()
        heard = self.sound(t, t_copies)
        self.report.check("the clicks give sound", an.peak(heard) > SOUND, f"peak {an.peak(heard):.0f}")
        self.close(while_playing=True)
        self.signals()

    def pipewire_run(self) -> None:
        """The sound checks on PipeWire and the figures of its two outputs (see pipewire_run.py)."""
        try:
            pipewire_run.run_all(self)
        except RuntimeError as e:
            raise Abort(str(e))

    def full_run(self) -> None:
        self.create()
        self.idle_cost()
        self.static_sound(20)
        self.looping()
        self.streaming()
        self.multiple(5)
        self.paplay_cpu()
        self.side_by_side()
        self.sdl_client_trigger_to_sound()
        self.first_sound_after_idle()
        self.box_keeps_stream()
        self.sound_server_loss()
        self.close()
        self.sdl_output_round()
        self.signals()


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
        run = Run(args, report)
        run.warm_up_sound_server()
        run.start_recording()
        run.start_demo(pipewire_run.NATIVE.environment() if args.mode == "pipewire" else None)
        {"full": run.full_run, "short": run.short_run, "pipewire": run.pipewire_run}[args.mode]()
    except (Abort, RecordingStalled, subprocess.SubprocessError, OSError) as e:
        report.check("run", False, str(e))
    finally:
        if run is not None:
            if run.demo is not None:
                if run.demo.poll() is None:
                    run.demo.kill()
                    run.demo.wait()
                run.unregister(run.demo.pid)
            if run.rec is not None:
                run.rec.stop()
                run.unregister(run.rec.pid)
            server_loss.stop_server(run)
    print(f"e2e: {report.passed} passed, {report.failed} failed", flush=True)
    return 0 if report.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
