#!/usr/bin/python3
"""The title bar in the real window under the fixture's Xvfb: the headless
harness (real fonts, 1440 x 900) names the "File" title's rectangle and the
popup's raised colour; a click at that rectangle's centre in the program's
window opens the menu, and a screenshot shows the popup below the title in
that colour. Harness and real backend thereby agree on the layout.

Usage: title_bar_window_check.py LORVANE SHELL_TESTS XVFB_STATE"""
import os
import subprocess
import sys
import tempfile
import time

from window_session import WindowSession, end_program, fail, fixture_display, harness_words

LORVANE, SHELL_TESTS, STATE = sys.argv[1], sys.argv[2], sys.argv[3]
LSAN = "suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan_window.supp")
# LeakSanitizer's own tracer crashes now and then while it stops the window
# program's threads at exit ("Tracer caught signal 11"); the window program
# runs without the leak check here, as in the other window checks.
NO_LEAK_CHECK = "allocator_may_return_null=1:detect_leaks=0"
DISPLAY = fixture_display(STATE)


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


with tempfile.TemporaryDirectory() as scratch:
    (x0, y0, x1, y1), raised = harness_layout(scratch)
    session = WindowSession(DISPLAY, scratch)
    config = os.path.join(scratch, "config")
    os.mkdir(config)
    env = dict(os.environ, DISPLAY=DISPLAY, XDG_CONFIG_HOME=config, SDL_AUDIODRIVER="dummy", LSAN_OPTIONS=LSAN,
               ASAN_OPTIONS=NO_LEAK_CHECK)
    env.pop("WAYLAND_DISPLAY", None)

    def start():
        return subprocess.Popen([LORVANE], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    proc = start()
    try:
        proc, (left, top, width, height) = session.main_window(proc, start)
        # A point of the popup's margin, below the title and clear of text.
        px, py = left + int(x0 + 150), top + int(y1 + 2 + 3)
        before = session.pixel(px, py)
        if before == raised:
            fail(f"the popup's colour shows before the click at ({px}, {py})")
        cx, cy = left + int((x0 + x1) / 2), top + int((y0 + y1) / 2)
        session.tool("xdotool", "mousemove", str(cx), str(cy))
        time.sleep(0.3)
        session.tool("xdotool", "click", "1")
        seen = wait_for(session, px, py, raised, timeout=30.0)
        if seen != raised:
            fail(f"a click at the File title ({cx}, {cy}) shows the popup below it in {raised}, not {seen}")
    finally:
        end_program(proc)
sys.exit(0)
