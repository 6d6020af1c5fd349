"""What the window checks share: the layout from a headless harness case,
the X tools run on the fixture's display, the program's window found with
its geometry, screenshots, and the wait for the first frame with the start
screen dismissed."""
import os
import re
import signal
import subprocess
import sys
import time

from PIL import Image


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


def end_program(proc):
    """SIGTERM, then a kill after a minute."""
    proc.send_signal(signal.SIGTERM)
    try:
        proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()


def ended_errors(proc):
    """The tail of what an ended program wrote to its error output (its
    pipes are then closed)."""
    try:
        _, err = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        return "(its error output stayed open)"
    return err[-3000:]


def await_x_server(tool):
    """A pause, then until the X server answers a client (30 s at most);
    `tool` runs a command on the display."""
    time.sleep(2.0)
    deadline = time.monotonic() + 30.0
    while tool("xwininfo", "-root").returncode != 0 and time.monotonic() < deadline:
        time.sleep(0.5)


def fixture_display(state):
    """The display the Xvfb fixture wrote to its state file."""
    with open(state, encoding="ascii") as f:
        return f.read().split()[0]


class WindowSession:
    def __init__(self, display, scratch):
        self.display = display
        self.scratch = scratch

    def tool(self, *args):
        return subprocess.run(args, env=dict(os.environ, DISPLAY=self.display), capture_output=True, text=True,
                              check=False)

    def find_window(self, proc, timeout=60.0):
        """The visible window titled Lorvane, or None once the program ended
        or `timeout` passed."""
        end = time.monotonic() + timeout
        while time.monotonic() < end and proc.poll() is None:
            ids = self.tool("xdotool", "search", "--onlyvisible", "--name", "^Lorvane$").stdout.split()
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

    def screenshot(self):
        shot = os.path.join(self.scratch, "root.png")
        self.tool("import", "-window", "root", shot)
        return Image.open(shot).convert("RGB")

    def pixel(self, x, y):
        return self.screenshot().getpixel((x, y))

    def await_first_frame(self, geometry, timeout=60.0):
        """Waits until the window is no longer black (its first frame is
        drawn), then presses Escape over it: without a window manager focus
        follows the pointer, and Escape dismisses whatever start screen
        shows."""
        left, top, width, height = geometry
        centre = (left + width // 2, top + height // 2)
        end = time.monotonic() + timeout
        while self.pixel(*centre) == (0, 0, 0) and time.monotonic() < end:
            time.sleep(0.5)
        time.sleep(1.0)
        self.tool("xdotool", "mousemove", str(centre[0]), str(centre[1]))
        self.tool("xdotool", "key", "Escape")
        time.sleep(1.0)

    def main_window(self, proc, start, size=(1440, 900)):
        """The program's window, checked to be `size`, once its first frame
        shows and the start screen is dismissed: the program (`proc`, or the
        one `start()` gave) and left, top, width, height. A program that
        ends before its window shows is reported with its status and error
        output and started once more with `start`, once the X server
        answers again: on a loaded machine it has ended so, saying that x11
        was not available, while the server took no connection for a
        moment. Ending so twice fails the check; a program started here is
        ended when the check fails."""
        first = proc
        window = self.find_window(proc)
        if window is None and proc.poll() is not None:
            print(f"the program ended with {proc.returncode} before its window showed: {ended_errors(proc)}; "
                  "starting it once more", file=sys.stderr)
            await_x_server(self.tool)
            proc = start()
            window = self.find_window(proc)
        try:
            if window is None:
                ended = proc.poll()
                if ended is None:
                    fail("a window titled Lorvane is mapped")
                fail(f"a window titled Lorvane is mapped; the program ended with {ended}: {ended_errors(proc)}")
            geometry = self.geometry(window)
            if geometry[2:] != size:
                fail(f"the window is {size[0]} x {size[1]}, not {geometry[2]} x {geometry[3]}")
            self.await_first_frame(geometry)
        except BaseException:
            # The caller ends the program it started, not this one.
            if proc is not first:
                end_program(proc)
            raise
        return proc, geometry
