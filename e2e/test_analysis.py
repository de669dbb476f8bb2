"""The sound checks must see the faults they are there for: run on made-up recordings before
every end-to-end run (python3 -m unittest test_analysis)."""
import unittest

import numpy as np

import analysis as an
import recorder


def buzz(seconds: float, seed: int = 1) -> np.ndarray:
    """A buzzing, strongly periodic sound with a little noise, like the demo's stream."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * an.RATE)) / an.RATE
    phase = np.cumsum(90 + 20 * np.sin(2 * np.pi * 0.3 * t)) / an.RATE
    saw = 2 * (phase % 1) - 1
    return 8000 * saw * (0.6 + 0.4 * np.sin(2 * np.pi * 7 * t)) + 300 * rng.standard_normal(len(t))


class AlignmentTest(unittest.TestCase):
    ref = buzz(3.0)

    def recorded(self, body: np.ndarray, lead: int = 3000) -> np.ndarray:
        return np.concatenate([np.zeros(lead), body, np.zeros(5000)])

    def test_faults_longer_than_a_period_fail(self):
        r, mid, period = self.ref, len(self.ref) // 2, 256
        cases = {
            "in order": (r, True),
            "gap of 60 samples": (np.concatenate([r[:mid], np.zeros(60), r[mid:]]), True),
            "gap of 300 samples": (np.concatenate([r[:mid], np.zeros(300), r[mid:]]), False),
            "repeat of 400 samples": (np.concatenate([r[:mid], r[mid - 400 : mid], r[mid:]]), False),
            "skip of 500 samples": (np.concatenate([r[:mid], r[mid + 500 :]]), False),
            "skip of 3000 samples": (np.concatenate([r[:mid], r[mid + 3000 :]]), False),
            "ends early": (r[: len(r) - 3000], False),
            "another sound in the middle": (np.concatenate([r[:mid], buzz(0.5, seed=7), r[mid + an.RATE // 2 :]]), False),
        }
        for name, (body, in_order) in cases.items():
            with self.subTest(name):
                rec = self.recorded(0.5 * body)
                al = an.align(rec, self.ref, an.find_start(rec, self.ref))
                ok, detail = al.judge(rec, self.ref, period)
                self.assertEqual(ok, in_order, detail)
        al = an.align(self.recorded(0.5 * r), r, 3000)
        self.assertAlmostEqual(float(np.median(al.gains[al.checked])), 0.5, places=3)

    def test_start_is_found_in_a_periodic_sound(self):
        rec = self.recorded(self.ref, lead=1234)
        self.assertEqual(an.find_start(rec, self.ref), 1234)

    def test_missing_start_is_seen(self):
        rec = self.recorded(self.ref[2000:])
        al = an.align(rec, self.ref, an.find_start(rec, self.ref))
        self.assertFalse(al.judge(rec, self.ref, 256)[0])


class CopiesTest(unittest.TestCase):
    template = buzz(0.5, seed=2)[: an.RATE // 2] * np.exp(-np.arange(an.RATE // 2) / 3000)

    def mix(self, offsets):
        out = np.zeros(30000)
        for k in offsets:
            out[k : k + len(self.template)] += self.template
        return np.clip(out, -32768, 32767)

    def test_overlapping_copies_are_explained(self):
        offsets = [1000, 2300, 3500, 4800, 6100]
        rec = self.mix(offsets)
        found = [c.offset for c in an.find_copies(rec, self.template, 5)]
        self.assertEqual(found, offsets)
        self.assertLess(an.unexplained(rec, self.template, found), 0.001)

    def test_a_missing_copy_is_not_explained(self):
        rec = self.mix([1000, 2300, 3500, 4800])
        found = [c.offset for c in an.find_copies(rec, self.template, 5)]
        self.assertGreater(an.unexplained(rec, self.template, found), 0.02)


class EnvelopeTest(unittest.TestCase):
    def test_same_sound_correlates_and_another_does_not(self):
        t = np.arange(an.RATE // 2) / an.RATE
        chirp = 9000 * np.sin(2 * np.pi * (300 + 900 * t) * t) * np.exp(-t * 5)
        other = buzz(0.5, seed=3)[: len(chirp)]
        window = an.RATE // 200
        pad = np.zeros(300)
        self.assertGreater(an.envelope_correlation(np.concatenate([pad, chirp, pad]), chirp, window, 20), 0.99)
        self.assertLess(an.envelope_correlation(np.concatenate([pad, other, pad]), chirp, window, 20), 0.9)


class NotificationTimingTest(unittest.TestCase):
    """A made-up trace of a one-second buffer (4-byte frames, notifications at the last byte of
    each half) that starts being heard at t = 10 s: each line's pass, its lag and the order are
    found."""
    size, align = 88200, 4
    offsets = [size // 2 - 1, size - 1]

    @staticmethod
    def heard_at(frame: int) -> float:
        return 10.0 + frame / an.RATE

    def half(self, n: int) -> int:
        """The position of the n'th half's notification since the start of play."""
        return (n + 1) * self.size // 2 - 1

    def line(self, position: int, lag_ms: float, size: int | None = None) -> str:
        heard = self.heard_at(position // self.align)
        return f"signal {round((heard + lag_ms / 1000) * 1e9)} {size or self.size} {position % self.size}\n"

    def test_passes_lags_and_order(self):
        cases = {
            # name: ((half, lag in ms) of each line in the order written, missed, again)
            "on time over three passes": ([(0, 0.5), (1, 1.0), (2, 2.0), (3, 0.0), (4, 4.0)], 0, 0),
            "early and late": ([(0, -8.0), (1, 12.0)], 0, 0),
            "one left out": ([(0, 1.0), (2, 1.0)], 1, 0),
            "one twice": ([(0, 1.0), (1, 1.0), (1, 30.0)], 0, 1),
        }
        for name, (lines, missed, again) in cases.items():
            with self.subTest(name):
                text = "".join(self.line(self.half(h), lag) for h, lag in lines)
                text += self.line(0, 0.0, size=5600) + f"signal 12000000000 {self.size} stop\n" + "signal 1200"
                signals = an.read_trace(text)
                self.assertEqual(len(signals), len(lines) + 2)  # the unfinished last line is left out
                self.assertIsNone(signals[-1].offset)
                timed = an.time_notifications(signals, self.size, self.align, self.heard_at)
                self.assertEqual([t.position for t in timed], [self.half(h) for h, _ in lines])
                np.testing.assert_allclose([1000 * t.lag for t in timed], [lag for _, lag in lines], atol=1e-3)
                self.assertEqual(an.order_faults(timed, self.offsets, self.size), (missed, again))

    def test_a_line_out_of_format_is_an_error(self):
        for bad in ("signal 5 4000\n", "set 5 4000 10\n", "signal 5 4000 4000\n", "signal x 4000 stop\n"):
            with self.subTest(bad), self.assertRaises(ValueError):
                an.read_trace(bad)


class SinkClockTest(unittest.TestCase):
    """Chunks as the null sink hands them to its monitor: a block at a time, when its first
    frame is due, reaching us a little later (now and then much later), and now and then one
    chunk early, when a new stream wakes the sink. The sink's count may run fast against our
    clock; the moment each frame is heard must still come out within half a millisecond."""

    @staticmethod
    def chunks(blocks_ms: list[tuple[float, float]], drift: float, early_every: float = 0.0, seed: int = 5):
        """(seconds, block length in ms) stretches: arrival times, first frames, due times."""
        rng = np.random.default_rng(seed)
        firsts, frame = [], 0
        for seconds, block_ms in blocks_ms:
            per = max(1, int(round(block_ms / 1000 * an.RATE)))
            end = frame + int(seconds * an.RATE)
            firsts += list(range(frame, end, per))
            frame = firsts[-1] + per
        firsts = np.array(firsts)
        due = 100.0 + firsts / an.RATE / (1 + drift)
        late = 0.0001 + rng.exponential(0.0003, len(due)) + (rng.random(len(due)) < 0.05) * 0.004
        if early_every:  # one chunk 8 ms early that often
            late[np.unique(np.searchsorted(due, np.arange(due[0], due[-1], early_every)))[1:]] = -0.008
        return due + late, firsts, due

    def test_heard_moments(self):
        cases = {  # name: (seconds and block lengths, drift, how often a chunk comes early)
            "10 ms blocks": ([(6.0, 10.0)], 0.0),
            "0.5 ms blocks, the sink 0.17 % fast": ([(6.0, 0.5)], 0.0017),
            "10 ms blocks, one early every 0.3 s": ([(6.0, 10.0)], 0.0, 0.3),
        }
        for name, case in cases.items():
            with self.subTest(name):
                times, firsts, due = self.chunks(*case)
                clock = recorder.SinkClock()
                for t, first in zip(times, firsts):
                    clock.arrived(float(t), int(first))
                for k in np.linspace(len(due) // 10, len(due) - len(due) // 10, 9).astype(int):
                    self.assertAlmostEqual(clock.time_of(int(firsts[k])), due[k], delta=0.0005)
                    self.assertLessEqual(abs(clock.frame_at(float(due[k])) - firsts[k]), 11)


if __name__ == "__main__":
    unittest.main()
