#!/usr/bin/python3
"""A desktop of one test's own: an X server on a free display and a session
bus, shared with no other test.

The X server is Xvfb on the display it picks itself (-displayfd, so two
tests never race for a number) and it never resets (-noreset). By default
an X server resets when its last client disconnects and refuses the
connections that come while it does: a program starting at that moment
ended with "x11 not available", and an xdotool click or a screenshot
between two of the window checks' calls failed to reach the server (the
click was never sent). Its log is kept as xvfb.log in the test's output
folder.

The session bus is a dbus-daemon of its own listening in a runtime
directory of its own (XDG_RUNTIME_DIR, where the accessibility bus launcher
puts its socket too). Without one, libdbus would start a bus through the X
display for the first program that asks, and whatever ran on the display
next would share it.

As a program:
  private_desktop.py [--screen WxHxD] --keep DIR -- COMMAND...
runs COMMAND on such a desktop and exits with its status; when COMMAND
fails, the X server's log is printed."""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def _end(proc, timeout=30):
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def tail(path, size=4000):
    """The last `size` characters of a text file ("" when there is none)."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()[-size:]
    except FileNotFoundError:
        return ""


class PrivateDesktop:
    """An Xvfb and a session bus for one test; `env()` gives the environment
    its programs run in. Use it as a context manager, or call close()."""

    def __init__(self, keep, screen="1920x1200x24"):
        os.makedirs(keep, exist_ok=True)
        self.keep = keep
        self.x_log = os.path.join(keep, "xvfb.log")
        self.procs = []
        self.runtime = tempfile.mkdtemp(prefix="desktop-runtime-")
        os.chmod(self.runtime, 0o700)
        try:
            self._start_x(screen)
            self._start_bus()
        except BaseException:
            self.close()
            raise

    def _start_x(self, screen):
        read_end, write_end = os.pipe()
        with open(self.x_log, "w", encoding="utf-8") as log:
            server = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        self.procs.append(server)
        os.close(write_end)
        number = b""
        # Xvfb names its display once it listens on it.
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                os.close(read_end)
                raise RuntimeError(f"Xvfb ended before it named its display: {tail(self.x_log)}")
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()

    def _start_bus(self):
        self.bus_address = "unix:path=" + os.path.join(self.runtime, "bus")
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--address=" + self.bus_address,
                                "--print-address=1"], env=self._base_env(), stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.procs.append(bus)
        # The address is printed once the bus listens.
        if not bus.stdout.readline().strip():
            raise RuntimeError("the private session bus did not start")

    def _base_env(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS",
                            "XDG_RUNTIME_DIR", "XAUTHORITY")}
        env["XDG_RUNTIME_DIR"] = self.runtime
        return env

    def env(self, **extra):
        """The environment of a program on this desktop, with `extra` set."""
        env = self._base_env()
        env.update(DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=self.bus_address)
        env.update(extra)
        return env

    def start_accessibility(self):
        """The desktop's accessibility bus launcher on the session bus; its
        socket goes to this desktop's runtime directory. Whether the bus
        answered within 30 s."""
        env = self.env()
        del env["DISPLAY"]  # the launcher would announce its bus on the root window
        self.procs.append(subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           start_new_session=True))
        end = time.monotonic() + 30.0
        while time.monotonic() < end:
            asked = subprocess.run(["dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
                                    "/org/a11y/bus", "org.a11y.Bus.GetAddress"], env=env, capture_output=True,
                                   check=False)
            if asked.returncode == 0:
                return True
            time.sleep(0.25)
        return False

    def add(self, proc):
        """Ends `proc` (a helper started for this desktop) with it."""
        self.procs.append(proc)
        return proc

    def close(self):
        for proc in reversed(self.procs):
            _end(proc)
        self.procs = []
        shutil.rmtree(self.runtime, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--screen", default="1920x1200x24")
    parser.add_argument("--keep", required=True)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    with PrivateDesktop(args.keep, args.screen) as desktop:
        proc = subprocess.Popen(command, env=desktop.env())
        try:
            status = proc.wait()
        except BaseException:
            proc.send_signal(signal.SIGTERM)
            proc.wait()
            raise
        if status != 0:
            print(f"{command[0]} ended with {status} on {desktop.display}; the X server's log "
                  f"({desktop.x_log}):\n{tail(desktop.x_log)}", file=sys.stderr)
    if status == 0:
        shutil.rmtree(args.keep, ignore_errors=True)
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()
