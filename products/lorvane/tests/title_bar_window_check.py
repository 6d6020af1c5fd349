#!/usr/bin/python3
"""The title bar in the real window under the fixture's Xvfb: the headless
harness (real fonts, 1440 x 900) names the "File" title's rectangle and the
popup's raised colour; a click at that rectangle's centre in the program's
window opens the menu, and a screenshot shows the popup below the title in
that colour. Harness and real backend thereby agree on the layout.

Usage: title_bar_window_check.py LORVANE SHELL_TESTS XVFB_STATE"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from PIL import Image

LORVANE, SHELL_TESTS, STATE = sys.argv[1], sys.argv[2], sys.argv[3]
LSAN = "suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan_window.supp")
with open(STATE, encoding="ascii") as f:
    DISPLAY = f.read().split()[0]


def run_tool(*args):
    return subprocess.run(args, env=dict(os.environ, DISPLAY=DISPLAY), capture_output=True, text=True, check=False)


def fail(what):
    print("FAILED:", what, file=sys.stderr)
    sys.exit(1)


def harness_layout(scratch):
    out = os.path.join(scratch, "layout.txt")
    env = dict(os.environ, LORVANE_TITLE_LAYOUT_OUT=out)
    done = subprocess.run([SHELL_TESTS, "--gtest_filter=TitleBar.RealFontsLayoutForTheWindowCheck"], env=env,
                          capture_output=True, text=True, timeout=300, check=False)
    if done.returncode != 0 or not os.path.exists(out):
        fail(f"the harness gives the layout: {done.stdout[-2000:]} {done.stderr[-2000:]}")
    with open(out, encoding="ascii") as f:
        values = f.read().split()
    rect = tuple(float(v) for v in values[:4])
    raised = tuple(int(v) for v in values[4:7])
    return rect, raised


def window_geometry(window):
    info = run_tool("xwininfo", "-id", window).stdout
    left = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
    top = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
    width = int(re.search(r"Width: (\d+)", info).group(1))
    height = int(re.search(r"Height: (\d+)", info).group(1))
    return left, top, width, height


def pixel(scratch, x, y):
    shot = os.path.join(scratch, "root.png")
    run_tool("import", "-window", "root", shot)
    return Image.open(shot).convert("RGB").getpixel((x, y))


def wait_for(scratch, x, y, want, timeout=60.0):
    end = time.monotonic() + timeout
    while True:
        seen = pixel(scratch, x, y)
        if seen == want or time.monotonic() > end:
            return seen
        time.sleep(0.5)


with tempfile.TemporaryDirectory() as scratch:
    (x0, y0, x1, y1), raised = harness_layout(scratch)
    config = os.path.join(scratch, "config")
    os.mkdir(config)
    env = dict(os.environ, DISPLAY=DISPLAY, XDG_CONFIG_HOME=config, SDL_AUDIODRIVER="dummy", LSAN_OPTIONS=LSAN)
    env.pop("WAYLAND_DISPLAY", None)
    proc = subprocess.Popen([LORVANE], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        window = None
        end = time.monotonic() + 60.0
        while window is None and time.monotonic() < end and proc.poll() is None:
            ids = run_tool("xdotool", "search", "--onlyvisible", "--name", "^Lorvane$").stdout.split()
            window = ids[0] if ids else None
            time.sleep(0.2)
        if window is None:
            fail("a window titled Lorvane is mapped")
        left, top, width, height = window_geometry(window)
        if (width, height) != (1440, 900):
            fail(f"the window is 1440 x 900, not {width} x {height}")
        # The first frame has been drawn once the window is no longer black.
        end = time.monotonic() + 60.0
        while pixel(scratch, left + width // 2, top + height // 2) == (0, 0, 0) and time.monotonic() < end:
            time.sleep(0.5)
        time.sleep(1.0)
        # Without a window manager keyboard focus follows the pointer: an
        # Escape over the window dismisses whatever start screen shows.
        run_tool("xdotool", "mousemove", str(left + width // 2), str(top + height // 2))
        run_tool("xdotool", "key", "Escape")
        time.sleep(1.0)
        # A point of the popup's margin, below the title and clear of text.
        px, py = left + int(x0 + 150), top + int(y1 + 2 + 3)
        before = pixel(scratch, px, py)
        if before == raised:
            fail(f"the popup's colour shows before the click at ({px}, {py})")
        cx, cy = left + int((x0 + x1) / 2), top + int((y0 + y1) / 2)
        run_tool("xdotool", "mousemove", str(cx), str(cy))
        time.sleep(0.3)
        run_tool("xdotool", "click", "1")
        seen = wait_for(scratch, px, py, raised, timeout=30.0)
        if seen != raised:
            fail(f"a click at the File title ({cx}, {cy}) shows the popup below it in {raised}, not {seen}")
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
sys.exit(0)
