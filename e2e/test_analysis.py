"""The sound checks must see the faults they are there for: run on made-up recordings before
every end-to-end run (python3 -m unittest test_analysis)."""
import unittest

import numpy as np

import analysis as an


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


if __name__ == "__main__":
    unittest.main()
