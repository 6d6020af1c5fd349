"""`analysis-probe play` through ALSA devices of a configuration this script
writes (ALSA_CONFIG_PATH): a raw float file device compared with
`render-block` of the same recording, a slowed sine that keeps its pitch,
the unclocked null device with the real-time probe, and the clocked
PulseAudio null sink of the CTest fixture.

usage: play_case.py PROBE WORKDIR CASE (exit 77: skipped)
"""
import os
import shutil
import subprocess
import sys
import time

import numpy as np

from bounce_case import read_float_wav
from render_block_case import write_float_wav

probe, workdir, case = sys.argv[1], sys.argv[2], sys.argv[3]
workdir = os.path.join(workdir, case)
shutil.rmtree(workdir, ignore_errors=True)
os.makedirs(workdir)
raw_path = os.path.join(workdir, "out.raw")
config_path = os.path.join(workdir, "asoundrc")
with open(config_path, "w") as config:
    config.write("</usr/share/alsa/alsa.conf>\n"
                 'pcm.lorvane_null { type null }\n'
                 f'pcm.lorvane_file {{ type file slave.pcm "null" file "{raw_path}" format "raw" }}\n'
                 'pcm.lorvane_pulse { type pulse }\n')


def play(*args, status=0):
    env = dict(os.environ, ALSA_CONFIG_PATH=config_path)
    started = time.monotonic()
    done = subprocess.run([probe, "play", *args], capture_output=True, text=True, env=env, timeout=120)
    elapsed = time.monotonic() - started
    assert done.returncode == status, (args, done.returncode, done.stdout, done.stderr)
    assert "ALSA lib" not in done.stderr, done.stderr
    return done, elapsed


def render_block(path, *args):
    out = os.path.join(workdir, "block.wav")
    done = subprocess.run([probe, "render-block", path, "--out", out, *args], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return read_float_wav(out)


def device_output():
    samples = np.fromfile(raw_path, dtype="<f4").reshape(-1, 2)
    os.remove(raw_path)
    return samples


def after_leading_silence(samples):
    sounding = np.flatnonzero(np.any(samples != 0.0, axis=1))
    assert sounding.size, "the device got only silence"
    return samples[sounding[0]:]


def sine(seconds, frequency, rate=48000):
    t = np.arange(int(seconds * rate)) / rate
    # Starts at a non-zero sample, so that the start shows in the output.
    s = 0.5 * np.cos(2 * np.pi * frequency * t)
    return np.stack([s, s * 0.5], axis=1).astype("<f4")


def peak_frequency(signal, rate=48000):
    spectrum = np.abs(np.fft.rfft(signal * np.hanning(len(signal))))
    return np.argmax(spectrum) * rate / len(signal)


def check_file():
    path = os.path.join(workdir, "a.wav")
    write_float_wav(path, np.random.default_rng(3).uniform(-0.8, 0.8, (9600, 2)).astype("<f4") + 0.05, 48000)
    done, _ = play("--device", "lorvane_file", "--no-realtime", f"score={path}")
    assert done.stdout.startswith("device rate 48000\n") and done.stdout.endswith("ended\n"), done.stdout
    expected = render_block(path)
    played = after_leading_silence(device_output())
    assert len(played) >= len(expected), (len(played), len(expected))
    assert played[:len(expected)].tobytes() == expected.tobytes(), "the played samples differ from render-block"
    assert not np.any(played[len(expected):]), "silence after the end"


def check_rate():
    path = os.path.join(workdir, "sine.wav")
    write_float_wav(path, sine(1.0, 440.0), 48000)
    done, _ = play("--device", "lorvane_file", "--no-realtime", "--rate", "0.75", f"score={path}")
    assert done.stdout.endswith("ended\n"), done.stdout
    played = after_leading_silence(device_output())
    sounding = np.flatnonzero(np.abs(played[:, 0]) > 1e-4)
    length = (sounding[-1] + 1) / 48000
    assert abs(length - 4 / 3) < 0.05, length
    middle = played[4800:4800 + 48000, 0]
    assert abs(peak_frequency(middle) - 440.0) < 3.0, peak_frequency(middle)
    # The renderer alone, without the output's pitch shifter, drops the pitch.
    slowed = render_block(path, "--rate", "0.75")
    assert abs(peak_frequency(slowed[4800:4800 + 48000, 0]) - 330.0) < 3.0, peak_frequency(slowed[:, 0])


def check_null():
    # Looped, the recording never ends, however fast an optimised build
    # hands it to the unclocked device: only the probe's verdict ends it.
    path = os.path.join(workdir, "loop.wav")
    write_float_wav(path, sine(2.0, 220.0), 48000)
    done, _ = play("--device", "lorvane_null", "--loop", "0:2", f"score={path}", status=1)
    assert done.stderr == "analysis-probe: audio output device is consuming samples without a playback clock\n", \
        done.stderr
    # Reports come every 100 ms from the start of playback (decoding and
    # start-up come before): the verdict arrived within a second.
    reports = [line for line in done.stdout.splitlines() if line.startswith("position ")]
    assert len(reports) <= 10, done.stdout


def check_pulse():
    server = os.environ.get("PULSE_SERVER", "")
    socket = server[len("unix:"):] if server.startswith("unix:") else ""
    if not socket or not os.path.exists(socket):
        print("skipped: no PulseAudio test server")
        sys.exit(77)
    path = os.path.join(workdir, "two.wav")
    write_float_wav(path, sine(2.0, 330.0), 48000)
    done, elapsed = play("--device", "lorvane_pulse", f"score={path}")
    assert done.stdout.endswith("ended\n"), done.stdout
    assert done.stderr == "", done.stderr
    assert elapsed >= 1.8, f"a 2 s file took {elapsed} s on a clocked device"


def check_usage():
    for args in (["score"], ["drums=x.wav"], ["--rate", "fast", "score=x.wav"], ["--bogus", "1"], []):
        done, _ = play(*args, status=2)
        assert "usage: analysis-probe play" in done.stderr, (args, done.stderr)
    missing = os.path.join(workdir, "no-such.wav")
    done, _ = play("--device", "lorvane_null", f"score={missing}", status=1)
    assert done.stderr.startswith(f"analysis-probe: {missing}: "), done.stderr
    path = os.path.join(workdir, "short.wav")
    write_float_wav(path, sine(0.1, 440.0), 48000)
    done, _ = play("--device", "nosuch", f"score={path}", status=1)
    assert done.stderr.startswith("analysis-probe: audio device error: output device not found: nosuch"), done.stderr


{"file": check_file, "rate": check_rate, "null": check_null, "pulse": check_pulse, "usage": check_usage}[case]()
shutil.rmtree(workdir)
print("ok")
