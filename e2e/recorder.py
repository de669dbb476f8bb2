"""Records the null sink's monitor with parec and ties recorded frames to the clock.

The sink renders in real time, so frame n was rendered at about t0 + n / rate. Each chunk that
parec hands over arrives a little after its last frame was rendered; the earliest arrival
(arrival - frames / rate, minimised) is the best estimate of t0. The sink's clock drifts a little
against ours, and a new stream on the server can shift the count, so t0 is taken from the
chunks within a few seconds of the time asked about.
"""
from __future__ import annotations

import os
import subprocess
import threading
import time

import numpy as np

from analysis import RATE, stereo_to_mono

FRAME_BYTES = 4  # s16le, 2 channels
NEAR = 2.0       # seconds of arrivals around a moment that fix its frame


class RecordingStalled(Exception):
    pass


class Recorder:
    def __init__(self, source: str, path: str, register_pid):
        self._path = path
        self._data = bytearray()
        self._t0 = float("inf")
        self._arrivals: list[tuple[float, int]] = []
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
                self._data += chunk
                frames = len(self._data) // FRAME_BYTES
                self._arrivals.append((now, frames))
                self._t0 = min(self._t0, now - frames / RATE)
                self._grown.notify_all()

    def frames(self) -> int:
        with self._lock:
            return len(self._data) // FRAME_BYTES

    def _t0_near(self, t: float) -> float:
        with self._lock:
            arrivals = np.array(self._arrivals) if self._arrivals else None
        if arrivals is None:
            return self._t0
        near = np.abs(arrivals[:, 0] - t) <= NEAR
        if not near.any():  # later than anything recorded yet: the latest chunks
            near = arrivals[:, 0] >= arrivals[-1, 0] - 2 * NEAR
        picked = arrivals[near]
        return float(np.min(picked[:, 0] - picked[:, 1] / RATE))

    def frame_at(self, t: float) -> int:
        """The frame rendered at monotonic time t."""
        return int(round((t - self._t0_near(t)) * RATE))

    def time_of(self, frame: int) -> float:
        t = self._t0 + frame / RATE
        return self._t0_near(t) + frame / RATE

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
        with self._lock, open(self._path + ".arrivals", "w") as out:
            out.writelines(f"{t:.6f} {n}\n" for t, n in self._arrivals)
