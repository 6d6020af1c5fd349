"""Checks the gallery's icons page screenshot.

The page draws two panels (dark, then light) of 230 numbered cells on a fixed
grid (kit_pages.hpp's IconGrid); every cell shows its icon at 16, 24 and 32
points. Each of those 1,380 squares must hold pixels that differ clearly from
its cell's own background, sampled in the cell's empty bottom-right corner,
and the strip along the cell's right edge must show none: no icon runs into
the next cell.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_screenshot import read_png  # noqa: E402

MARGIN, GAP, COLUMNS, CELL_W, CELL_H = 20, 20, 20, 108, 52
SIZES, SIZE_X, ICONS_Y = (16, 24, 32), (18, 40, 64), 14
ROWS = (230 + COLUMNS - 1) // COLUMNS
PANEL_H = ROWS * CELL_H + 20


def main():
    img = read_png(sys.argv[1])
    height, width, _ = img.shape
    expected = (2 * MARGIN + COLUMNS * CELL_W + 20, 2 * MARGIN + 2 * PANEL_H + GAP)
    if (width, height) != expected:
        print(f"screenshot is {width} x {height}, expected {expected[0]} x {expected[1]}")
        return 1
    failures = []
    for panel, name in enumerate(("dark", "light")):
        top = MARGIN + panel * (PANEL_H + GAP)
        for kind in range(230):
            cx = MARGIN + 10 + (kind % COLUMNS) * CELL_W
            cy = top + 10 + (kind // COLUMNS) * CELL_H
            background = img[cy + CELL_H - 8, cx + CELL_W - 8].astype(np.int32)
            for side, x in zip(SIZES, SIZE_X):
                centre_y = cy + ICONS_Y + 16
                x0, y0 = cx + x, int(centre_y - side / 2)
                square = img[y0:y0 + side, x0:x0 + side].astype(np.int32)
                ink = np.max(np.abs(square - background), axis=2) > 40
                if ink.sum() < 3:
                    failures.append(f"{name} panel: kind {kind} at {side} points shows no icon")
            edge = img[cy + 2:cy + CELL_H - 2, cx + CELL_W - 10:cx + CELL_W - 5].astype(np.int32)
            if (np.max(np.abs(edge - background), axis=2) > 40).any():
                failures.append(f"{name} panel: kind {kind} runs past its cell's right edge")
    if failures:
        print("\n".join(failures[:40]))
        print(f"{len(failures)} empty icon squares")
        return 1
    print("icons page ok: all 230 kinds at three sizes on both panels")
    return 0


if __name__ == "__main__":
    sys.exit(main())
