"""Records the null sink's monitor with parec and ties recorded frames to the clock.

The sink plays in real time, so frame n is heard at about t0 + n / rate. The null sink renders
a block at a time, as far ahead as its latency (from 0.5 ms up to whatever its shortest-latency
stream asks for), at the moment the block's first frame is due, and hands the block to its
monitor then: each chunk that parec hands over arrives a little after its first frame was due.
The earliest arrival against the chunk's first frame (arrival - frames before it / rate,
minimised) is the best estimate of t0, whatever the sink's latency; taken against the chunk's
last frame it would run early by the block's length, which changes as streams come and go.

The sink's count also drifts against our clock: by about 0.17 % while it renders in 0.5 ms blocks
(each block's time is counted in whole microseconds), some milliseconds over the seconds that
one estimate would once span; and a new stream on the server can shift the count. So t0 is
taken from the chunks that arrived within a tenth of a second of the moment asked about (a
wider stretch where too few did), from the latest chunks for a moment not recorded yet. A new
stream or a rewrite wakes the sink early now and then, and it hands over one short chunk ahead
of its time: the third earliest arrival, not the earliest, is taken, so that such a chunk
does not move the frames around it by up to a block.
"""
from __future__ import annotations

import bisect
import os
import subprocess
import threading
import time

import numpy as np

from analysis import RATE, stereo_to_mono

FRAME_BYTES = 4  # s16le, 2 channels
NEAR = 0.1       # seconds of arrivals on either side of a moment that fix its frame
WIDE = 2.0       # the same where fewer than FEW chunks arrived that near, and for the latest ones
FEW = 5
LATENCY_MS = 5   # the recorder's
SPARED = 2       # chunks that may arrive early without moving the estimate


class SinkClock:
    """Ties the sink's frames to our clock from the chunks' arrivals (see above)."""

    def __init__(self):
        self.t0 = float("inf")  # the earliest estimate of all: a first guess
        self._times: list[float] = []
        self._firsts: list[int] = []

    def arrived(self, now: float, first: int) -> None:
        """A chunk whose first frame has index `first` arrived at `now` (in time order)."""
        self._times.append(now)
        self._firsts.append(first)
        self.t0 = min(self.t0, now - first / RATE)

    def t0_near(self, t: float) -> float:
        if not self._times:
            return self.t0
        for reach in (NEAR, WIDE):
            lo = bisect.bisect_left(self._times, t - reach)
            hi = bisect.bisect_right(self._times, t + reach)
            if hi - lo >= FEW:
                break
        else:
            if lo == hi:  # nothing near t (later than anything recorded yet): the latest chunks
                lo, hi = bisect.bisect_left(self._times, self._times[-1] - WIDE), len(self._times)
        offsets = np.array(self._times[lo:hi]) - np.array(self._firsts[lo:hi]) / RATE
        k = min(SPARED, len(offsets) - 1)
        return float(np.partition(offsets, k)[k])

    def frame_at(self, t: float) -> int:
        return int(round((t - self.t0_near(t)) * RATE))

    def time_of(self, frame: int) -> float:
        t = self.t0 + frame / RATE
        for _ in range(2):  # the first guess can be far off after a long drift
            t = self.t0_near(t) + frame / RATE
        return t


class RecordingStalled(Exception):
    pass


class Recorder:
    def __init__(self, source: str, path: str, register_pid):
        self._path = path
        self._data = bytearray()
        self._clock = SinkClock()
        self._arrivals: list[tuple[float, int]] = []
        self._lock = threading.Lock()
        self._grown = threading.Condition(self._lock)
        # At 5 ms, as a level meter records: the sink then reads and hands on blocks of that
        # length, which is also how long a change written after them may wait.
        self._proc = subprocess.Popen(
            ["parec", "--raw", "--format=s16le", f"--rate={RATE}", "--channels=2",
             f"--device={source}", f"--latency-msec={LATENCY_MS}"],
            stdout=subprocess.PIPE, stderr=open(path + ".log", "wb"))
        register_pid(self._proc.pid)
        self.pid = self._proc.pid
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self) -> None:
        fd = self._proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 4096)
            now = time.monotonic()
            with self._lock:
                if not chunk:
                    self._grown.notify_all()
                    return
                # The first whole frame of this chunk (a frame split over two reads counts in
                # the later one).
                first = -(-len(self._data) // FRAME_BYTES)
                self._data += chunk
                self._arrivals.append((now, first))
                self._clock.arrived(now, first)
                self._grown.notify_all()

    def frames(self) -> int:
        with self._lock:
            return len(self._data) // FRAME_BYTES

    def frame_at(self, t: float) -> int:
        """The frame heard at monotonic time t."""
        with self._lock:
            return self._clock.frame_at(t)

    def time_of(self, frame: int) -> float:
        """The monotonic time at which the frame was heard."""
        with self._lock:
            return self._clock.time_of(frame)

    def wait_frames(self, frames: int, timeout: float = 5.0) -> None:
        with self._lock:
            missing = frames - len(self._data) // FRAME_BYTES
            deadline = time.monotonic() + timeout + max(0, missing) / RATE
            while len(self._data) // FRAME_BYTES < frames:
                left = deadline - time.monotonic()
                if left <= 0 or self._proc.poll() is not None:
                    raise RecordingStalled(
                        f"the recording stopped at {len(self._data) // FRAME_BYTES} frames, waiting for {frames}")
                self._grown.wait(left)

    def wait_until(self, t: float, timeout: float = 5.0) -> None:
        """Waits until everything the sink rendered up to monotonic time t has been recorded."""
        with self._lock:
            started = self._clock.t0 != float("inf")
        if not started:
            self.wait_frames(1, timeout)
        self.wait_frames(self.frame_at(t), timeout)

    def mono(self, start: int = 0, end: int | None = None) -> np.ndarray:
        start = max(0, start)
        with self._lock:
            raw = bytes(self._data[start * FRAME_BYTES : None if end is None else end * FRAME_BYTES])
        return stereo_to_mono(np.frombuffer(raw, dtype="<i2"))

    def stop(self) -> None:
        if self._proc.poll() is None:
            self._proc.terminate()
        self._proc.wait()
        self._thread.join(timeout=5)
        with self._lock, open(self._path, "wb") as out:
            out.write(self._data)
        # Each line: the arrival time and the index of the chunk's first frame.
        with self._lock, open(self._path + ".arrivals", "w") as out:
            out.writelines(f"{t:.6f} {n}\n" for t, n in self._arrivals)
