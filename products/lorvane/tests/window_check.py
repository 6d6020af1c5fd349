#!/usr/bin/python3
"""The program's window under the fixture's Xvfb: size, minimum size,
WM_CLASS and icon through xwininfo and xprop, the panel's colour in a
screenshot, the clean end on SIGTERM with the settings written, a file
named on the command line opened in the window, a remembered keyboard take
analysed (SIGTERM then asks first and the window stays; Escape drops the
question), a broken recording's danger banner, and the start failure
without a display.

Usage: window_check.py LORVANE XVFB_STATE"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from PIL import Image

LORVANE, STATE = sys.argv[1], sys.argv[2]
LSAN = "suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan_window.supp")
# LeakSanitizer's own tracer crashes now and then while it stops the window
# program's threads at exit ("Tracer caught signal 11"), which fails a clean
# exit; the window program runs without the leak check here, and the same
# code's leaks are checked by the headless tests.
NO_LEAK_CHECK = "allocator_may_return_null=1:detect_leaks=0"
with open(STATE, encoding="ascii") as f:
    DISPLAY = f.read().split()[0]

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, file=sys.stderr)


def run_tool(*args):
    return subprocess.run(args, env=dict(os.environ, DISPLAY=DISPLAY), capture_output=True, text=True, check=False)


def find_window(proc, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc.poll() is not None:
            return None
        found = run_tool("xdotool", "search", "--onlyvisible", "--name", "^Lorvane$")
        ids = found.stdout.split()
        if ids:
            return ids[0]
        time.sleep(0.2)
    return None


PANEL = (0x0F, 0x0E, 0x11)


def panel_pixel(scratch, window, timeout=60.0, escape=False):
    """The pixel in the panel's left margin, halfway down the window, once
    the panel shows there (the workspace page covers its middle), or the
    last one read when it has not within `timeout` (a loaded machine can take
    seconds for the first frame of a sanitizer build). With `escape`, Escape
    is pressed in the window until then (the start screen covers the panel
    until it is dismissed)."""
    shot = os.path.join(scratch, "root.png")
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


def start_lorvane(config, *args):
    env = dict(os.environ, DISPLAY=DISPLAY, XDG_CONFIG_HOME=config, SDL_AUDIODRIVER="dummy", LSAN_OPTIONS=LSAN,
               ASAN_OPTIONS=NO_LEAK_CHECK)
    env.pop("WAYLAND_DISPLAY", None)
    return subprocess.Popen([LORVANE, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def end_lorvane(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        out, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    return proc.returncode, out, err


def settings_of(config):
    with open(os.path.join(config, "lorvane", "settings.json"), encoding="utf-8") as f:
        return json.load(f)


def edge_pixel(scratch, window):
    """The pixel in the panel's left margin, half-way down."""
    shot = os.path.join(scratch, "edge.png")
    info = run_tool("xwininfo", "-id", window).stdout
    height = int(re.search(r"Height: (\d+)", info).group(1))
    left = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
    top = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
    run_tool("import", "-window", "root", shot)
    return Image.open(shot).convert("RGB").getpixel((left + 5, top + height // 2))


def wait_for(predicate, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.5)
    return predicate()


def colour_band(scratch, window, wanted, skip=0):
    """Whether a pixel of the top quarter, below its first `skip` rows, is one
    that `wanted` accepts."""
    shot = os.path.join(scratch, "banner.png")
    info = run_tool("xwininfo", "-id", window).stdout
    width = int(re.search(r"Width: (\d+)", info).group(1))
    height = int(re.search(r"Height: (\d+)", info).group(1))
    left = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
    top = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
    run_tool("import", "-window", "root", shot)
    image = Image.open(shot).convert("RGB")
    for y in range(top + skip, top + height // 4, 2):
        for x in range(left + 20, left + width - 20, 16):
            if wanted(image.getpixel((x, y))):
                return True
    return False


def danger_band(scratch, window):
    """Whether a red band (the danger banner) shows in the top quarter."""
    return colour_band(scratch, window, lambda p: p[0] > p[1] + 50 and p[0] > p[2] + 50)


# The title bar (44 points), the panel's margin (8) and the workspace
# toolbar (38), whose Play button is filled with the accent.
BELOW_TOOLBAR = 96


def accent_band(scratch, window):
    """Whether the gold accent (the analysis progress) shows in the top
    quarter below the toolbar."""
    return colour_band(scratch, window, lambda p: all(abs(a - b) <= 14 for a, b in zip(p, (0xCE, 0xA2, 0x48))),
                       BELOW_TOOLBAR)


def minimal_midi(path):
    # One track, one note: header, then a track of note on, note off, end.
    track = bytes([0x00, 0x90, 60, 90, 0x83, 0x60, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00])
    with open(path, "wb") as out:
        out.write(b"MThd" + (6).to_bytes(4, "big") + (0).to_bytes(2, "big") + (1).to_bytes(2, "big")
                  + (480).to_bytes(2, "big"))
        out.write(b"MTrk" + len(track).to_bytes(4, "big") + track)


with tempfile.TemporaryDirectory() as scratch:
    config = os.path.join(scratch, "config")
    os.mkdir(config)

    # The window, its properties and its first frame.
    proc = start_lorvane(config)
    window = find_window(proc)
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
    code, _, err = end_lorvane(proc)
    check(code == 0, f"SIGTERM ends a clean run with 0, not {code}: {err}")
    try:
        check(settings_of(config).get("lorvi.appearance") == "dark", "settings.json holds the dark appearance")
    except (OSError, ValueError) as e:
        check(False, f"settings.json is readable JSON: {e}")

    # A file named on the command line is opened in the window.
    song = os.path.join(scratch, "song.mid")
    minimal_midi(song)
    proc = start_lorvane(config, song)
    window = find_window(proc)
    check(window is not None, "the window opens with a file")
    if window is not None:
        # No start screen over a file named on the command line.
        pixel = panel_pixel(scratch, window)
        check(pixel == PANEL, f"no start screen covers a file opened from the command line: {pixel}")
    time.sleep(2.0)
    code, _, err = end_lorvane(proc)
    check(code == 0, f"the run with a file ends with 0, not {code}: {err}")
    try:
        recent = settings_of(config).get("lorvi.recent_with_mode", "")
        check(recent.startswith('[("' + song + '",None)'), f"the song is first in the recent list: {recent!r}")
    except (OSError, ValueError) as e:
        check(False, f"settings.json is readable JSON: {e}")

    # A take remembered as a keyboard recording (no separation) is analysed
    # at once; the analysed document is unsaved, so SIGTERM asks first and
    # the window stays; Escape drops the question.
    render = subprocess.run(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                                              "tools", "basic-pitch", "render_piano.py"), scratch, "scale"],
                            capture_output=True, text=True, check=False)
    check(render.returncode == 0, f"the take is rendered: {render.stderr}")
    take = os.path.join(scratch, "scale.wav")
    with open(os.path.join(config, "lorvane", "settings.json"), "w", encoding="utf-8") as out:
        json.dump({"lorvi.appearance": "dark", "lorvi.recent_with_mode": '[("' + take + '",Some(false))]'}, out)
    proc = start_lorvane(config, take)
    window = find_window(proc)
    check(window is not None, "the window opens with the take")
    if window is not None:
        check(panel_pixel(scratch, window) == PANEL, "the take's window shows the panel")
        # The analysis shows its progress (unless it ends between two
        # screenshots), then ends; a sanitizer build on a loaded machine is slow.
        wait_for(lambda: accent_band(scratch, window), 60.0)
        check(wait_for(lambda: not accent_band(scratch, window), 240.0), "the analysis ends")
        proc.send_signal(signal.SIGTERM)
        asked = wait_for(lambda: proc.poll() is not None or edge_pixel(scratch, window) != PANEL, 30.0)
        asked = asked and proc.poll() is None
        check(asked and proc.poll() is None, "SIGTERM over the analysed take asks first and the window stays")
        if asked:
            run_tool("xdotool", "windowfocus", "--sync", window)
            run_tool("xdotool", "key", "--clearmodifiers", "Escape")
            check(wait_for(lambda: edge_pixel(scratch, window) == PANEL, 30.0), "Escape drops the question")
            check(proc.poll() is None, "the window stays after Escape")
    if proc.poll() is None:
        proc.kill()
    proc.communicate()

    # A broken recording shows the danger banner.
    broken = os.path.join(scratch, "broken.wav")
    with open(broken, "wb") as out:
        out.write(b"RIFF\x24\x00\x00\x00WAVEjunk")
    proc = start_lorvane(config, broken)
    window = find_window(proc)
    check(window is not None, "the window opens with the broken recording")
    if window is not None:
        check(wait_for(lambda: danger_band(scratch, window), 60.0), "the broken recording shows the danger banner")
    code, _, err = end_lorvane(proc)
    check(code == 0, f"the run with a broken recording ends with 0, not {code}: {err}")

    # No display at all.
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER")}
    env["XDG_CONFIG_HOME"] = config
    env["LSAN_OPTIONS"] = LSAN
    env["ASAN_OPTIONS"] = NO_LEAK_CHECK
    done = subprocess.run([LORVANE], env=env, capture_output=True, text=True, timeout=60, check=False)
    check(done.returncode == 1, f"without a display the exit code is 1, not {done.returncode}")
    check(done.stderr.startswith("Lorvane could not start: ") and len(done.stderr.splitlines()) == 1,
          f"without a display one line says why: {done.stderr!r}")

sys.exit(1 if failures else 0)
