"""The ALSA commands of analysis-probe on devices of a configuration this
script writes (ALSA_CONFIG_PATH): the device listing and choice, a tone into
a raw file device read back with numpy, the unclocked null device and the
clocked PulseAudio null sink of the CTest fixture.

usage: devices_case.py PROBE WORKDIR CASE (exit 77: skipped)
"""
import math
import os
import shutil
import subprocess
import sys

import numpy as np

probe, workdir, case = sys.argv[1], sys.argv[2], sys.argv[3]
workdir = os.path.join(workdir, case)
shutil.rmtree(workdir, ignore_errors=True)
os.makedirs(workdir)
raw_path = os.path.join(workdir, "tone.raw")

alsa_conf = "/usr/share/alsa/alsa.conf"
config_path = os.path.join(workdir, "asoundrc")
with open(config_path, "w") as config:
    config.write(f"<{alsa_conf}>\n"
                 'pcm.lorvane_null { type null hint { show on description "test null" } }\n'
                 'pcm.lorvane_card { type hw card 0 hint { show on description "no such card" } }\n'
                 f'pcm.lorvane_file {{ type file slave.pcm "null" file "{raw_path}" format "raw" '
                 'hint { show on description "test file" } }\n'
                 'pcm.lorvane_pulse { type pulse hint { show on description "test pulse" } }\n')


def run(*args, config=config_path, status=0):
    env = dict(os.environ, ALSA_CONFIG_PATH=config)
    done = subprocess.run([probe, *args], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == status, (args, done.returncode, done.stdout, done.stderr)
    assert "ALSA lib" not in done.stderr, done.stderr
    return done


def printed(stdout, key):
    for line in stdout.splitlines():
        if line.startswith(key + " "):
            return line[len(key) + 1:]
    raise AssertionError(f"no {key!r} line in {stdout!r}")


def check_devices():
    listing = run("devices").stdout
    assert "device lorvane_null\n  default 2 ch 48000 Hz f32 period " in listing, listing
    assert "  range 2 ch " in listing and " Hz i16 period " in listing, listing
    assert listing.splitlines()[-1].startswith("default device "), listing
    missing = run("devices", "--find", "nosuch", status=1).stderr
    prefix = ("analysis-probe: audio device error: output device not found: nosuch; "
              "available output devices: ")
    assert missing.startswith(prefix), missing
    names = missing[len(prefix):].rstrip("\n").split(", ")
    assert "lorvane_null" in names and "lorvane_card" not in names, names
    found = run("devices", "--find", "lorvane_null").stdout
    assert found.startswith("device lorvane_null\nconfig 2 ch 48000 Hz f32 "), found
    assert "buffer frames 2048\n" in found, found
    run("devices", "--find", "lorvane_card", status=1)
    # Without a configuration ALSA knows no device.
    absent = os.path.join(workdir, "missing.conf")
    assert run("devices", "--find", "nosuch", config=absent, status=1).stderr == \
        "analysis-probe: audio device error: output device not found: nosuch\n"
    assert run("devices", config=absent).stdout == \
        "default device none: audio device error: no default output device available\n"


def expected_tone(frames, rate, fmt):
    amplitude = 10.0 ** (-6.0 / 20.0)
    values = [amplitude * math.sin(2.0 * math.pi * 1000.0 * n / rate) for n in range(frames)]
    if fmt == "f32":
        return np.array(values, dtype=np.float32)
    return np.array([math.trunc(min(max(v * 32768.0, -32768.0), 32767.0)) for v in values], dtype=np.int16)


def check_tone_file():
    for fmt, dtype in (("i16", np.int16), ("f32", np.float32)):
        out = run("tone", "--device", "lorvane_file", "--format", fmt, "--seconds", "0.5").stdout
        assert f"config 2 ch 48000 Hz {fmt}\n" in out, out
        frames = int(printed(out, "tone frames"))
        assert frames == 24000, out
        samples = np.fromfile(raw_path, dtype=dtype)
        assert samples.size >= 2 * frames, (fmt, samples.size)
        left, right = samples[0:2 * frames:2], samples[1:2 * frames:2]
        expected = expected_tone(frames, 48000, fmt)
        assert np.array_equal(left, expected) and np.array_equal(right, expected), fmt
        assert not np.any(samples[2 * frames:]), "silence after the tone"
        level = left.astype(np.float64) / (32768.0 if fmt == "i16" else 1.0)
        spectrum = np.abs(np.fft.rfft(level))
        assert abs(np.argmax(spectrum) * 48000 / frames - 1000.0) < 1.0, fmt
        peak_db = 20 * math.log10(np.max(np.abs(level)))
        assert abs(peak_db + 6.0) < 0.01, (fmt, peak_db)
        os.remove(raw_path)


def check_tone_null():
    out = run("tone", "--device", "lorvane_null", "--format", "i16", "--seconds", "10").stdout
    assert int(printed(out, "tone frames")) == 480000, out
    seconds = float(printed(out, "seconds"))
    assert seconds < 1.0, f"10 s of audio took {seconds} s: the null device has no playback clock"


def skip_without_pulse():
    server = os.environ.get("PULSE_SERVER", "")
    if not server.startswith("unix:"):
        print("skipped: no PulseAudio test server (PULSE_SERVER is set by the CTest fixture)")
        sys.exit(77)
    socket = server[len("unix:"):]
    if not os.path.exists(socket):
        reason = os.path.join(os.path.dirname(socket), "skip")
        print("skipped:", open(reason).read().strip() if os.path.exists(reason) else "no PulseAudio test server")
        sys.exit(77)


def check_tone_pulse():
    skip_without_pulse()
    out = run("tone", "--device", "lorvane_pulse", "--format", "i16", "--seconds", "2").stdout
    seconds = float(printed(out, "seconds"))
    assert seconds >= 1.8, f"a 2 s tone took {seconds} s on a clocked device"
    # The first write may block while the server connects: the clock shows
    # in the second half.
    second_half = float(printed(out, "second half seconds"))
    assert second_half >= 0.9, f"the second second of the tone took {second_half} s"


def check_clock(device, verdict, limit):
    out = run("devices", "--clock", device).stdout
    assert f"device {device}\n" in out, out
    assert f"\n{verdict}\n" in out, out
    assert float(printed(out, "seconds")) < limit, out
    assert "direct hardware no\n" in out and "promotion not attempted\n" in out, out
    return out


def check_clock_null():
    out = check_clock("lorvane_null", "no clock", 1.0)
    assert "stream error audio output device is consuming samples without a playback clock\n" in out, out


def check_clock_pulse():
    skip_without_pulse()
    out = check_clock("lorvane_pulse", "clock", 10.0)
    assert "stream error none\n" in out, out
    stream_thread = printed(out, "stream thread")
    assert stream_thread != "0" and printed(out, "callback thread") == stream_thread, out


{"devices": check_devices, "tone_file": check_tone_file, "tone_null": check_tone_null,
 "tone_pulse": check_tone_pulse, "clock_null": check_clock_null, "clock_pulse": check_clock_pulse}[case]()
shutil.rmtree(workdir)
print("ok")
