"""What the steps of the end-to-end run (checks.py, figures.py) drive the demo with: its process,
its window, the recording of the sink's monitor, the trace of its notifications, and the report
that counts the checks and prints the figures."""
from __future__ import annotations

import os
import re
import subprocess
import time
import wave
from dataclasses import dataclass

import numpy as np

import analysis as an
import costs
from layout import Rect, read_layout
from recorder import Recorder
from xwin import Screen, click, save_png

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
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak|Thread|Memory)Sanitizer|runtime error:|WARNING: ThreadSanitizer")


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


@dataclass
class Looks:
    """The caption areas of the play buttons (bPlayStream, bPlayStatic) as drawn at start-up,
    disabled, and once the sound device is created, enabled; alike for every start of the demo."""
    disabled: dict[str, np.ndarray]
    enabled: dict[str, np.ndarray]


@dataclass
class Created:
    """What the click on bCreateSoundObject (checks.create) hands on."""
    at: float       # when it was clicked
    looks: Looks


class Harness:
    def __init__(self, args, report: Report):
        self.args = args
        self.report = report
        _, self.layout = read_layout(args.ui)
        self.demo_dir = os.path.dirname(args.demo)
        self.screen = Screen()
        self.shot = 0                                    # screenshots taken
        self.rec: Recorder | None = None                 # the recording of the sink's monitor
        self.new_server: subprocess.Popen | None = None  # the sound server that server_loss starts
        # The demo now running, and what its start set up (see start_demo).
        self.demo: subprocess.Popen | None = None
        self.window = None
        self.origin = (0, 0)
        self.starts = 0
        self.started = 0.0
        self.trace_path = ""
        self.demo_err = None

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

    def server_pid(self) -> int:
        """The sound server now running (a second one once the server-loss check has begun)."""
        return self.new_server.pid if self.new_server is not None else self.args.sound_server_pid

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
        self.starts += 1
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

    def start_with_sound_object(self, looks: Looks, output: dict[str, str] | None = None) -> None:
        """A fresh demo, its sound device created: for checks that end a demo of their own."""
        self.start_demo(output)
        self.click("bCreateSoundObject")
        self.wait_controls_enabled(looks.disabled)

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

    def stop_all(self) -> None:
        """At the end, whatever happened: the demo and the recorder are ended and reaped."""
        if self.demo is not None:
            if self.demo.poll() is None:
                self.demo.kill()
                self.demo.wait()
            self.unregister(self.demo.pid)
        if self.rec is not None:
            self.rec.stop()
            self.unregister(self.rec.pid)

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

    def button_looks(self, name: str, looks: Looks) -> str:
        """'enabled' or 'disabled', whichever look the caption area is nearer to. The border is
        left out: keyboard focus draws there."""
        now = self.pixels(name, inset=5)
        de = float(np.abs(now - looks.enabled[name]).mean())
        dd = float(np.abs(now - looks.disabled[name]).mean())
        return "enabled" if de < dd else "disabled"

    def wait_enabled(self, name: str, looks: Looks, failure: str, timeout: float = HANG) -> float:
        """Waits until the button looks enabled again; the time it did."""
        return self.wait_for(lambda: self.button_looks(name, looks) == "enabled", failure, timeout)

    def wait_controls_enabled(self, disabled: dict[str, np.ndarray]) -> None:
        """Once bCreateSoundObject has been clicked: waits until bPlayStatic is drawn otherwise
        than in its `disabled` look (Looks.disabled), as at start-up."""
        self.wait_for(lambda: float(np.abs(self.pixels("bPlayStatic", 5) - disabled["bPlayStatic"]).mean()) > 1,
                      "the controls were not enabled after bCreateSoundObject")

    # --- sound ---------------------------------------------------------------------------------

    def sound(self, t_from: float, t_to: float) -> np.ndarray:
        return self.rec.mono(self.rec.frame_at(t_from), self.rec.frame_at(t_to))

    def first_sound(self, t: float, within: float) -> int | None:
        """Frames from the moment t to the first sound heard within `within` seconds of it, or
        None when there was none."""
        self.rec.wait_until(t + within)
        return an.first_above(self.rec.mono(self.rec.frame_at(t), self.rec.frame_at(t + within)), SOUND)

    def wave(self, name: str) -> tuple[np.ndarray, int]:
        return an.read_wave(os.path.join(self.demo_dir, name))

    def block_align(self, name: str) -> int:
        """Bytes per frame of a wave file, as its buffer holds them."""
        with wave.open(os.path.join(self.demo_dir, name), "rb") as w:
            return w.getsampwidth() * w.getnchannels()

    def traced(self, t_from: float, t_to: float) -> list[an.Signalled]:
        """The notifications that the demo's mixer signalled between two moments."""
        with open(self.trace_path) as f:
            return [s for s in an.read_trace(f.read()) if t_from <= s.t <= t_to]
