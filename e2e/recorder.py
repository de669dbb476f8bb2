"""Records the null sink's monitor with parec and ties recorded frames to the clock.

The sink plays in real time, so frame n is heard at about t0 + n / rate. The null sink renders
a block at a time, as far ahead as its latency (from 0.5 ms up to whatever its shortest-latency
stream asks for), at the moment the block's first frame is due, and hands the block to its
monitor then: each chunk that parec hands over arrives a little after its first frame was due.
The earliest arrival against the chunk's first frame (arrival - frames before it / rate,
minimised) is the best estimate of t0, whatever the sink's latency; taken against the chunk's
last frame it would run early by the block's length, which changes as streams come and go.

The sink's count also drifts against our clock: by about 0.17 % while it renders in 0.5 ms blocks
(each block's time is counted in whole microseconds), a few milliseconds over the seconds that
one estimate would span. So t0 is fitted near the moment asked about: the earliest arrival in
each short bin of the half second around it, and a line through those. Where they do not lie
on a line (the count shifted, as a new stream on the server can make it), the earliest arrival
close by; where nothing has arrived near it yet, the earliest of the latest chunks.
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
NEAR = 2.0       # seconds of the latest arrivals that fix a frame not yet recorded
FIT = 0.5        # seconds of arrivals on either side of a moment that fix its frame
BIN = 0.05       # seconds per bin, whose earliest arrival is one point of the fit


class RecordingStalled(Exception):
    pass


class Recorder:
    def __init__(self, source: str, path: str, register_pid):
        self._path = path
        self._data = bytearray()
        self._t0 = float("inf")
        self._arrivals: list[tuple[float, int]] = []
        self._times: list[float] = []  # the arrivals' times alone, for bisecting
        self._lock = threading.Lock()
        self._grown = threading.Condition(self._lock)
        self._proc = subprocess.Popen(
            ["parec", "--raw", "--format=s16le", f"--rate={RATE}", "--channels=2",
             f"--device={source}", "--latency-msec=10"],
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
                self._times.append(now)
                self._t0 = min(self._t0, now - first / RATE)
                self._grown.notify_all()

    def frames(self) -> int:
        with self._lock:
            return len(self._data) // FRAME_BYTES

    def _t0_near(self, t: float) -> float:
        with self._lock:
            if not self._arrivals:
                return self._t0
            lo = bisect.bisect_left(self._times, t - FIT)
            hi = bisect.bisect_right(self._times, t + FIT)
            if lo == hi:  # nothing arrived near t (later than anything recorded yet)
                lo = bisect.bisect_left(self._times, self._times[-1] - NEAR)
                hi = len(self._times)
                fit = False
            else:
                fit = True
            picked = np.array(self._arrivals[lo:hi])
        times = picked[:, 0]
        offsets = times - picked[:, 1] / RATE
        if not fit:
            return float(np.min(offsets))
        # The earliest arrival of each bin, and a line through them.
        bins = np.floor((times - times[0]) / BIN).astype(np.int64)
        starts = np.flatnonzero(np.r_[True, bins[1:] != bins[:-1]])
        lowest = np.minimum.reduceat(offsets, starts)
        where = times[starts + np.array([int(np.argmin(offsets[a:b])) for a, b in
                                          zip(starts, np.r_[starts[1:], len(offsets)])])]
        close = np.abs(times - t) <= 2 * BIN
        fallback = float(np.min(offsets[close])) if close.any() else float(np.min(offsets))
        if len(lowest) < 4:
            return fallback
        slope, at0 = np.polyfit(where - t, lowest, 1)
        if np.max(np.abs(lowest - (at0 + slope * (where - t)))) > 0.002:
            return fallback
        return float(at0)

    def frame_at(self, t: float) -> int:
        """The frame rendered at monotonic time t."""
        return int(round((t - self._t0_near(t)) * RATE))

    def time_of(self, frame: int) -> float:
        t = self._t0 + frame / RATE
        for _ in range(2):  # the global t0 can be far off after a long drift
            t = self._t0_near(t) + frame / RATE
        return t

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
            started = self._t0 != float("inf")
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
