#!/usr/bin/python3
"""The title bar in the real window on a desktop of the check's own: the
headless harness (real fonts, 1440 x 900) names the "File" title's
rectangle and the popup's raised colour; a click at that rectangle's centre
in the program's window opens the menu, and a screenshot shows the popup
below the title in that colour. Harness and real backend thereby agree on
the layout.

Usage: title_bar_window_check.py LORVANE SHELL_TESTS KEEP_DIR"""
import os
import sys
import tempfile
import time

from window_session import WindowSession, harness_words

LORVANE, SHELL_TESTS, KEEP = sys.argv[1], sys.argv[2], sys.argv[3]


def harness_layout(scratch):
    words = harness_words(SHELL_TESTS, "TitleBar.RealFontsLayoutForTheWindowCheck", "LORVANE_TITLE_LAYOUT_OUT",
                          scratch)[0]
    rect = tuple(float(v) for v in words[:4])
    raised = tuple(int(v) for v in words[4:7])
    return rect, raised


def wait_for(session, x, y, want, timeout=60.0):
    end = time.monotonic() + timeout
    while True:
        seen = session.pixel(x, y)
        if seen == want or time.monotonic() > end:
            return seen
        time.sleep(0.5)


with tempfile.TemporaryDirectory() as scratch, WindowSession(KEEP) as session:
    (x0, y0, x1, y1), raised = harness_layout(scratch)
    config = os.path.join(scratch, "config")
    os.mkdir(config)
    proc = session.start([LORVANE], XDG_CONFIG_HOME=config)
    _, (left, top, width, height) = session.main_window(proc)
    # A point of the popup's margin, below the title and clear of text.
    px, py = left + int(x0 + 150), top + int(y1 + 2 + 3)
    before = session.pixel(px, py)
    if before == raised:
        session.fail(f"the popup's colour shows before the click at ({px}, {py})")
    cx, cy = left + int((x0 + x1) / 2), top + int((y0 + y1) / 2)
    session.click(cx, cy)
    seen = wait_for(session, px, py, raised, timeout=30.0)
    if seen != raised:
        session.fail(f"a click at the File title ({cx}, {cy}) shows the popup below it in {raised}, not {seen}")
sys.exit(0)
