"""Reads the end of the demo's log (ListBox1) from the screen.

After the copies have ended the log holds, from the top:
    New Sound: #0 ... New Sound: #(n-1), then pairs of Free #0 and JumpList: (n-1) ... 0.
Nothing here knows the font. The digit shapes are learnt from the log itself: the first n lines
say "New Sound: #" followed by 0 to n-1, so their last characters are the digits 0 to n-1. The
end of the log is then read with those: the last line must end in the digit 0 and the line two
above it in 1, with the same text in front; the lines before each of them ("Free #0") must be
alike and differ in front.
"""
from __future__ import annotations

import time

import numpy as np

from xwin import REST, xdotool

INK = 0.3          # darker than the background by this share counts as ink
FRAME = 1          # the list box's own frame
SCROLLBAR = 17     # room for the vertical scroll bar at the right
DIGIT = 5          # columns taken from the right end of a line: one digit of a small font


class Line:
    def __init__(self, dark: np.ndarray, top: int, height: int):
        self.top = top
        self.dark = dark[top : top + height]
        cols = np.flatnonzero((self.dark > INK).any(axis=0))
        self.right = int(cols[-1])

    def last_char(self) -> np.ndarray:
        """The last DIGIT columns up to the rightmost ink, padded on the left if need be."""
        crop = self.dark[:, max(0, self.right + 1 - DIGIT) : self.right + 1]
        return np.pad(crop, ((0, 0), (DIGIT - crop.shape[1], 0)))

    def front(self) -> np.ndarray:
        return self.dark[:, : max(0, self.right + 1 - DIGIT)]


def darkness(pixels: np.ndarray) -> np.ndarray:
    gray = pixels.mean(axis=2) / 255.0
    inner = gray[FRAME:-FRAME, FRAME:-SCROLLBAR]
    return np.clip(np.median(inner) - inner, 0.0, 1.0)


def read_lines(pixels: np.ndarray) -> list[Line]:
    dark = darkness(pixels)
    rows = (dark > INK).any(axis=1)
    bands, start = [], None
    for y, on in enumerate(list(rows) + [False]):
        if on and start is None:
            start = y
        elif not on and start is not None:
            bands.append((start, y))
            start = None
    # A line cut by the top edge of the view is not read.
    bands = [b for b in bands if b[0] > 0]
    if not bands:
        return []
    # Every entry starts with a capital, so a band's top is the line's cap height; give every
    # line the height of the tallest band so that characters compare row for row. A line cut
    # by the bottom edge does not fit that height.
    height = max(b - a for a, b in bands)
    return [Line(dark, a, height) for a, _ in bands if a + height <= len(rows)]


def _shifted(a: np.ndarray, shift: float) -> np.ndarray:
    """The image moved right by a fraction of a pixel or more (linear interpolation)."""
    x = np.arange(a.shape[1]) - shift
    return np.stack([np.interp(x, np.arange(a.shape[1]), row, left=0.0, right=0.0) for row in a])


def distance(a: np.ndarray, b: np.ndarray) -> float:
    """Mean difference of two darkness images, allowing one to sit up to a pixel aside: the
    same character drawn at another place along a line falls on another fraction of a pixel."""
    return min(float(np.abs(_shifted(a, s) - b).mean()) for s in np.arange(-1.0, 1.01, 0.25))


def same_front(a: Line, b: Line) -> bool:
    fa, fb = a.front(), b.front()
    w = min(fa.shape[1], fb.shape[1])
    return fa.shape[1] == fb.shape[1] and float(np.abs(fa[:, :w] - fb[:, :w]).mean()) < 0.02


def read_digit(glyph: np.ndarray, digits: list[np.ndarray]) -> tuple[int | None, str]:
    """The digit that the glyph is clearly nearest to, or None."""
    d = [distance(glyph, t) for t in digits]
    order = np.argsort(d)
    best, second = d[order[0]], d[order[1]]
    clear = best < 0.6 * second
    return (int(order[0]) if clear else None), f"{best:.3f}/{second:.3f}"


def scroll(run, button: int) -> np.ndarray:
    """Turns the wheel over the list until the view stops changing; returns the view."""
    x, y = run.rect("ListBox1").center()
    view = run.pixels("ListBox1")
    for _ in range(10):
        xdotool("mousemove", x, y, "click", "--repeat", 5, "--delay", 20, button, "mousemove", *REST)
        time.sleep(0.1)  # the repaint after the last wheel step
        now = run.pixels("ListBox1")
        if np.array_equal(now, view):
            break
        view = now
    return view


def ends_with_jumplist_zero(run, empty_log: np.ndarray, copies: int) -> tuple[bool, str]:
    if read_lines(empty_log):
        return False, "the log was not empty after bClearBox"
    top = read_lines(scroll(run, 4))
    bottom = read_lines(scroll(run, 5))
    if len(top) < copies:
        return False, f"only {len(top)} lines readable at the top of the log, {copies} expected"
    news = top[:copies]
    if not all(same_front(n, news[0]) for n in news):
        return False, f"the first {copies} lines differ in front of their last character"
    digits = [n.last_char() for n in news]
    for i in range(copies):
        for j in range(i + 1, copies):
            if distance(digits[i], digits[j]) < 0.05:
                return False, f"lines {i + 1} and {j + 1} end in the same character, not in {i} and {j}"
    if len(bottom) < 4:
        return False, f"only {len(bottom)} lines readable at the end of the log"
    free_before, before, free, last = bottom[-4:]
    read = [read_digit(line.last_char(), digits) for line in (before, last)]
    values = [r[0] for r in read]
    # "Free #0" twice, around "JumpList: 1"; its digit follows "#" more closely than the
    # learnt ones do, so it is compared with its twin instead of read.
    frees_ok = (same_front(free, free_before) and distance(free.last_char(), free_before.last_char()) < 0.02
                and not same_front(free, last))
    fronts_ok = same_front(before, last) and not same_front(news[0], last)
    ok = values == [1, 0] and fronts_ok and frees_ok
    shown = ", ".join("?" if v is None else str(v) for v in values)
    return ok, (f"screen regions compared: the last two \"JumpList: \" lines end in {shown} (want 1, 0; "
                f"distances {' '.join(r[1] for r in read)}), their fronts {'alike' if fronts_ok else 'not alike'}, "
                f"the \"Free #\" lines between {'alike' if frees_ok else 'not alike'}; "
                f"{len(top)} lines at the top of the log, {len(bottom)} at its end")
