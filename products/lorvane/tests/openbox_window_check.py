#!/usr/bin/python3
"""One title bar under a window manager: on an X server of its own with
Debian's openbox running, the program's window asks for no decorations
(_MOTIF_WM_HINTS with the decorations off) and openbox draws no frame or
title bar around it: a screenshot shows the screen's own background right
above and beside the window. The screenshot is kept on failure.

Usage: openbox_window_check.py LORVANE SCRATCH"""
import os
import re
import subprocess
import sys
import tempfile
import time

import xvfb_fixture
from window_session import WindowSession, end_program, fail, fixture_display

LORVANE, KEEP = sys.argv[1], sys.argv[2]
NO_LEAK_CHECK = "allocator_may_return_null=1:detect_leaks=0"


def keep_and_fail(session, what):
    os.makedirs(KEEP, exist_ok=True)
    shot = os.path.join(KEEP, "openbox.png")
    session.screenshot().save(shot)
    fail(f"{what} (screenshot: {shot})")


with tempfile.TemporaryDirectory() as scratch:
    state = os.path.join(scratch, "xvfb-state")
    xvfb_fixture.start(state)
    manager = None
    proc = None
    try:
        display = fixture_display(state)
        session = WindowSession(display, scratch)
        manager = subprocess.Popen(["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=display),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                   start_new_session=True)
        deadline = time.monotonic() + 30.0
        while "_NET_SUPPORTING_WM_CHECK(WINDOW)" not in session.tool("xprop", "-root").stdout:
            if manager.poll() is not None or time.monotonic() > deadline:
                fail(f"openbox runs on {display}: {manager.stderr.read() if manager.poll() is not None else ''}")
            time.sleep(0.2)
        config = os.path.join(scratch, "config")
        os.mkdir(config)
        env = dict(os.environ, DISPLAY=display, XDG_CONFIG_HOME=config, SDL_AUDIODRIVER="dummy",
                   ASAN_OPTIONS=NO_LEAK_CHECK)
        env.pop("WAYLAND_DISPLAY", None)

        def start():
            return subprocess.Popen([LORVANE], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        proc = start()
        proc, (left, top, width, height) = session.main_window(proc, start)
        window = session.find_window(proc)
        hints = session.tool("xprop", "-id", window, "_MOTIF_WM_HINTS").stdout
        numbers = [int(v, 0) for v in re.findall(r"0x[0-9a-fA-F]+|\d+", hints.split("=")[-1])] if "=" in hints else []
        if len(numbers) < 3 or not numbers[0] & 2 or numbers[2] != 0:
            keep_and_fail(session, f"the window asks for no decorations: _MOTIF_WM_HINTS reads {hints.strip()!r}")
        # Where openbox puts its title bar and borders: above and beside the
        # window. The screen's background shows there, as far from the window.
        shot = session.screenshot()
        background = shot.getpixel((2, 2))
        if left <= 2 and top <= 2:
            keep_and_fail(session, f"the window at ({left}, {top}) leaves the screen's corner to compare with")
        around = [(left + width // 2, top - 4), (left + width // 2, top - 12), (left - 3, top + height // 2),
                  (left + width + 2, top + height // 2), (left + width // 2, top + height + 2)]
        framed = [(x, y, shot.getpixel((x, y))) for x, y in around
                  if 0 <= x < shot.width and 0 <= y < shot.height and shot.getpixel((x, y)) != background]
        if framed:
            keep_and_fail(session, f"nothing of the window manager's is drawn around the window; these points "
                                   f"differ from the background {background}: {framed}")
    finally:
        if proc is not None:
            end_program(proc)
        if manager is not None:
            manager.terminate()
            try:
                manager.wait(timeout=30)
            except subprocess.TimeoutExpired:
                manager.kill()
        xvfb_fixture.stop(state)
sys.exit(0)
