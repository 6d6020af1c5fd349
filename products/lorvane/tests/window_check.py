#!/usr/bin/python3
"""The program's window on a desktop of the check's own: size, minimum size,
WM_CLASS and icon through xwininfo and xprop, the panel's colour in a
screenshot, SIGHUP caught and SIGXFSZ ignored once the window is up, the
clean end on SIGTERM with the settings written, a file
named on the command line opened in the window, a broken recording's danger
banner, and the start failure without a display.

The road of a remembered keyboard take runs with the fake desktop portal
on the desktop's session bus and the accessibility bus: the take is analysed;
the workspace shows the staff, the keyboard strip and the notes; a screen
reader (pyatspi) finds the application "Lorvane" and the enabled push
button ACCESSIBLE_BUTTON where the headless harness lays it out with real
fonts, and its click of the "Keyboard" toggle acts as a click does; SIGTERM
then asks first and the window stays; Escape drops the question; Ctrl+S saves the bundle where the portal's SaveFile says; SIGTERM
then ends the run with 0, and the bundle reopens with its notes.

Every program started must end with 0 (LeakSanitizer is on), no step is
retried, and a failure prints the programs' output and the X server's log
and keeps the screenshots in KEEP_DIR.

Usage: window_check.py LORVANE SHELL_TESTS KEEP_DIR"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from PIL import Image

from window_session import WindowSession, end_program

LORVANE, SHELL_TESTS, KEEP = sys.argv[1], sys.argv[2], sys.argv[3]
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "..", "..")
# The button the screen reader looks for, and the colour it shows in (none
# to leave the colour unchecked).
ACCESSIBLE_BUTTON = "Play"
ACCESSIBLE_BUTTON_COLOUR = (0xCE, 0xA2, 0x48)

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, file=sys.stderr)


def run_tool(*args):
    return session.tool(*args)


PANEL = (0x0F, 0x0E, 0x11)


def panel_pixel(scratch, window, timeout=60.0, escape=False):
    """The pixel in the panel's left margin, halfway down the window, once
    the panel shows there (the workspace page covers its middle), or the
    last one read when it has not within `timeout` (a loaded machine can take
    seconds for the first frame of a sanitizer build). With `escape`, Escape
    is pressed in the window until then (the start screen covers the panel
    until it is dismissed)."""
    shot = os.path.join(KEEP, "panel.png")
    end = time.monotonic() + timeout
    while True:
        info = run_tool("xwininfo", "-id", window).stdout
        width = int(re.search(r"Width: (\d+)", info).group(1))
        height = int(re.search(r"Height: (\d+)", info).group(1))
        left = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
        top = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
        run_tool("import", "-window", "root", shot)
        pixel = Image.open(shot).convert("RGB").getpixel((left + 5, top + height // 2))
        if pixel == PANEL or time.monotonic() > end:
            return pixel
        if escape:
            run_tool("xdotool", "windowfocus", "--sync", window)
            run_tool("xdotool", "key", "--clearmodifiers", "Escape")
        time.sleep(0.5)


def start_with_window(config, *args):
    """The program started with `args` and XDG_CONFIG_HOME `config`, and its
    window (None when none shows; the program's output then says why)."""
    proc = session.start([LORVANE, *args], XDG_CONFIG_HOME=config)
    window = session.find_window(proc)
    if window is None:
        status = proc.poll()
        print(f"no window showed; the program {'still runs' if status is None else f'ended with {status}'}",
              file=sys.stderr)
    return proc, window


def end_lorvane(proc):
    """SIGTERM; the exit status and the end of the program's output."""
    return end_program(proc), session.errors(proc)


def settings_of(config):
    with open(os.path.join(config, "lorvane", "settings.json"), encoding="utf-8") as f:
        return json.load(f)


def edge_pixel(scratch, window):
    """The pixel in the panel's left margin, half-way down."""
    px, left, top, _, height = window_shot(scratch, window, "edge.png")
    return px[left + 5, top + height // 2]


def wait_for(predicate, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.5)
    return predicate()


def window_shot(scratch, window, name):
    """A screenshot of the screen as pixels, with the window's left, top,
    width and height on it."""
    shot = os.path.join(KEEP, name)
    info = run_tool("xwininfo", "-id", window).stdout
    width = int(re.search(r"Width: (\d+)", info).group(1))
    height = int(re.search(r"Height: (\d+)", info).group(1))
    left = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
    top = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
    run_tool("import", "-window", "root", shot)
    return Image.open(shot).convert("RGB").load(), left, top, width, height


def colour_band(scratch, window, wanted, skip=0):
    """Whether a pixel of the top quarter, below its first `skip` rows, is one
    that `wanted` accepts."""
    px, left, top, width, height = window_shot(scratch, window, "banner.png")
    for y in range(top + skip, top + height // 4, 2):
        for x in range(left + 20, left + width - 20, 16):
            if wanted(px[x, y]):
                return True
    return False


def danger_band(scratch, window):
    """Whether the danger banner's red-tinted band runs across the window in
    its top quarter (the window buttons' red and yellow are not it)."""
    px, left, top, width, height = window_shot(scratch, window, "danger.png")
    columns = range(left + 40, left + width - 140, 8)
    for y in range(top, top + height // 4, 2):
        tinted = sum(1 for x in columns if px[x, y][0] >= px[x, y][1] + 10 and px[x, y][0] >= px[x, y][2] + 6)
        if tinted >= 0.8 * len(columns):
            return True
    return False


# The title bar (44 points), the panel's margin (8) and the workspace
# toolbar (38), whose Play button is filled with the accent.
BELOW_TOOLBAR = 96


def accent_band(scratch, window):
    """Whether the gold accent (the analysis progress) shows in the top
    quarter below the toolbar."""
    return colour_band(scratch, window, lambda p: all(abs(a - b) <= 14 for a, b in zip(p, (0xCE, 0xA2, 0x48))),
                       BELOW_TOOLBAR)


class DesktopBus:
    """The fake desktop portal (its SaveFile answers `save_path`) on the
    desktop's session bus, and the desktop's accessibility bus; the portal
    is ended by close()."""

    def __init__(self, scratch, save_path):
        self.env = session.desktop.env()
        ready = os.path.join(scratch, "bus-ready")
        self.log = os.path.join(KEEP, "bus-calls.log")
        self.services = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(SOURCE, "cores", "platform-core", "tests", "desktop_bus_services.py"),
             "--log", self.log, "--ready", ready, "--portal", "ok", "--save-path", save_path],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.ready = wait_for(lambda: os.path.exists(ready), 30.0) and session.desktop.start_accessibility()

    def read_accessible(self, *args):
        """The pyatspi reader's lines for the application "Lorvane"."""
        done = subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "cores", "platform-core", "tests",
                                                                "accessibility_check.py"), "Lorvane", *args],
                              env=self.env, capture_output=True, text=True, timeout=120, check=False)
        # A reader that broke off says why in its last line of errors.
        return done.stdout.splitlines() or done.stderr.splitlines()[-1:]

    def close(self):
        self.services.terminate()
        try:
            self.services.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.services.kill()
            self.services.wait()


def harness_button_rect(scratch):
    """The rectangle (points) the headless harness gives ACCESSIBLE_BUTTON
    with real fonts at 1440 x 900, or None."""
    out = os.path.join(scratch, "button.txt")
    env = dict(os.environ, LORVANE_ACCESSIBLE_BUTTON=ACCESSIBLE_BUTTON, LORVANE_ACCESSIBLE_LAYOUT_OUT=out)
    done = subprocess.run([SHELL_TESTS, "--gtest_filter=WholeRoad.RealFontsButtonForTheWindowCheck"], env=env,
                          capture_output=True, text=True, timeout=300, check=False)
    if done.returncode != 0 or not os.path.exists(out):
        print(done.stdout[-3000:], file=sys.stderr)
        return None
    with open(out, encoding="ascii") as f:
        return tuple(float(v) for v in f.read().split()[:4])


def window_origin(window):
    info = run_tool("xwininfo", "-id", window).stdout
    return (int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1)),
            int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1)))


def check_accessible_button(bus, window, rect, scratch):
    """The screen reader's view of the window: the application and the
    enabled push button at the harness's place (within a pixel)."""
    lines = bus.read_accessible()
    check(bool(lines) and lines[0].startswith("application|Lorvane|"), f"pyatspi finds the application Lorvane: {lines[:1]}")
    found = [line.split("|") for line in lines[1:] if line.split("|")[1:2] == [ACCESSIBLE_BUTTON]]
    check(any(f[0] == "push button" and f[2] == "enabled" for f in found),
          f"an enabled push button {ACCESSIBLE_BUTTON}: {found or lines[:12]}")
    if not found or rect is None:
        check(rect is not None, "the harness gives the button's place")
        return
    left, top = window_origin(window)
    x, y, w, h = (int(v) for v in found[0][3].split(","))
    want = (left + round(rect[0]), top + round(rect[1]), round(rect[2] - rect[0]), round(rect[3] - rect[1]))
    check(all(abs(a - b) <= 1 for a, b in zip((x, y, w, h), want)),
          f"the button's extents {(x, y, w, h)} are the harness's {want}")
    if ACCESSIBLE_BUTTON_COLOUR is not None:
        shown = window_shot(scratch, window, "button.png")[0]
        check(any(all(abs(a - b) <= 14 for a, b in zip(shown[px, py], ACCESSIBLE_BUTTON_COLOUR))
                  for px in range(x, x + w, 2) for py in range(y, y + h, 2)),
              f"{ACCESSIBLE_BUTTON} shows in {ACCESSIBLE_BUTTON_COLOUR}")


def staff_shows(px, left, top, width, height):
    """Five evenly spaced thin light lines down one of a few columns."""
    for fx in (0.45, 0.55, 0.65, 0.75):
        x = left + int(width * fx)
        light = [min(px[x, y]) for y in range(top, top + height)]
        rows = [y for y in range(1, height - 1) if light[y] > 50 and light[y] >= light[y - 1] and light[y] > light[y + 1]]
        for i in range(len(rows) - 4):
            gaps = [rows[i + k + 1] - rows[i + k] for k in range(4)]
            if min(gaps) >= 5 and max(gaps) - min(gaps) <= 2:
                return True
    return False


def keyboard_strip_shows(px, left, top, width, height):
    """A row crossing some 30 black keys between white ones."""
    return keyboard_keys(px, left, top, width, height) >= 30


def keyboard_keys(px, left, top, width, height):
    """The most black keys between white ones that a row crosses. A key is
    a run of at least five dark pixels with at least three light ones on
    each side (the thin edges between them, neither light nor dark, are
    passed over): a row of light text on the dark panel, such as the
    toolbar's, changes from light to dark as often but in strokes of a
    pixel or two."""
    most = 0
    for y in range(top, top + height, 2):
        runs = []
        for x in range(left, left + width):
            p = px[x, y]
            kind = "white" if min(p) > 200 else "black" if max(p) < 50 else None
            if kind is None:
                continue
            if runs and runs[-1][0] == kind and runs[-1][2] >= x - 3:
                runs[-1][1] += 1
                runs[-1][2] = x
            else:
                runs.append([kind, 1, x])
        keys = sum(1 for before, run, after in zip(runs, runs[1:], runs[2:])
                   if run[0] == "black" and run[1] >= 5 and before[0] == after[0] == "white"
                   and before[1] >= 3 and after[1] >= 3)
        most = max(most, keys)
    return most


def note_pixels(px, left, top, width, height):
    """Pixels (every other one) of the roll's orange and yellow note bars in
    the window's lower half."""
    count = 0
    for y in range(top + height // 2, top + height, 2):
        for x in range(left, left + width, 2):
            r, g, b = px[x, y]
            count += r > 200 and 110 < g < 210 and b < 100
    return count


def check_workspace(scratch, window, what):
    """The workspace of a document with notes: the staff, the keyboard
    strip and the notes in the roll."""
    shown = window_shot(scratch, window, "workspace.png")
    check(staff_shows(*shown), f"{what} shows the staff")
    check(keyboard_strip_shows(*shown), f"{what} shows the keyboard strip")
    notes = note_pixels(*shown)
    check(notes >= 200, f"{what} shows notes in the roll ({notes} note pixels)")


def keyboard_strip_in_window(scratch, window):
    return keyboard_strip_shows(*window_shot(scratch, window, "keyboard.png"))


def check_accessible_click(bus, scratch, window):
    """A screen reader's click of the "Keyboard" toggle (the push button of
    that name) hides the keyboard strip as a pointer's click does; a second
    one shows it again. When the strip does not follow, the toggle's states
    and the keys seen are printed: they tell whether the window took the
    click."""
    for shown in (False, True):
        does = "shows" if shown else "hides"
        answer = bus.read_accessible("--click", "Keyboard", "push button")
        check(answer == ["clicked"], f"the reader's click of Keyboard is taken: {answer}")
        if wait_for(lambda: keyboard_strip_in_window(scratch, window) == shown, 20.0):
            continue
        states = bus.read_accessible("--states", "Keyboard", "push button")
        keys = keyboard_keys(*window_shot(scratch, window, "keyboard.png"))
        check(False, f"the reader's click {does} the keyboard strip ({keys} keys show; the toggle reads {states})")


def minimal_midi(path):
    # One track, one note: header, then a track of note on, note off, end.
    track = bytes([0x00, 0x90, 60, 90, 0x83, 0x60, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00])
    with open(path, "wb") as out:
        out.write(b"MThd" + (6).to_bytes(4, "big") + (0).to_bytes(2, "big") + (1).to_bytes(2, "big")
                  + (480).to_bytes(2, "big"))
        out.write(b"MTrk" + len(track).to_bytes(4, "big") + track)


with tempfile.TemporaryDirectory() as scratch, WindowSession(KEEP) as session:
    config = os.path.join(scratch, "config")
    os.mkdir(config)

    # The window, its properties and its first frame.
    proc, window = start_with_window(config)
    check(window is not None, "a window titled Lorvane is mapped")
    if window is not None:
        info = run_tool("xwininfo", "-id", window).stdout
        width = int(re.search(r"Width: (\d+)", info).group(1))
        height = int(re.search(r"Height: (\d+)", info).group(1))
        check((width, height) == (1440, 900), f"the window is 1440 x 900, not {width} x {height}")
        props = run_tool("xprop", "-id", window).stdout
        check(re.search(r"program specified minimum size: 990 by 690", props) is not None,
              "the minimum size is 990 x 690")
        wm_class = re.search(r'WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)"', props)
        check(wm_class is not None and len(wm_class.group(2)) == 29 and len(wm_class.group(1)) == 29,
              f"WM_CLASS holds the 29-character application id: {wm_class and wm_class.groups()}")
        icon = run_tool("xprop", "-id", window, "-f", "_NET_WM_ICON", "32c", "=$0+\n", "_NET_WM_ICON").stdout
        check(icon.startswith("_NET_WM_ICON(CARDINAL)=256, 256, "),
              "_NET_WM_ICON holds the 256-pixel icon")
        pixel = panel_pixel(scratch, window, escape=True)
        check(pixel == PANEL, f"the panel is #0F0E11 in the dark appearance once the start screen is closed, not {pixel}")
        # A hang-up removes the program's scratch as it ends it, and a
        # file-size limit fails the write that meets it (SIGINT and SIGTERM
        # stay the window's close request, as the clean end below shows).
        with open(f"/proc/{proc.pid}/status", encoding="ascii") as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
        caught, ignored = int(status["SigCgt"], 16), int(status["SigIgn"], 16)
        check(caught >> (signal.SIGHUP - 1) & 1 and ignored >> (signal.SIGXFSZ - 1) & 1,
              f"SIGHUP is caught and SIGXFSZ ignored: {status['SigCgt'].strip()} {status['SigIgn'].strip()}")
    code, err = end_lorvane(proc)
    check(code == 0, f"SIGTERM ends a clean run with 0, not {code}: {err}")
    try:
        check(settings_of(config).get("lorvi.appearance") == "dark", "settings.json holds the dark appearance")
    except (OSError, ValueError) as e:
        check(False, f"settings.json is readable JSON: {e}")

    # A file named on the command line is opened in the window.
    song = os.path.join(scratch, "song.mid")
    minimal_midi(song)
    proc, window = start_with_window(config, song)
    check(window is not None, "the window opens with a file")
    if window is not None:
        # No start screen over a file named on the command line.
        pixel = panel_pixel(scratch, window)
        check(pixel == PANEL, f"no start screen covers a file opened from the command line: {pixel}")
    time.sleep(2.0)
    code, err = end_lorvane(proc)
    check(code == 0, f"the run with a file ends with 0, not {code}: {err}")
    try:
        recent = settings_of(config).get("lorvi.recent_with_mode", "")
        check(recent.startswith('[("' + song + '",None)'), f"the song is first in the recent list: {recent!r}")
    except (OSError, ValueError) as e:
        check(False, f"settings.json is readable JSON: {e}")

    # A take remembered as a keyboard recording (no separation) is analysed
    # at once, on a private session bus with the fake portal and the
    # accessibility bus.
    render = subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tools", "basic-pitch", "render_piano.py"),
                             scratch, "scale"], capture_output=True, text=True, check=False)
    check(render.returncode == 0, f"the take is rendered: {render.stderr}")
    take = os.path.join(scratch, "scale.wav")
    bundle = os.path.join(scratch, "saved take.lvpack")
    with open(os.path.join(config, "lorvane", "settings.json"), "w", encoding="utf-8") as out:
        json.dump({"lorvi.appearance": "dark", "lorvi.recent_with_mode": '[("' + take + '",Some(false))]'}, out)
    button_rect = harness_button_rect(scratch)
    bus = DesktopBus(scratch, bundle)
    try:
        check(bus.ready, "the private bus, the fake portal and the accessibility bus are up")
        proc, window = start_with_window(config, take)
        check(window is not None, "the window opens with the take")
        if window is not None:
            check(panel_pixel(scratch, window) == PANEL, "the take's window shows the panel")
            # The analysis shows its progress (unless it ends between two
            # screenshots), then ends; a sanitizer build on a loaded machine is slow.
            wait_for(lambda: accent_band(scratch, window), 60.0)
            check(wait_for(lambda: not accent_band(scratch, window), 240.0), "the analysis ends")
            check_workspace(scratch, window, "the analysed take")
            check_accessible_button(bus, window, button_rect, scratch)
            check_accessible_click(bus, scratch, window)
            # The analysed document is unsaved: SIGTERM asks first and the
            # window stays; Escape drops the question.
            proc.send_signal(signal.SIGTERM)
            asked = wait_for(lambda: proc.poll() is not None or edge_pixel(scratch, window) != PANEL, 30.0)
            asked = asked and proc.poll() is None
            check(asked, "SIGTERM over the analysed take asks first and the window stays")
            if asked:
                run_tool("xdotool", "windowfocus", "--sync", window)
                run_tool("xdotool", "key", "--clearmodifiers", "Escape")
                check(wait_for(lambda: edge_pixel(scratch, window) == PANEL, 30.0), "Escape drops the question")
                check(proc.poll() is None, "the window stays after Escape")
                # Ctrl+S on the never-saved document asks the portal, which
                # names the bundle.
                run_tool("xdotool", "windowfocus", "--sync", window)
                run_tool("xdotool", "key", "--clearmodifiers", "ctrl+s")
                check(wait_for(lambda: os.path.exists(bundle), 60.0), "Ctrl+S saves the bundle where SaveFile says")
                if os.path.exists(bundle):
                    # The bundle is written whole and renamed into place; the
                    # window takes the save's end in its next frame.
                    time.sleep(2.0)
                    code, err = end_lorvane(proc)
                    check(code == 0, f"SIGTERM after the save ends the run with 0, not {code}: {err[-2000:]}")
        if proc.poll() is None:
            end_lorvane(proc)
    finally:
        bus.close()
    # The saved bundle reopens with the notes it was saved with.
    if os.path.exists(bundle):
        proc, window = start_with_window(config, bundle)
        check(window is not None, "the window opens with the bundle")
        if window is not None:
            check(panel_pixel(scratch, window) == PANEL, "the bundle's window shows the panel")
            time.sleep(2.0)
            check_workspace(scratch, window, "the reopened bundle")
            check(not danger_band(scratch, window), "the bundle opens without an error")
        code, err = end_lorvane(proc)
        check(code == 0, f"the run with the bundle ends with 0, not {code}: {err[-2000:]}")

    # A broken recording shows the danger banner.
    broken = os.path.join(scratch, "broken.wav")
    with open(broken, "wb") as out:
        out.write(b"RIFF\x24\x00\x00\x00WAVEjunk")
    proc, window = start_with_window(config, broken)
    check(window is not None, "the window opens with the broken recording")
    if window is not None:
        check(wait_for(lambda: danger_band(scratch, window), 60.0), "the broken recording shows the danger banner")
    code, err = end_lorvane(proc)
    check(code == 0, f"the run with a broken recording ends with 0, not {code}: {err}")

    # No display at all.
    env = {k: v for k, v in session.env(XDG_CONFIG_HOME=config).items() if k not in ("DISPLAY", "SDL_VIDEODRIVER")}
    done = subprocess.run([LORVANE], env=env, capture_output=True, text=True, timeout=60, check=False)
    check(done.returncode == 1, f"without a display the exit code is 1, not {done.returncode}")
    check(done.stderr.startswith("Lorvane could not start: ") and len(done.stderr.splitlines()) == 1,
          f"without a display one line says why: {done.stderr!r}")

    if failures:
        session.fail(f"{len(failures)} of the window's checks")
sys.exit(0)
