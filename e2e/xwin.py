"""The X side: finding the demo's window, input through xdotool, pixels of screen regions,
and closing the window the way a window manager asks a client to."""
from __future__ import annotations

import subprocess
import time

import numpy as np
from Xlib import X, display
from Xlib.protocol import event

# Where the pointer rests between actions, away from every control (hover changes their look).
REST = (1000, 740)


class Screen:
    def __init__(self):
        self.d = display.Display()
        self.root = self.d.screen().root
        self.wm_protocols = self.d.intern_atom("WM_PROTOCOLS")
        self.wm_delete = self.d.intern_atom("WM_DELETE_WINDOW")
        self.net_wm_pid = self.d.intern_atom("_NET_WM_PID")

    def find_window(self, title: str, pid: int):
        """The viewable top-level window with this title that belongs to the process, or None."""
        for w in self.root.query_tree().children:
            try:
                attrs = w.get_attributes()
                if attrs.map_state != X.IsViewable:
                    continue
                name = w.get_wm_name()
                prop = w.get_full_property(self.net_wm_pid, X.AnyPropertyType)
            except Exception:  # the window went away meanwhile
                continue
            if name == title and (prop is None or pid in prop.value):
                return w
        return None

    def origin(self, window) -> tuple[int, int]:
        """Screen position of the window's client area."""
        pos = window.translate_coords(self.root, 0, 0)
        return -pos.x, -pos.y

    def size(self, window) -> tuple[int, int]:
        g = window.get_geometry()
        return g.width, g.height

    def grab(self, x: int, y: int, w: int, h: int) -> np.ndarray:
        """The region's pixels as an h x w x 3 array (RGB)."""
        img = self.root.get_image(x, y, w, h, X.ZPixmap, 0xFFFFFFFF)
        a = np.frombuffer(img.data, dtype=np.uint8).reshape(h, w, 4)
        return a[:, :, 2::-1].astype(np.int16)

    def close(self, window) -> None:
        msg = event.ClientMessage(window=window, client_type=self.wm_protocols,
                                  data=(32, [self.wm_delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(msg, event_mask=X.NoEventMask)
        self.d.flush()


def xdotool(*args: str | int) -> float:
    """Runs xdotool and returns the time at which it had sent its events."""
    subprocess.run(["xdotool", *map(str, args)], check=True)
    return time.monotonic()


def click(x: int, y: int, repeat: int = 1, delay_ms: int = 60) -> float:
    """Clicks `repeat` times; returns the time of the last click. xdotool waits `delay_ms`
    after every click, the last one too."""
    if repeat == 1:
        return xdotool("mousemove", x, y, "click", "--delay", 0, 1, "mousemove", *REST)
    done = xdotool("mousemove", x, y, "click", "--repeat", repeat, "--delay", delay_ms, 1, "mousemove", *REST)
    return done - delay_ms / 1000.0


def drag(x: int, y: int, to_y: int, steps: int = 6) -> tuple[float, float]:
    """Presses at (x, y), moves in steps to (x, to_y) and releases; returns press and release times."""
    args: list[str | int] = ["mousemove", x, y, "mousedown", 1]
    for i in range(1, steps + 1):
        args += ["sleep", "0.03", "mousemove", x, y + (to_y - y) * i // steps]
    args += ["sleep", "0.03", "mouseup", 1, "mousemove", *REST]
    begun = time.monotonic()
    return begun, xdotool(*args)


def save_png(path: str, x: int, y: int, w: int, h: int) -> None:
    subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", path],
                   check=False, stderr=subprocess.DEVNULL)
