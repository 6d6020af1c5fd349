"""Bounces the built-in models with `analysis-probe bounce --kind` and
checks the sound with numpy.

    /usr/bin/python3 models_bounce_case.py PROBE OUT_DIR CASE

CASE "sampler": a 440 Hz sine recorded at 44.1 kHz (16-bit WAV, written
here) played by `--kind sampler` at key 72 (root 60) and 48 kHz: the
strongest spectral peak lies within 0.5 % of 880 Hz.
CASE "pluck": `--kind pluck` at key 48: the period found by autocorrelation
lies within 0.5 % of 1/130.81 s and the level falls over the note.
CASE "kinds": every kind plays finite, audible sound; an unknown kind and a
sampler without a recording exit 2, a missing recording exits 1.
"""

import json
import math
import os
import struct
import subprocess
import sys
import wave

import numpy as np


def run(probe, *args):
    return subprocess.run([probe, "bounce", *args], capture_output=True, text=True)


def read_float_wav(path):
    data = open(path, "rb").read()
    pos = 12
    while pos + 8 <= len(data):
        chunk, size = data[pos:pos + 4], int.from_bytes(data[pos + 4:pos + 8], "little")
        if chunk == b"data":
            return np.frombuffer(data[pos + 8:pos + 8 + size], dtype="<f4").reshape(-1, 2)
        pos += 8 + size + (size & 1)
    raise AssertionError("no data chunk")


def bounce(probe, out_dir, name, *args):
    path = os.path.join(out_dir, name + ".wav")
    result = run(probe, *args, "--out", path)
    assert result.returncode == 0, result.stderr
    summary = json.loads(result.stdout)
    samples = read_float_wav(path)
    assert summary["non_finite"] == 0 and np.all(np.isfinite(samples)), name
    return samples, summary


def sine_recording(out_dir):
    path = os.path.join(out_dir, "sine-44100.wav")
    frames = [int(round(16000 * math.sin(2 * math.pi * 440 * i / 44100))) for i in range(44100)]
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(struct.pack("<%dh" % len(frames), *frames))
    return path


def sampler(probe, out_dir):
    recording = sine_recording(out_dir)
    samples, summary = bounce(probe, out_dir, "sampler", "--kind", "sampler", "--recording", recording,
                              "--rate", "48000", "--note", "0:20000:72:0.8")
    assert summary["rate"] == 48000
    x = samples[2000:18000, 0].astype(np.float64)
    x = x * np.hanning(len(x))
    spectrum = np.abs(np.fft.rfft(x, 1 << 18))
    k = int(np.argmax(spectrum))
    a, b, c = spectrum[k - 1], spectrum[k], spectrum[k + 1]
    k = k + 0.5 * (a - c) / (a - 2 * b + c)
    peak_hz = k * 48000 / (1 << 18)
    assert abs(peak_hz - 880) <= 0.005 * 880, peak_hz
    assert np.max(np.abs(samples)) > 0.05


def pluck(probe, out_dir):
    samples, _ = bounce(probe, out_dir, "pluck", "--kind", "pluck", "--rate", "48000", "--note", "0:48000:48:0.9")
    x = samples[:48000, 0].astype(np.float64)
    segment = x[4800:4800 + 9600]
    segment = segment - segment.mean()
    corr = np.correlate(segment, segment, "full")[len(segment) - 1:]
    lo, hi = int(48000 / 200), int(48000 / 80)
    lag = lo + int(np.argmax(corr[lo:hi]))
    y0, y1, y2 = corr[lag - 1], corr[lag], corr[lag + 1]
    lag = lag + 0.5 * (y0 - y2) / (y0 - 2 * y1 + y2)
    period = lag / 48000
    want = 1 / 130.8128
    assert abs(period - want) <= 0.005 * want, (period, want)
    early = np.sqrt(np.mean(x[1000:5800] ** 2))
    late = np.sqrt(np.mean(x[43000:47800] ** 2))
    assert early > 0.01 and late < 0.8 * early, (early, late)


def kinds(probe, out_dir):
    recording = sine_recording(out_dir)
    for kind in ("additive", "pluck", "guitar", "guitar-string", "sampler"):
        extra = ["--recording", recording] if kind == "sampler" else []
        samples, summary = bounce(probe, out_dir, kind, "--kind", kind, *extra, "--rate", "48000",
                                  "--note", "0:12000:52:0.8", "--cap", "3")
        assert summary["peak"] > 1e-3, (kind, summary)
    for args, status in ((["--kind", "organ"], 2), (["--kind", "sampler"], 2),
                         (["--kind", "pluck", "--recording", recording], 2),
                         (["--kind", "sampler", "--recording", os.path.join(out_dir, "missing.wav")], 1)):
        result = run(probe, *args, "--note", "0:100:60:0.8", "--out", os.path.join(out_dir, "x.wav"))
        assert result.returncode == status, (args, result.returncode, result.stderr)
        assert result.stderr.startswith("analysis-probe: "), result.stderr


def main():
    probe, out_dir, case = sys.argv[1:4]
    # A folder a case: the kinds case bounces a pluck.wav and a sine
    # recording of its own while the other cases may run beside it.
    out_dir = os.path.join(out_dir, case)
    os.makedirs(out_dir, exist_ok=True)
    {"sampler": sampler, "pluck": pluck, "kinds": kinds}[case](probe, out_dir)
    print(f"{case}: ok")


if __name__ == "__main__":
    main()
