#!/usr/bin/python3
"""Play at once in the real window, on a desktop of the check's own, the sound
going through ALSA to the PulseAudio test server's null sink: a 10,000-note
MIDI file (312.5 s of four-note chords) opened from the command line, Play
clicked, and the transport's time readout moves within one second of the
click. The headless harness (real fonts, 1440 x 900) gives the places of the
clock's tempo button, right of which the time stands, and of Play.

The null sink, while no client asks it for a latency, runs at its largest
(2 s): it wakes every 2 s and takes a new stream in only at its next wake-up,
so the first samples of any program wait 0 to 2 s there (the program's
fourth device period came 1.09 to 1.39 s after its first three). The check
keeps a low-latency stream of silence (pacat, 20 ms) on the sink, so that it
wakes as a sound server serving a low-latency client does, and what is
measured is the program's own time from the click until its output renders
the score: the readout shows the position the output has rendered, which
runs ahead of what the sink has played by the stream's buffer.

Usage: play_window_check.py LORVANE SHELL_TESTS KEEP_DIR
(exit 77: skipped without the PulseAudio test server)"""
import os
import re
import subprocess
import sys
import tempfile
import time

from PIL import ImageGrab

from window_session import WindowSession, harness_words, write_notes_midi

LORVANE, SHELL_TESTS, KEEP = sys.argv[1], sys.argv[2], sys.argv[3]
# The width of the time text right of the tempo button, in window points.
READOUT_WIDTH = 150
NOTES = 10000


def chords_midi(path):
    """Four-note chords a sixteenth apart at 120 BPM (480 ticks a quarter),
    each held an eighth, over four octaves."""
    write_notes_midi(path, [(i // 4 * 120, i // 4 * 120 + 240, 40 + (i // 4 * 7 + i % 4 * 12) % 48)
                            for i in range(NOTES)])


server = os.environ.get("PULSE_SERVER", "")
if not server.startswith("unix:") or not os.path.exists(server[len("unix:"):]):
    print("skipped: no PulseAudio test server")
    sys.exit(77)


def sink_latency_configured():
    """The null sink's configured latency in microseconds, or None."""
    done = subprocess.run(["pactl", "list", "sinks"], capture_output=True, text=True, timeout=60, check=False,
                          env=dict(os.environ, LC_ALL="C"))
    found = re.search(r"configured (\d+) usec", done.stdout)
    return int(found.group(1)) if found else None


def grab(session, box):
    """The screen's pixels in `box`: through the X library a grab takes a
    twentieth of a second, an X tool's start four times that."""
    return ImageGrab.grab(bbox=box, xdisplay=session.display).convert("RGB").tobytes()


def steady(session, box, timeout):
    """The pixels in `box` once two grabs half a second apart agree, or
    None after `timeout` seconds."""
    end = time.monotonic() + timeout
    last = grab(session, box)
    while time.monotonic() < end:
        time.sleep(0.5)
        now = grab(session, box)
        if now == last:
            return now
        last = now
    return None


with tempfile.TemporaryDirectory() as scratch, WindowSession(KEEP) as session, open("/dev/zero", "rb") as zeros, \
        open(os.path.join(KEEP, "pacat.log"), "w", encoding="utf-8") as pacat_log:
    silence = session.desktop.add(
        subprocess.Popen(["pacat", "--raw", "--latency-msec=20", "--rate=44100", "--channels=2"], stdin=zeros,
                         stdout=pacat_log, stderr=pacat_log))
    deadline = time.monotonic() + 30.0
    while True:
        configured = sink_latency_configured()
        if configured is not None and configured <= 100000:
            break
        if time.monotonic() > deadline or silence.poll() is not None:
            session.fail(f"a low-latency stream holds the null sink (configured {configured} usec; pacat's output "
                         f"in {pacat_log.name})")
        time.sleep(0.2)

    home = os.path.join(scratch, "home")
    config = os.path.join(scratch, "config")
    data = os.path.join(scratch, "data")
    for folder in (home, config, data):
        os.makedirs(folder)
    midi = os.path.join(home, "chords.mid")
    chords_midi(midi)
    os.environ["LORVANE_PLAY_ROAD_MIDI"] = midi
    rects = {words[0]: tuple(float(v) for v in words[1:5])
             for words in harness_words(SHELL_TESTS, "PlayRoad.RealFontsTransportForTheWindowCheck",
                                        "LORVANE_PLAY_ROAD_LAYOUT_OUT", scratch)}
    tempo, play = rects["tempo"], rects["play"]

    # The default device is the test server, without the system's
    # configuration.
    asoundrc = os.path.join(scratch, "asoundrc")
    with open(asoundrc, "w", encoding="ascii") as f:
        f.write("pcm.!default { type pulse }\nctl.!default { type pulse }\n")
    proc = session.start([LORVANE, midi], cwd=home, HOME=home, XDG_CONFIG_HOME=config, XDG_DATA_HOME=data,
                         ALSA_CONFIG_PATH=asoundrc)
    _, (left, top, width, height) = session.main_window(proc)
    box = (left + int(tempo[2]), top + int(tempo[1]), left + int(tempo[2]) + READOUT_WIDTH, top + int(tempo[3]))

    # The file is open once its notes fill the piano roll (green bars over
    # most of the window's width); Play is pressed as soon as they show and
    # the readout holds still, as a user would.
    def roll_notes():
        image = session.screenshot("opening").crop((left, top, left + width, top + height))
        return sum(1 for r, g, b in image.getdata() if g > 150 and r < 190 and b < 140)

    deadline = time.monotonic() + 300.0
    while roll_notes() < 20000:
        if time.monotonic() > deadline or proc.poll() is not None:
            session.fail("the MIDI file opens and its notes show in the roll")
        time.sleep(1.0)
    session.move(left + int((play[0] + play[2]) / 2), top + int((play[1] + play[3]) / 2))
    before = steady(session, box, 60.0)
    session.screenshot("opened")
    if before is None:
        session.fail(f"the transport readout at {box} holds still before Play")
    if max(before) < 120:
        session.fail(f"the transport readout shows right of the tempo button, at {box}")

    # The time from before the click tool starts: its own start counts
    # against the second.
    pressed = time.monotonic()
    session.tool("xdotool", "click", "1")
    moved = None
    while moved is None and time.monotonic() - pressed < 1.0:
        first = grab(session, box)
        if first != before:
            moved = time.monotonic() - pressed
    if moved is None:
        session.screenshot("one-second-after-play")
        time.sleep(3.0)
        session.screenshot("four-seconds-after-play")
        session.fail("the transport readout moves within 1 s of the click on Play")
    # It goes on moving (time, not a layout that changed once).
    going_on = False
    end = time.monotonic() + 2.0
    while not going_on and time.monotonic() < end:
        going_on = grab(session, box) not in (before, first)
    if not going_on:
        session.screenshot("not-moving-on")
        session.fail("the transport readout goes on moving after its first change")
    print(f"the readout moved {moved:.2f} s after the click on Play")
sys.exit(0)
