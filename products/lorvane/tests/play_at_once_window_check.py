#!/usr/bin/python3
"""Play as soon as the window is up, twenty times: a 10,000-note MIDI file
(15 minutes of sixteenth arpeggios over half-note chords) opened from the
command line, Space pressed as soon as the window's first frame shows, and
the score's sound reaches the PulseAudio test server's null sink within one
second of the key, every time. The program and a busy loop on each of the
same two processors share them, as on a loaded two-core machine.

The sound is read from the null sink's monitor by parec in small periods,
each stamped as it arrives; a low-latency stream of silence (pacat) keeps
the sink waking as a sound server serving a low-latency client does
(idle, it wakes only every 2 s; see play_window_check.py).

Usage: play_at_once_window_check.py LORVANE KEEP_DIR
(exit 77: skipped without the PulseAudio test server)"""
import os
import subprocess
import sys
import tempfile
import threading
import time

from PIL import ImageGrab

from window_session import WindowSession, write_notes_midi

LORVANE, KEEP = sys.argv[1], sys.argv[2]
TRIES = int(os.environ.get("LORVANE_PLAY_TRIES", "20"))
NOTES = 10000
LIMIT_SECONDS = float(os.environ.get("LORVANE_PLAY_LIMIT", "1.0"))
# A sample of the monitor's 16-bit stream above this is the score's sound.
SOUND_LEVEL = 30


def arpeggio_midi(path):
    """120 BPM, 480 ticks a quarter: a three-note chord every half note
    (900 of them, 15 minutes) under sixteenth arpeggios up to 10,000 notes."""
    chords = 900
    notes = [(c * 960, c * 960 + 960, key) for c in range(chords) for key in (48, 52, 55)]
    notes += [(i * 120, i * 120 + 120, 72 + (0, 4, 7, 12)[i % 4]) for i in range(NOTES - 3 * chords)]
    write_notes_midi(path, notes)


class MonitorListener:
    """parec on the null sink's monitor; the monotonic time of the first
    period holding sound after `arm`."""

    def __init__(self, session, log):
        self.proc = session.desktop.add(subprocess.Popen(
            ["parec", "-d", "null.monitor", "--raw", "--format=s16le", "--rate=44100", "--channels=2",
             "--latency-msec=10"], stdout=subprocess.PIPE, stderr=log))
        self.lock = threading.Lock()
        self.armed = False
        self.heard = None
        self.reading = threading.Thread(target=self._read, daemon=True)
        self.reading.start()

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(4096)
            if not chunk:
                return
            now = time.monotonic()
            loud = any(abs(v) > SOUND_LEVEL for v in memoryview(chunk[:len(chunk) // 2 * 2]).cast("h"))
            with self.lock:
                if self.armed and self.heard is None and loud:
                    self.heard = now

    def arm(self):
        with self.lock:
            self.armed = True
            self.heard = None

    def disarm(self):
        with self.lock:
            self.armed = False
            return self.heard


server = os.environ.get("PULSE_SERVER", "")
if not server.startswith("unix:") or not os.path.exists(server[len("unix:"):]):
    print("skipped: no PulseAudio test server")
    sys.exit(77)

# The last two processors this check may use: the program and the load.
cpus = sorted(os.sched_getaffinity(0))
if len(cpus) < 2:
    print("skipped: fewer than two processors")
    sys.exit(77)
pinned = ",".join(str(c) for c in cpus[-2:])

with tempfile.TemporaryDirectory() as scratch, WindowSession(KEEP) as session, open("/dev/zero", "rb") as zeros, \
        open(os.path.join(KEEP, "pulse-clients.log"), "w", encoding="utf-8") as pulse_log:
    session.desktop.add(subprocess.Popen(["pacat", "--raw", "--latency-msec=20", "--rate=44100", "--channels=2"],
                                         stdin=zeros, stdout=pulse_log, stderr=pulse_log))
    listener = MonitorListener(session, pulse_log)
    midi = os.path.join(scratch, "arpeggios.mid")
    arpeggio_midi(midi)
    asoundrc = os.path.join(scratch, "asoundrc")
    with open(asoundrc, "w", encoding="ascii") as f:
        f.write("pcm.!default { type pulse }\nctl.!default { type pulse }\n")
    load = [session.desktop.add(subprocess.Popen(["taskset", "-c", cpu, "sh", "-c", "while :; do :; done"]))
            for cpu in pinned.split(",")]
    # The null sink's first wake after the silence stream starts can be up
    # to its idle 2 s away, and until then a first try would time the sink
    # taking up the stream's schedule (1.2-1.5 s), not the program.
    time.sleep(3.0)
    times = []
    for attempt in range(TRIES):
        home = os.path.join(scratch, f"home-{attempt}")
        os.makedirs(home)
        proc = session.start(["taskset", "-c", pinned, LORVANE, midi], cwd=home, HOME=home,
                             XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"),
                             ALSA_CONFIG_PATH=asoundrc)
        window = session.find_window(proc)
        if window is None:
            session.fail(f"try {attempt + 1}: a window titled Lorvane is mapped")
        left, top, width, height = session.geometry(window)
        # Without a window manager the keyboard follows the pointer.
        session.tool("xdotool", "mousemove", str(left + width // 2), str(top + height // 2 + 40))
        box = (left + width // 2 - 40, top + height // 2 - 40, left + width // 2 + 40, top + height // 2 + 40)
        end = time.monotonic() + 60.0
        while not any(ImageGrab.grab(bbox=box, xdisplay=session.display).convert("L").getdata()):
            if time.monotonic() > end or proc.poll() is not None:
                session.fail(f"try {attempt + 1}: the window's first frame shows")
        listener.arm()
        pressed = time.monotonic()
        session.tool("xdotool", "key", "space")
        while time.monotonic() - pressed < LIMIT_SECONDS + 4.0 and listener.heard is None:
            time.sleep(0.02)
        heard = listener.disarm()
        took = None if heard is None else heard - pressed
        times.append(took)
        print(f"try {attempt + 1}: " + ("no sound" if took is None else f"sound {took:.2f} s after Space"), flush=True)
        if took is None or took > LIMIT_SECONDS:
            session.screenshot(f"try-{attempt + 1}")
            session.fail(f"try {attempt + 1}: the score sounds within {LIMIT_SECONDS} s of Space, not "
                         + ("at all within 5 s" if took is None else f"after {took:.2f} s"))
        proc.terminate()
        proc.wait(timeout=60)
    for proc in load:
        proc.kill()
        proc.wait()
    print(f"sound {min(times):.2f} to {max(times):.2f} s after Space over {TRIES} tries")
sys.exit(0)
