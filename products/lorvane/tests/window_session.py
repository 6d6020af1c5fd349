"""What the window checks share: a private desktop (an X server and a
session bus of the check's own), the programs started on it with their
output kept in files, the X tools run on it, the program's window found
with its geometry, screenshots, the wait for the first frame with the start
screen dismissed, and the failure report.

Everything a check keeps goes to its output folder (KEEP): the X server's
log, each program's standard error and output, and the screenshots by name.
The folder is emptied when the check starts and removed when it passes; a
failing check prints the programs' error output and the X server's log and
leaves the folder for a look at the screenshots.

No step is retried: a check passes the first time or fails with its report."""
import os
import re
import shutil
import signal
import subprocess
import sys
import time

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools",
                                "test-support"))
from private_desktop import PrivateDesktop, tail  # noqa: E402

# LeakSanitizer is on for the window programs; the suppressions name only
# third-party libraries' frames. Its record of dynamic thread-local storage is
# off, as in cmake/LorvaneLibrary.cmake (the window tests' environment), which
# says why.
LEAK_SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools",
                                 "test-support", "window_leaks.supp")
SANITIZER_ENV = {"ASAN_OPTIONS": "allocator_may_return_null=1:detect_leaks=1:intercept_tls_get_addr=0",
                 "LSAN_OPTIONS": "suppressions=" + os.path.abspath(LEAK_SUPPRESSIONS) + ":print_suppressions=0"}


def write_notes_midi(path, notes):
    """A one-track standard MIDI file at 480 ticks a quarter (120 BPM) of
    `notes`, each (start tick, end tick, key), on channel 1 at velocity 80."""
    def variable_length(value):
        out = [value & 0x7F]
        value >>= 7
        while value:
            out.insert(0, 0x80 | (value & 0x7F))
            value >>= 7
        return bytes(out)

    events = sorted([(start, 1, key) for start, _, key in notes] + [(end, 0, key) for _, end, key in notes])
    track = bytearray()
    now = 0
    for tick, on, key in events:
        track += variable_length(tick - now) + bytes([0x90 if on else 0x80, key, 80 if on else 0])
        now = tick
    track += bytes([0x00, 0xFF, 0x2F, 0x00])
    with open(path, "wb") as out:
        out.write(b"MThd" + (6).to_bytes(4, "big") + (0).to_bytes(2, "big") + (1).to_bytes(2, "big") +
                  (480).to_bytes(2, "big"))
        out.write(b"MTrk" + len(track).to_bytes(4, "big") + bytes(track))


def fail(what):
    print("FAILED:", what, file=sys.stderr)
    sys.exit(1)


def harness_words(shell_tests, case, variable, scratch):
    """Runs one case of the shell tests, which writes what the window check
    needs into the file named by the environment variable `variable`; that
    file's lines split into words. Fails the check when the case fails."""
    out = os.path.join(scratch, case.replace(".", "-") + ".txt")
    done = subprocess.run([shell_tests, "--gtest_filter=" + case], env=dict(os.environ, **{variable: out}),
                          capture_output=True, text=True, timeout=300, check=False)
    if done.returncode != 0 or not os.path.exists(out):
        fail(f"the harness case {case} gives the layout: {done.stdout[-3000:]} {done.stderr[-2000:]}")
    with open(out, encoding="ascii") as f:
        return [line.split() for line in f]


class WindowSession:
    def __init__(self, keep, screen="1920x1200x24"):
        shutil.rmtree(keep, ignore_errors=True)
        self.keep = keep
        self.desktop = PrivateDesktop(keep, screen)
        self.display = self.desktop.display
        self.programs = []
        self.shots = {}

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        if kind is not None:
            self.close()
            return False
        # A check that passed ends what still runs; every program must have
        # ended cleanly (a leak report, for one, makes its status 23).
        for proc, _, _ in self.programs:
            if proc.poll() is None:
                end_program(proc)
        unclean = [f"{os.path.basename(args[0])} ended with {proc.returncode}" for proc, args, _ in self.programs
                   if proc.returncode != 0]
        if unclean:
            self.fail("every program ends with 0: " + ", ".join(unclean))
        self.close()
        shutil.rmtree(self.keep, ignore_errors=True)
        return False

    def close(self):
        for proc, _, _ in self.programs:
            if proc.poll() is None:
                end_program(proc)
        self.desktop.close()

    def env(self, **extra):
        """The environment of a program on the desktop: the sanitizer
        options, SDL's dummy audio, and `extra`."""
        return self.desktop.env(**SANITIZER_ENV, SDL_AUDIODRIVER="dummy", **extra)

    def start(self, args, cwd=None, **extra):
        """Starts a program on the desktop with `extra` in its environment;
        its standard output and error go to a file of the output folder."""
        log = os.path.join(self.keep, f"program-{len(self.programs) + 1}.log")
        with open(log, "w", encoding="utf-8") as out:
            proc = subprocess.Popen(list(args), env=self.env(**extra), cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=out)
        self.programs.append((proc, list(args), log))
        return proc

    def errors(self, proc, size=3000):
        """The end of what a started program wrote."""
        for started, _, log in self.programs:
            if started is proc:
                return tail(log, size)
        return ""

    def report(self):
        """Prints every started program's status and output and the X
        server's log, for the check's failure."""
        for proc, args, log in self.programs:
            status = proc.poll()
            state = "still runs" if status is None else f"ended with {status}"
            print(f"--- {' '.join(os.path.basename(a) for a in args[:3])} {state}; its output ({log}):\n{tail(log)}",
                  file=sys.stderr)
        print(f"--- the X server's log ({self.desktop.x_log}):\n{tail(self.desktop.x_log)}", file=sys.stderr)
        shots = sorted(self.shots.values())
        if shots:
            print("--- screenshots: " + " ".join(shots), file=sys.stderr)

    def fail(self, what):
        print("FAILED:", what, file=sys.stderr)
        self.report()
        self.close()
        sys.exit(1)

    def tool(self, *args):
        """Runs an X tool on the display; one that fails fails the check
        (an xdotool click that could not reach the server was never sent)."""
        done = subprocess.run(args, env=self.desktop.env(), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=120, check=False)
        if done.returncode != 0:
            self.fail(f"{' '.join(args)} ends with {done.returncode}: {done.stderr.strip()[-1000:]}")
        return done

    def find_window(self, proc, timeout=60.0):
        """The program's visible window titled Lorvane, or None once the
        program ended or `timeout` passed. Only a window of `proc` counts
        (its _NET_WM_PID): the window of a program that just ended stays on
        the screen until the server has taken in its end, and under load a
        search found that one, gone a moment later."""
        end = time.monotonic() + timeout
        while time.monotonic() < end and proc.poll() is None:
            # xdotool search ends with 1 when it finds nothing.
            found = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(proc.pid), "--name",
                                    "^Lorvane$"],
                                   env=self.desktop.env(), capture_output=True, text=True, timeout=60, check=False)
            if found.returncode not in (0, 1):
                self.fail(f"xdotool search ends with {found.returncode}: {found.stderr.strip()}")
            ids = found.stdout.split()
            if ids:
                return ids[0]
            time.sleep(0.2)
        return None

    def geometry(self, window):
        """left, top, width, height of the window on the screen."""
        info = self.tool("xwininfo", "-id", window).stdout
        left = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
        top = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
        width = int(re.search(r"Width: (\d+)", info).group(1))
        height = int(re.search(r"Height: (\d+)", info).group(1))
        return left, top, width, height

    def screenshot(self, name="screen"):
        """The screen, kept in the output folder as NN-name.png (the
        latest shot of each name)."""
        if name not in self.shots:
            self.shots[name] = os.path.join(self.keep, f"{len(self.shots):02d}-{name}.png")
        shot = self.shots[name]
        self.tool("import", "-window", "root", shot)
        return Image.open(shot).convert("RGB")

    def pixel(self, x, y):
        return self.screenshot().getpixel((x, y))

    def move(self, x, y):
        """Moves the pointer and waits until the server has moved it, then
        for the program to take the move in a frame of its own."""
        self.tool("xdotool", "mousemove", "--sync", str(x), str(y))
        time.sleep(0.4)

    def click(self, x, y):
        self.move(x, y)
        self.tool("xdotool", "click", "1")

    def keys(self, *keys):
        self.tool("xdotool", "key", "--clearmodifiers", *keys)

    def type(self, text):
        self.tool("xdotool", "type", "--delay", "20", text)

    def await_first_frame(self, geometry, timeout=60.0):
        """Waits until the window is no longer black (its first frame is
        drawn), then presses Escape over it: without a window manager focus
        follows the pointer, and Escape dismisses whatever start screen
        shows."""
        left, top, width, height = geometry
        centre = (left + width // 2, top + height // 2)
        end = time.monotonic() + timeout
        while self.pixel(*centre) == (0, 0, 0):
            if time.monotonic() > end:
                self.fail(f"the window's first frame shows within {timeout} s")
            time.sleep(0.5)
        self.move(*centre)
        self.keys("Escape")
        time.sleep(1.0)

    def main_window(self, proc, size=(1440, 900)):
        """The program's window, checked to be `size`, once its first frame
        shows and the start screen is dismissed: its left, top, width and
        height. A program that ends before its window shows fails the
        check."""
        window = self.find_window(proc)
        if window is None:
            ended = proc.poll()
            self.fail("a window titled Lorvane is mapped" +
                      ("" if ended is None else f"; the program ended with {ended}"))
        geometry = self.geometry(window)
        if geometry[2:] != size:
            self.fail(f"the window is {size[0]} x {size[1]}, not {geometry[2]} x {geometry[3]}")
        self.await_first_frame(geometry)
        return window, geometry


def end_program(proc):
    """SIGTERM, then a kill after a minute; the exit status."""
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()
