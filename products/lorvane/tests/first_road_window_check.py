#!/usr/bin/python3
"""A new user's first road in the real window under the fixture's Xvfb,
without a desktop portal (a session bus of its own with none on it) and
without the separation model: File > Open song audio opens the window's own
chooser, a take typed into its path field is transcribed whole and its
notes show on the staff; Save as writes "song" as song.lvpack with the
umask's permissions; the window's close button quits; the project opened
from the command line shows its notes again. Every click follows a move of
the pointer to the spot and a pause. The click points come from the
headless harness with real fonts; the screenshots of every step are kept
on failure.

Usage: first_road_window_check.py LORVANE SHELL_TESTS XVFB_STATE KEEP_DIR"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from window_session import WindowSession, end_program, fail, fixture_display, harness_words

LORVANE, SHELL_TESTS, STATE, KEEP = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
NO_LEAK_CHECK = "allocator_may_return_null=1:detect_leaks=0"
DISPLAY = fixture_display(STATE)
# The staff of the score page, in window points: five measures of rests on
# an empty score, notes and beams once transcribed.
STAFF = (60, 260, 1420, 520)


class Road:
    def __init__(self, scratch):
        self.session = WindowSession(DISPLAY, scratch)
        self.scratch = scratch
        self.shots = []

    def shot(self, name):
        image = self.session.screenshot()
        path = os.path.join(self.scratch, f"{len(self.shots):02d}-{name}.png")
        image.save(path)
        self.shots.append(path)
        return image

    def fail(self, what):
        os.makedirs(KEEP, exist_ok=True)
        kept = []
        for path in self.shots:
            shutil.copy(path, KEEP)
            kept.append(os.path.join(KEEP, os.path.basename(path)))
        fail(f"{what}; screenshots: {' '.join(kept)}")

    def click(self, x, y):
        self.session.tool("xdotool", "mousemove", str(x), str(y))
        time.sleep(0.4)
        self.session.tool("xdotool", "click", "1")

    def keys(self, *keys):
        self.session.tool("xdotool", "key", "--clearmodifiers", *keys)

    def type(self, text):
        self.session.tool("xdotool", "type", "--delay", "20", text)


def staff_ink(image, geometry):
    """Bright pixels in the staff: lines, rests, heads, stems and beams."""
    left, top, _, _ = geometry
    box = (left + STAFF[0], top + STAFF[1], left + STAFF[2], top + STAFF[3])
    return sum(1 for v in image.convert("L").crop(box).getdata() if v > 170)


def wait(predicate, timeout, pause=1.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(pause)
    return predicate()


with tempfile.TemporaryDirectory() as scratch:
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
        fail(f"the take is rendered: {rendered.stderr[-2000:]}")
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True, start_new_session=True)
    address = bus.stdout.readline().strip()
    os.umask(0o022)
    env = dict(os.environ, DISPLAY=DISPLAY, HOME=home, XDG_CONFIG_HOME=os.path.join(scratch, "config"),
               XDG_DATA_HOME=os.path.join(scratch, "data"), LORVANE_RESOURCES=resources,
               DBUS_SESSION_BUS_ADDRESS=address, SDL_AUDIODRIVER="dummy", ASAN_OPTIONS=NO_LEAK_CHECK)
    for name in ("WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS"):
        env.pop(name, None)
    road = Road(scratch)
    proc = None
    try:
        def start(*args):
            return subprocess.Popen([LORVANE, *args], env=env, cwd=home, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)

        proc = start()
        proc, geometry = road.session.main_window(proc, start)
        left, top = geometry[0], geometry[1]
        # The empty staff measured once the start screen has gone: on a
        # loaded machine its scrim can still dim the staff right after the
        # first Escape, and the undimmed staff of the opened take (rests
        # only, before any note) would then pass for notes.
        def start_screen_gone():
            road.keys("Escape")
            time.sleep(2.0)
            first = staff_ink(road.shot("empty"), geometry)
            time.sleep(1.0)
            return first if first == staff_ink(road.shot("empty"), geometry) else 0
        empty = wait(start_screen_gone, 60)
        if not empty:
            road.fail("the empty staff settles once the start screen is dismissed")

        def at(name):
            x0, y0, x1, y1 = rects[name]
            return left + int((x0 + x1) / 2), top + int((y0 + y1) / 2)

        # File > Open song audio: the window's own chooser, its path field
        # holding the keyboard; the take's whole path typed into it.
        road.click(*at("file"))
        time.sleep(1.5)
        road.shot("file-menu")
        road.click(*at("open-song"))
        time.sleep(2.0)
        road.shot("chooser")
        road.type(os.path.join(home, "take.wav"))
        time.sleep(0.5)
        road.shot("typed")
        road.keys("Return")
        notes = wait(lambda: staff_ink(road.shot("transcribing"), geometry) > 2 * empty, 600, pause=3.0)
        if not notes:
            road.fail(f"notes show on the staff once the take is transcribed (staff ink {empty} before)")

        # Save as: "song" typed over the proposed name.
        road.keys("ctrl+shift+s")
        time.sleep(2.0)
        road.shot("save-chooser")
        road.type("song")
        road.keys("Return")
        bundle = os.path.join(home, "song.lvpack")
        if not wait(lambda: os.path.exists(bundle), 120):
            road.shot("not-saved")
            road.fail(f"{bundle} is written")
        time.sleep(1.0)
        road.shot("saved")
        mode = os.stat(bundle).st_mode & 0o777
        if mode != 0o644:
            road.fail(f"the project has the umask's permissions 0644, not {oct(mode)}")

        # The window's close button quits the saved document at once.
        road.click(*at("close"))
        try:
            status = proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            road.shot("not-closed")
            road.fail("the close button ends the program")
        if status != 0:
            road.fail(f"the program ends with 0, not {status}: {proc.stderr.read()[-2000:]}")

        # Opened again from the command line: the notes are back.
        proc = start(bundle)
        proc, geometry = road.session.main_window(proc, lambda: start(bundle))
        back = wait(lambda: staff_ink(road.shot("reopened"), geometry) > 2 * empty, 120, pause=2.0)
        if not back:
            road.fail(f"the reopened project shows its notes (staff ink {empty} when empty)")
    finally:
        if proc is not None and proc.poll() is None:
            end_program(proc)
        bus.terminate()
        bus.wait(timeout=30)
sys.exit(0)
