"""Reads the end of the demo's log (ListBox1) from the screen.

After the copies have ended the log holds, from the top:
    New Sound: #0 ... New Sound: #(n-1), then pairs of Free #0 and JumpList: (n-1) ... 0.
Nothing here knows the font. The digit shapes are learnt from the log itself: the first n lines
say "New Sound: #" followed by 0 to n-1, so their last characters are the digits 0 to n-1. The
end of the log is then read with those: the last line must end in the digit 0, the line two
above it in 1 with the same text in front, and the line between them ("Free #0") in 0 with a
different text in front.
"""
from __future__ import annotations

import time

import numpy as np

from xwin import REST, xdotool

INK = 80          # darker than the background by this much counts as ink (0..255 per channel)
FRAME = 3         # the list box's own frame, left out


class Line:
    def __init__(self, ink: np.ndarray, top: int, height: int):
        self.top = top
        self.box = ink[top : top + height]
        cols = np.flatnonzero(self.box.any(axis=0))
        self.left, self.right = int(cols[0]), int(cols[-1])
        # The last character: the last run of ink columns.
        gap = self.right
        while gap >= self.left and self.box[:, gap].any():
            gap -= 1
        self.last = self.box[:, gap + 1 : self.right + 1]
        self.front = self.box[:, : gap + 1]


def _ink(pixels: np.ndarray) -> np.ndarray:
    gray = pixels.mean(axis=2)
    background = np.median(gray)
    return (background - gray) > INK


def read_lines(pixels: np.ndarray) -> list[Line]:
    ink = _ink(pixels[FRAME:-FRAME, FRAME:-FRAME])
    rows = ink.any(axis=1)
    bands, start = [], None
    for y, on in enumerate(list(rows) + [False]):
        if on and start is None:
            start = y
        elif not on and start is not None:
            bands.append((start, y))
            start = None
    # Lines cut by the top or bottom edge of the view are not read.
    bands = [b for b in bands if b[0] > 0 and b[1] < len(rows)]
    if not bands:
        return []
    # Every entry starts with a capital, so a band's top is the line's cap height; give every
    # line the height of the tallest band so that characters compare row for row.
    height = max(b - a for a, b in bands)
    return [Line(ink, a, height) for a, _ in bands if a + height <= len(rows)]


def _distance(a: np.ndarray, b: np.ndarray) -> float:
    """Share of differing pixels between two ink images, padded to the same width on the right."""
    w = max(a.shape[1], b.shape[1])
    pa = np.zeros((a.shape[0], w), dtype=bool)
    pb = np.zeros((b.shape[0], w), dtype=bool)
    pa[:, : a.shape[1]] = a
    pb[:, : b.shape[1]] = b
    union = (pa | pb).sum()
    return float((pa ^ pb).sum() / union) if union else 0.0


def _same(a: np.ndarray, b: np.ndarray) -> bool:
    return _distance(a, b) < 0.15


def _digit(glyph: np.ndarray, digits: list[np.ndarray]) -> int:
    return int(np.argmin([_distance(glyph, d) for d in digits]))


def _scroll(run, button: int) -> np.ndarray:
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
    if not read_lines(empty_log) == []:
        return False, "the log was not empty after bClearBox"
    top = read_lines(_scroll(run, 4))
    bottom = read_lines(_scroll(run, 5))
    if len(top) < copies:
        return False, f"only {len(top)} lines readable at the top of the log, {copies} expected"
    news = top[:copies]
    if not all(_same(n.front, news[0].front) for n in news):
        return False, f"the first {copies} lines do not share their text in front of the number"
    digits = [n.last for n in news]
    for i in range(copies):
        for j in range(i + 1, copies):
            if _same(digits[i], digits[j]):
                return False, f"lines {i + 1} and {j + 1} end in the same character, not in {i} and {j}"
    if len(bottom) < 3:
        return False, f"only {len(bottom)} lines readable at the end of the log"
    last, free, before = bottom[-1], bottom[-2], bottom[-3]
    read = [_digit(before.last, digits), _digit(free.last, digits), _digit(last.last, digits)]
    ok = (read == [1, 0, 0] and _same(before.front, last.front) and not _same(free.front, last.front)
          and not _same(news[0].front, last.front))
    return ok, (f"screen regions compared: last three lines end in {read[0]}, {read[1]}, {read[2]} "
                f"(want 1, 0, 0); texts in front: 1st and 3rd from the end "
                f"{'alike' if _same(before.front, last.front) else 'differ'}, "
                f"2nd {'differs' if not _same(free.front, last.front) else 'alike'}, "
                f"{len(top)} lines at the top, {len(bottom)} at the end")
