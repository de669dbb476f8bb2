"""Where each control sits, read from the window's layout file.

Child geometry in the layout is relative to the parent widget; a widget without a geometry of
its own (a central widget) sits at its parent's origin.
"""
from __future__ import annotations

import xml.etree.ElementTree as ET
from dataclasses import dataclass


@dataclass(frozen=True)
class Rect:
    x: int
    y: int
    w: int
    h: int

    def center(self) -> tuple[int, int]:
        return self.x + self.w // 2, self.y + self.h // 2

    def moved(self, dx: int, dy: int) -> "Rect":
        return Rect(self.x + dx, self.y + dy, self.w, self.h)

    def inset(self, d: int) -> "Rect":
        return Rect(self.x + d, self.y + d, self.w - 2 * d, self.h - 2 * d)


def _geometry(widget: ET.Element) -> Rect | None:
    for prop in widget.findall("property"):
        if prop.get("name") == "geometry":
            r = prop.find("rect")
            return Rect(*(int(r.findtext(k)) for k in ("x", "y", "width", "height")))
    return None


def read_layout(path: str) -> tuple[str, dict[str, Rect]]:
    """The top-level widget's name and every named child widget's rectangle relative to the
    top-level window's client area."""
    root = ET.parse(path).getroot().find("widget")
    if root is None:
        raise ValueError(f"{path}: no top-level widget")
    rects: dict[str, Rect] = {}

    def walk(parent: ET.Element, ox: int, oy: int) -> None:
        # Widgets may sit directly in the parent or inside a layout item.
        for child in parent.iter("widget"):
            if child is parent or child in seen:
                continue
            seen.add(child)
            g = _geometry(child) or Rect(0, 0, 0, 0)
            r = g.moved(ox, oy)
            name = child.get("name")
            if name:
                rects[name] = r
            walk(child, r.x, r.y)

    seen: set[ET.Element] = set()
    walk(root, 0, 0)
    return root.get("name", ""), rects
