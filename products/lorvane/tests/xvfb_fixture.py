#!/usr/bin/python3
"""The window tests' X server: `start STATE` runs Xvfb on a free display
(-displayfd), screen 1920x1200x24, and writes "display pid" to STATE;
`stop STATE` ends that server by its pid."""
import os
import signal
import subprocess
import sys


def start(state):
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1200x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            sys.exit("Xvfb ended before it named its display")
        number += chunk
    os.close(read_end)
    with open(state, "w", encoding="ascii") as out:
        out.write(f":{number.decode().strip()} {server.pid}\n")


def stop(state):
    try:
        with open(state, encoding="ascii") as f:
            _, pid = f.read().split()
    except FileNotFoundError:
        return
    try:
        os.kill(int(pid), signal.SIGTERM)
    except ProcessLookupError:
        pass
    os.remove(state)


if __name__ == "__main__":
    {"start": start, "stop": stop}[sys.argv[1]](sys.argv[2])
