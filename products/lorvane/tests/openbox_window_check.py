#!/usr/bin/python3
"""One title bar under a window manager: on a desktop of the check's own
with Debian's openbox running, the program's window asks for no
decorations (_MOTIF_WM_HINTS with the decorations off) and openbox draws no
frame or title bar around it: a screenshot shows the screen's own
background right above and beside the window. And the first click acts:
with another program's window focused, one click on the "File" title (its
place from the headless harness, as the title bar check takes it) both
focuses the window and opens the menu.

Usage: openbox_window_check.py LORVANE SHELL_TESTS KEEP_DIR"""
import os
import re
import subprocess
import sys
import tempfile
import time

from window_session import WindowSession, harness_words

LORVANE, SHELL_TESTS, KEEP = sys.argv[1], sys.argv[2], sys.argv[3]


def active_window(session):
    """The window openbox has made active (a decimal id), or None."""
    found = re.search(r"window id # (0x[0-9a-fA-F]+)", session.tool("xprop", "-root", "_NET_ACTIVE_WINDOW").stdout)
    return int(found.group(1), 16) if found else None

with tempfile.TemporaryDirectory() as scratch, WindowSession(KEEP) as session:
    manager = session.desktop.add(subprocess.Popen(
        ["openbox", "--sm-disable"], env=session.desktop.env(), stdout=subprocess.DEVNULL,
        stderr=open(os.path.join(KEEP, "openbox.log"), "w", encoding="utf-8"), start_new_session=True))
    deadline = time.monotonic() + 30.0
    while "_NET_SUPPORTING_WM_CHECK(WINDOW)" not in session.tool("xprop", "-root").stdout:
        if manager.poll() is not None or time.monotonic() > deadline:
            session.fail(f"openbox runs on {session.display}")
        time.sleep(0.2)
    config = os.path.join(scratch, "config")
    os.mkdir(config)
    proc = session.start([LORVANE], XDG_CONFIG_HOME=config)
    window, (left, top, width, height) = session.main_window(proc)
    hints = session.tool("xprop", "-id", window, "_MOTIF_WM_HINTS").stdout
    numbers = [int(v, 0) for v in re.findall(r"0x[0-9a-fA-F]+|\d+", hints.split("=")[-1])] if "=" in hints else []
    if len(numbers) < 3 or not numbers[0] & 2 or numbers[2] != 0:
        session.fail(f"the window asks for no decorations: _MOTIF_WM_HINTS reads {hints.strip()!r}")
    # Where openbox puts its title bar and borders: above and beside the
    # window. The screen's background shows there, as far from the window.
    shot = session.screenshot("openbox")
    background = shot.getpixel((2, 2))
    if left <= 2 and top <= 2:
        session.fail(f"the window at ({left}, {top}) leaves the screen's corner to compare with")
    around = [(left + width // 2, top - 4), (left + width // 2, top - 12), (left - 3, top + height // 2),
              (left + width + 2, top + height // 2), (left + width // 2, top + height + 2)]
    framed = [(x, y, shot.getpixel((x, y))) for x, y in around
              if 0 <= x < shot.width and 0 <= y < shot.height and shot.getpixel((x, y)) != background]
    if framed:
        session.fail(f"nothing of the window manager's is drawn around the window; these points differ from the "
                     f"background {background}: {framed}")

    # The first click: another window is active, then one click on File.
    words = harness_words(SHELL_TESTS, "TitleBar.RealFontsLayoutForTheWindowCheck", "LORVANE_TITLE_LAYOUT_OUT",
                          scratch)[0]
    x0, y0, x1, y1 = (float(v) for v in words[:4])
    raised = tuple(int(v) for v in words[4:7])
    # Ended with the desktop, as openbox is.
    other = session.desktop.add(subprocess.Popen(
        ["xmessage", "-geometry", "240x80+4+4", "another program"], env=session.desktop.env(),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True))
    deadline = time.monotonic() + 30.0
    while active_window(session) in (None, 0, int(window)) or other.poll() is not None:
        if time.monotonic() > deadline:
            session.fail("another program's window becomes active")
        # A click on the other window activates it under openbox.
        session.click(60, 40)
        time.sleep(0.5)
    px, py = left + int(x0 + 150), top + int(y1 + 2 + 3)
    session.click(left + int((x0 + x1) / 2), top + int((y0 + y1) / 2))
    end = time.monotonic() + 30.0
    while session.pixel(px, py) != raised and time.monotonic() < end:
        time.sleep(0.5)
    if session.pixel(px, py) != raised:
        session.screenshot("first-click")
        session.fail(f"the first click on File, made while another window was active, opens the menu "
                     f"(the popup's {raised} at ({px}, {py}))")
sys.exit(0)
