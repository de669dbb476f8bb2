"""Checks on the recorded sound: levels, onsets, envelopes and sample-accurate alignment.

Signals are float64 mono arrays in 16-bit units at the recording's rate (stereo is mixed down
as (L + R) / 2, which is how the mono reference files come out of the mixer as well).
"""
from __future__ import annotations

import wave
from dataclasses import dataclass

import numpy as np

RATE = 22050


def read_wave(path: str) -> tuple[np.ndarray, int]:
    """A PCM wave file as a mono float array in 16-bit units, and its rate."""
    with wave.open(path, "rb") as w:
        width, channels, rate = w.getsampwidth(), w.getnchannels(), w.getframerate()
        raw = w.readframes(w.getnframes())
    if width == 1:
        samples = (np.frombuffer(raw, dtype=np.uint8).astype(np.float64) - 128.0) * 256.0
    elif width == 2:
        samples = np.frombuffer(raw, dtype="<i2").astype(np.float64)
    else:
        raise ValueError(f"{path}: {8 * width}-bit samples are not handled here")
    return samples.reshape(-1, channels).mean(axis=1), rate


def to_rate(x: np.ndarray, rate: int, target: int = RATE) -> np.ndarray:
    """Linear resampling; only used where envelopes are compared, not samples."""
    if rate == target:
        return x
    n = int(round(len(x) * target / rate))
    return np.interp(np.arange(n) * rate / target, np.arange(len(x)), x)


def stereo_to_mono(interleaved: np.ndarray) -> np.ndarray:
    frames = interleaved[: len(interleaved) // 2 * 2].reshape(-1, 2).astype(np.float64)
    return frames.mean(axis=1)


def peak(x: np.ndarray) -> float:
    return float(np.max(np.abs(x))) if len(x) else 0.0


def first_above(x: np.ndarray, threshold: float) -> int | None:
    hits = np.flatnonzero(np.abs(x) > threshold)
    return int(hits[0]) if len(hits) else None


def last_above(x: np.ndarray, threshold: float) -> int | None:
    hits = np.flatnonzero(np.abs(x) > threshold)
    return int(hits[-1]) if len(hits) else None


def envelope(x: np.ndarray, window: int) -> np.ndarray:
    """RMS per window of `window` samples."""
    n = len(x) // window
    return np.sqrt(np.mean(x[: n * window].reshape(n, window) ** 2, axis=1))


def envelope_correlation(recorded: np.ndarray, reference: np.ndarray, window: int, max_shift: int) -> float:
    """Best Pearson correlation of the two RMS envelopes over shifts of up to `max_shift` windows."""
    a, b = envelope(recorded, window), envelope(reference, window)
    best = -1.0
    for shift in range(0, max_shift + 1):
        seg = a[shift : shift + len(b)]
        if len(seg) < len(b):
            break
        if np.std(seg) == 0 or np.std(b) == 0:
            continue
        best = max(best, float(np.corrcoef(seg, b)[0, 1]))
    return best


def xcorr(signal: np.ndarray, template: np.ndarray) -> np.ndarray:
    """Cross-correlation c[k] = sum_n signal[k + n] * template[n], for every k where the template fits."""
    n = len(signal) + len(template)
    size = 1 << (n - 1).bit_length()
    spectrum = np.fft.rfft(signal, size) * np.conj(np.fft.rfft(template, size))
    full = np.fft.irfft(spectrum, size)
    return full[: len(signal) - len(template) + 1]


def window_energy(signal: np.ndarray, length: int) -> np.ndarray:
    """e[k] = sum of signal[k .. k+length-1] squared, for every k where the window fits."""
    c = np.concatenate([[0.0], np.cumsum(signal.astype(np.float64) ** 2)])
    return c[length:] - c[: len(c) - length]


def normalised_xcorr(signal: np.ndarray, template: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The raw cross-correlation and the same divided by both energies (1 where the signal is a
    positive multiple of the template), for every k where the template fits."""
    c = xcorr(signal, template)
    norm = np.sqrt(np.maximum(window_energy(signal, len(template)), 0) * float(np.dot(template, template)))
    return c, np.divide(c, norm, out=np.zeros_like(c), where=norm > 1e-9 * norm.max(initial=1.0))


def best_lag(signal: np.ndarray, template: np.ndarray) -> int:
    return int(np.argmax(normalised_xcorr(signal, template)[1]))


def find_start(recording: np.ndarray, reference: np.ndarray) -> int:
    """Where in the recording the reference begins, from the correlation of the whole of both
    (a short piece of a buzzing sound would match at every period). May be negative when the
    recording begins after the reference did."""
    size = 1 << (len(recording) + len(reference) - 1).bit_length()
    full = np.fft.irfft(np.fft.rfft(recording, size) * np.conj(np.fft.rfft(reference, size)), size)
    # Lags 0 .. len(recording)-1 sit at the front, negative lags wrap around to the back.
    lags = np.concatenate([full[: len(recording)], full[size - len(reference) + 1 :]])
    k = int(np.argmax(lags))
    return k if k < len(recording) else k - len(lags)


@dataclass
class Alignment:
    start: int              # index in the recording of the reference's first sample
    block: int              # block length in samples
    shifts: np.ndarray      # per block: local shift in samples against `start` (0 when in place)
    correlations: np.ndarray  # per block: normalised correlation at that shift
    gains: np.ndarray       # per block: least-squares gain of the recording against the reference
    checked: np.ndarray     # per block: whether the reference has enough energy to judge it

    def worst_shift(self) -> int:
        s = self.shifts[self.checked]
        return int(np.max(np.abs(s))) if len(s) else 0

    def worst_correlation(self) -> float:
        c = self.correlations[self.checked]
        return float(np.min(c)) if len(c) else 0.0

    def judge(self, recording: np.ndarray, reference: np.ndarray, longest: int,
              loose: np.ndarray | None = None) -> tuple[bool, str]:
        """In order when no gap, repeat or skip is longer than `longest` samples.

        Blocks that match their reference closely fix the shift; between two of them the shift
        may change (a gap or repeat of that many samples), and the blocks in between must be
        explained by the shifts on either side but for at most `longest` samples. Blocks flagged
        `loose` (the level changed inside them) only have to match roughly."""
        n = len(self.checked)
        loose = np.zeros(n, dtype=bool) if loose is None else loose
        good = self.checked & (self.correlations >= 0.97)
        if not good.any():
            return False, "no block of the recording matches the reference"
        worst_loose = float(np.min(self.correlations[self.checked & loose & ~good], initial=1.0))
        events = []  # (time in the reference, samples of shift change, samples unexplained)
        ks = np.flatnonzero(good)
        for a, b in zip(ks, ks[1:]):
            jump = int(self.shifts[b] - self.shifts[a])
            between = [k for k in range(a + 1, b) if self.checked[k] and not loose[k]]
            if jump == 0 and not between:
                continue
            lost = 0
            for k in between:
                ref = reference[k * self.block : (k + 1) * self.block]
                g = self.gains[a]
                tol = 0.05 * g * np.sqrt(np.mean(ref ** 2)) + 8.0
                errs = []
                for shift in (self.shifts[a], self.shifts[b]):
                    at = self.start + k * self.block + shift
                    seg = recording[max(0, at) : at + self.block]
                    seg = np.pad(seg, (0, self.block - len(seg))) if len(seg) < self.block else seg
                    errs.append(np.abs(seg - g * ref))
                lost += int(np.sum(np.minimum(*errs) > tol))
            if jump or lost:
                events.append((b * self.block / RATE, jump, lost))
        # What comes before the first close match and after the last counts the same way.
        head = int(ks[0]) * self.block
        tail = int(np.sum(self.checked[ks[-1] + 1 :])) * self.block
        worst = max([abs(j) for _, j, _ in events] + [l for _, _, l in events] + [head, tail], default=0)
        ok = worst <= longest and worst_loose >= 0.5
        shown = ", ".join(f"{j:+d} shift / {l} off at {t:.2f} s" for t, j, l in events[:5]) or "none"
        return ok, (f"{int(self.checked.sum())} blocks of {self.block} samples, gaps or repeats: {shown}; "
                    f"{head} samples before the first close match and {tail} after the last "
                    f"(allowed up to {longest} samples each)"
                    + (f", worst block while the level moves {worst_loose:.3f}" if loose.any() else ""))


def align(recording: np.ndarray, reference: np.ndarray, start: int, block: int = 1024,
          search: int = 2048, min_rms: float = 30.0) -> Alignment:
    """Follows the reference through the recording block by block from `start`.

    Each block of the reference is looked for within +-`search` samples of where it should be.
    A gap, a repeat or a skip in the recording shows as a block whose shift is not 0, or (when
    it is longer than the search) as a block with a poor correlation.
    """
    count = len(reference) // block
    shifts = np.zeros(count, dtype=np.int64)
    corrs = np.zeros(count)
    gains = np.zeros(count)
    checked = np.zeros(count, dtype=bool)
    for k in range(count):
        ref = reference[k * block : (k + 1) * block]
        energy = float(np.dot(ref, ref))
        if np.sqrt(energy / block) < min_rms:
            continue
        lo = max(0, start + k * block - search)
        hi = min(len(recording), start + (k + 1) * block + search)
        if hi - lo < block:
            checked[k] = True
            continue
        c, nc = normalised_xcorr(recording[lo:hi], ref)
        i = int(np.argmax(nc))
        shifts[k] = lo + i - (start + k * block)
        corrs[k] = nc[i]
        gains[k] = c[i] / energy
        checked[k] = True
    return Alignment(start, block, shifts, corrs, gains, checked)


def db(ratio: float) -> float:
    return 20.0 * np.log10(ratio) if ratio > 0 else float("-inf")


@dataclass
class Copy:
    offset: int
    gain: float


def find_copies(recording: np.ndarray, template: np.ndarray, count: int) -> list[Copy]:
    """Explains the recording as a sum of `count` shifted, scaled copies of the template.

    Greedy: the best-fitting copy is found and subtracted, then the next. Returns the copies in
    time order. Where the sum clips the gains come out a little low.
    """
    residual = recording.astype(np.float64).copy()
    t_energy = float(np.dot(template, template))
    copies = []
    for _ in range(count):
        c, nc = normalised_xcorr(residual, template)
        k = int(np.argmax(nc))
        g = float(c[k] / t_energy)
        residual[k : k + len(template)] -= g * template
        copies.append(Copy(k, g))
    return sorted(copies, key=lambda c: c.offset)


def unexplained(recording: np.ndarray, template: np.ndarray, offsets: list[int]) -> float:
    """Energy of the recording that unscaled copies at these offsets, summed and clipped to
    16 bits as a mixer does, leave over; as a share of the recording's energy."""
    model = np.zeros(len(recording))
    for k in offsets:
        part = template[: max(0, len(recording) - k)]
        model[k : k + len(part)] += part
    model = np.clip(model, -32768, 32767)
    total = float(np.dot(recording, recording))
    rest = recording - model
    return float(np.dot(rest, rest)) / total if total > 0 else 1.0


# --- notification timing ---------------------------------------------------------------------
# The mixer can write one line per event that it sets for a buffer notification to a file
# descriptor (SOUNDPARTS_TRACE_FD):  signal <CLOCK_MONOTONIC ns> <buffer bytes> <offset|stop>.
# Against the recording, each line says how long after (or before) its offset was heard the
# event was set.

@dataclass
class Signalled:
    t: float                # CLOCK_MONOTONIC seconds (the clock of time.monotonic())
    buffer_bytes: int
    offset: int | None      # None for a stop entry


def read_trace(text: str) -> list[Signalled]:
    """The trace's lines in the order written. A last line without its newline is still being
    written and is left out; any other line that is not in the format is an error."""
    lines = text.split("\n")
    if lines and lines[-1] != "":
        lines = lines[:-1]
    out = []
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        parts = line.split()
        try:
            if len(parts) != 4 or parts[0] != "signal":
                raise ValueError
            ns, size = int(parts[1]), int(parts[2])
            offset = None if parts[3] == "stop" else int(parts[3])
            if ns < 0 or size <= 0 or (offset is not None and not 0 <= offset < size):
                raise ValueError
        except ValueError:
            raise ValueError(f"trace line {number} is not 'signal NS BYTES OFFSET|stop': {line!r}") from None
        out.append(Signalled(ns / 1e9, size, offset))
    return out


@dataclass
class Timed:
    t: float         # when the event was set
    position: int    # bytes played from the start of play to the offset: pass * size + offset
    lag: float       # t minus the moment the offset was heard, in seconds (negative: early)


def time_notifications(signals: list[Signalled], buffer_bytes: int, block_align: int, heard_at) -> list[Timed]:
    """Ties each offset notification of one buffer that plays from its start (looping, or
    refilled as a stream) to the pass whose hearing of the offset lies nearest to it.
    `heard_at(frame)` is the time at which the frame'th frame since the start of play was heard
    (it keeps counting across passes). Stop entries and other buffers are left out."""
    per_pass = buffer_bytes // block_align
    out = []
    for s in signals:
        if s.buffer_bytes != buffer_bytes or s.offset is None:
            continue
        base = s.offset // block_align
        t0 = heard_at(base)
        period = heard_at(base + per_pass) - t0
        guess = max(0, int(round((s.t - t0) / period))) if period > 0 else 0
        k = min((j for j in (guess - 1, guess, guess + 1) if j >= 0),
                key=lambda j: abs(s.t - heard_at(base + j * per_pass)))
        out.append(Timed(s.t, k * buffer_bytes + s.offset, s.t - heard_at(base + k * per_pass)))
    return out


def order_faults(timed: list[Timed], offsets: list[int], buffer_bytes: int) -> tuple[int, int]:
    """Between the first and the last of them, in the order set: how many notification
    positions were passed without being signalled, and how many were signalled again or out of
    cursor order."""
    offs = sorted(set(offsets))

    def below(position: int) -> int:  # notification positions before this one
        return (position // buffer_bytes) * len(offs) + int(np.searchsorted(offs, position % buffer_bytes))

    missed = again = 0
    for a, b in zip(timed, timed[1:]):
        if b.position <= a.position:
            again += 1
        else:
            missed += below(b.position) - below(a.position) - 1
    return missed, again


def lag_summary(lags: list[float]) -> str:
    ms = sorted(1000 * x for x in lags)
    if not ms:
        return "none"
    p90 = float(np.percentile(ms, 90))
    return (f"p50 {float(np.median(ms)):+.1f} ms, p90 {p90:+.1f} ms, max {ms[-1]:+.1f} ms, "
            f"min {ms[0]:+.1f} ms over {len(ms)}")
