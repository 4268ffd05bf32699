#!/usr/bin/python3
"""Samples the screen and counts, per wall tile, how often its picture changes.

    preview_wall_sampler.py SECONDS COLUMNS ROWS N WIDTH HEIGHT

The wall's window is WIDTH x HEIGHT at the top left of the screen (no window
manager under Xvfb). The poster changes the shade of a band at the top of
every frame, so each change at a tile's band is one frame shown. Prints one
line per tile: its index and the frames per second it showed.
"""
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

seconds, columns, rows, n, width, height = (float(sys.argv[1]), *map(int, sys.argv[2:7]))
gap = 2
cell_w = (width - gap * (columns - 1)) / columns
cell_h = (height - gap * (rows - 1)) / rows
aspect = 1080 / 2400
points = []
for i in range(n):
    c, r = i % columns, i // columns
    pic_w = min(cell_w, cell_h * aspect)
    pic_h = pic_w / aspect
    top = r * (cell_h + gap) + (cell_h - pic_h) / 2
    points.append((int(c * (cell_w + gap) + cell_w / 2), int(top + pic_h / 16)))

root = Gdk.get_default_root_window()
last = [None] * n
changes = [0] * n
samples = 0
start = time.monotonic()
while time.monotonic() - start < seconds:
    pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, width, height)
    data = pixbuf.get_pixels()
    stride, channels = pixbuf.get_rowstride(), pixbuf.get_n_channels()
    for i, (x, y) in enumerate(points):
        shade = data[y * stride + x * channels]
        if last[i] is not None and abs(shade - last[i]) > 20:
            changes[i] += 1
        last[i] = shade
    samples += 1
elapsed = time.monotonic() - start
print(f"samples {samples / elapsed:.1f} per second")
for i in range(n):
    print(f"tile {i} {changes[i] / elapsed:.1f}")
