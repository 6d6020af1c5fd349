#!/usr/bin/python3
"""A new user's first road in the real window on a desktop of the check's own,
without a desktop portal (its session bus has none on it) and
without the separation model: File > Open song audio opens the window's own
chooser, a take typed into its path field is transcribed whole and its
notes show on the staff; Save as writes "song" as song.lvpack with the
umask's permissions; the window's close button quits; the project opened
from the command line shows its notes again. Every click follows a move of
the pointer to the spot and a pause, and every step waits until the
screen shows the step before it done: on a loaded machine the window shows
a frame seconds after its input. The click points come from the headless
harness with real fonts; the screenshots of every step are kept on
failure.

Usage: first_road_window_check.py LORVANE SHELL_TESTS KEEP_DIR"""
import os
import subprocess
import sys
import tempfile
import time

from window_session import WindowSession, harness_words

LORVANE, SHELL_TESTS, KEEP = sys.argv[1], sys.argv[2], sys.argv[3]
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
# The staff of the score page, in window points: five measures of rests on
# an empty score, notes and beams once transcribed.
STAFF = (60, 260, 1420, 520)
# The start screen's "Open song audio" icon over the staff.
START_ICON = (459, 462, 490, 491)
# Where a chooser's primary button (Open, or Save below the save chooser's
# name field) shows at its bottom right: a third of the box.
CHOOSER_BUTTON = (917, 620, 1000, 700)
# Under the tool bar: a running job's band (warm grey) or the recording's
# overview (cool greys).
BAND = (20, 100, 1420, 148)


def crop(image, geometry, box):
    left, top, _, _ = geometry
    return image.crop((left + box[0], top + box[1], left + box[2], top + box[3]))


def staff_ink(image, geometry):
    """Bright pixels in the staff: lines, rests, heads, stems and beams."""
    return sum(1 for v in crop(image, geometry, STAFF).convert("L").getdata() if v > 170)


def share(image, geometry, box, test):
    pixels = list(crop(image, geometry, box).convert("RGB").getdata())
    return sum(1 for p in pixels if test(*p)) / len(pixels)


def yellow_shows(image, geometry, box, least):
    """The accent yellow fills more than the share `least` of the box."""
    return share(image, geometry, box, lambda r, g, b: r > 170 and g > 120 and b < 100) > least


def start_screen_shows(image, geometry):
    return yellow_shows(image, geometry, START_ICON, 0.5)


def chooser_shows(image, geometry):
    return yellow_shows(image, geometry, CHOOSER_BUTTON, 0.2)


def job_band_shows(image, geometry):
    return share(image, geometry, BAND, lambda r, g, b: r >= b + 4 and r > 25) > 0.5


def wait(predicate, timeout, pause=1.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(pause)
    return predicate()


with tempfile.TemporaryDirectory() as scratch, WindowSession(KEEP) as session:
    rows = harness_words(SHELL_TESTS, "FirstRoad.RealFontsLayoutForTheWindowCheck", "LORVANE_FIRST_ROAD_LAYOUT_OUT",
                         scratch)
    rects = {row[0]: tuple(float(v) for v in row[1:5]) for row in rows}
    home = os.path.join(scratch, "home")
    resources = os.path.join(scratch, "resources")
    for folder in (home, resources, os.path.join(scratch, "config"), os.path.join(scratch, "data")):
        os.makedirs(folder)
    rendered = subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tools/basic-pitch/render_piano.py"), home,
                               "take"], capture_output=True, text=True, timeout=300, check=False)
    if rendered.returncode != 0 or not os.path.exists(os.path.join(home, "take.wav")):
        session.fail(f"the take is rendered: {rendered.stderr[-2000:]}")
    os.umask(0o022)
    env = dict(HOME=home, XDG_CONFIG_HOME=os.path.join(scratch, "config"), XDG_DATA_HOME=os.path.join(scratch, "data"),
               LORVANE_RESOURCES=resources)

    def start(*args):
        return session.start([LORVANE, *args], cwd=home, **env)

    proc = start()
    _, geometry = session.main_window(proc)
    left, top = geometry[0], geometry[1]
    if not wait(lambda: not start_screen_shows(session.screenshot("start-screen"), geometry), 120):
        session.fail("Escape dismisses the start screen")
    empty = staff_ink(session.screenshot("empty"), geometry)

    def at(name):
        x0, y0, x1, y1 = rects[name]
        return left + int((x0 + x1) / 2), top + int((y0 + y1) / 2)

    # File > Open song audio: the window's own chooser, its path field
    # holding the keyboard; the take's whole path typed into it.
    session.click(*at("file"))
    time.sleep(1.5)
    session.screenshot("file-menu")
    session.click(*at("open-song"))
    if not wait(lambda: chooser_shows(session.screenshot("chooser"), geometry), 120):
        session.fail("File > Open song audio opens the window's own chooser")
    session.type(os.path.join(home, "take.wav"))
    time.sleep(0.5)
    session.screenshot("typed")
    session.keys("Return")
    # Transcribed: the job's band gone and notes on the staff.
    def transcribed():
        image = session.screenshot("transcribing")
        return not job_band_shows(image, geometry) and staff_ink(image, geometry) > 2 * empty

    if not wait(transcribed, 600, pause=3.0):
        session.fail(f"notes show on the staff once the take is transcribed (staff ink {empty} before)")

    # Save as: "song" typed over the proposed name once the chooser shows.
    session.keys("ctrl+shift+s")
    if not wait(lambda: chooser_shows(session.screenshot("save-chooser"), geometry), 120):
        session.fail("Ctrl+Shift+S opens the save chooser")
    session.type("song")
    session.keys("Return")
    bundle = os.path.join(home, "song.lvpack")
    if not wait(lambda: os.path.exists(bundle), 120):
        session.screenshot("not-saved")
        session.fail(f"{bundle} is written")
    time.sleep(1.0)
    session.screenshot("saved")
    mode = os.stat(bundle).st_mode & 0o777
    if mode != 0o644:
        session.fail(f"the project has the umask's permissions 0644, not {oct(mode)}")

    # The window's close button quits the saved document at once.
    session.click(*at("close"))
    try:
        status = proc.wait(timeout=120)
    except subprocess.TimeoutExpired:
        session.screenshot("not-closed")
        session.fail("the close button ends the program")
    if status != 0:
        session.fail(f"the program ends with 0, not {status}")

    # Opened again from the command line: the notes are back.
    proc = start(bundle)
    _, geometry = session.main_window(proc)
    back = wait(lambda: staff_ink(session.screenshot("reopened"), geometry) > 2 * empty, 120, pause=2.0)
    if not back:
        session.fail(f"the reopened project shows its notes (staff ink {empty} when empty)")
sys.exit(0)
