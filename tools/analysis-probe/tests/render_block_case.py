"""Mixes recordings written here with `analysis-probe render-block` and
checks the result with numpy.

    /usr/bin/python3 render_block_case.py PROBE OUT_DIR CASE

CASE "identity": a 48 kHz stereo float file (noise, 0.1 s) at rate 1 on a
48 kHz device comes back bit for bit, in blocks of 2048 and of 1000, and from frame
2400 after --seek 0.05; a 44.1 kHz copy is resampled to 4800 frames.
CASE "rate": a 440 Hz sine of 1 s at --rate 0.5 lasts 2 s and its strongest
frequency is 220 Hz.
CASE "loop": a constant 0.5 of 3 s with --loop 1.0:2.0 --ramp 0.004 for
3.5 s: zero one frame before each loop end and at each loop start, rising
over 192 frames from each start and falling over 192 before each end
(smoothstep, half way after 96), full level between.
CASE "usage": no --out, a bad option value, a device rate outside the
player's range or a loop without --seconds exit 2 with the usage; a missing
file exits 1 with its text.
"""

import json
import os
import struct
import subprocess
import sys

import numpy as np

from bounce_case import read_float_wav


def run(probe, *args):
    return subprocess.run([probe, "render-block", *args], capture_output=True, text=True)


def write_float_wav(path, frames, rate):
    data = np.asarray(frames, dtype="<f4")
    channels = data.shape[1]
    body = data.tobytes()
    header = (b"RIFF" + struct.pack("<I", 36 + len(body)) + b"WAVE" + b"fmt "
              + struct.pack("<IHHIIHH", 16, 3, channels, rate, rate * 4 * channels, 4 * channels, 32)
              + b"data" + struct.pack("<I", len(body)))
    with open(path, "wb") as f:
        f.write(header + body)


def render(probe, out_dir, name, *args):
    out = os.path.join(out_dir, name)
    result = run(probe, *args, "--out", out)
    assert result.returncode == 0, result.stderr
    return read_float_wav(out), json.loads(result.stdout)


def identity(probe, out_dir):
    source = np.random.default_rng(7).uniform(-0.9, 0.9, (4800, 2)).astype("<f4")
    path = os.path.join(out_dir, "noise.wav")
    write_float_wav(path, source, 48000)
    for block in ("2048", "1000"):
        mix, summary = render(probe, out_dir, f"noise-{block}.wav", path, "--block", block)
        assert summary["tracks"] == ["direct"], summary
        assert summary["ended"] and not summary["playing"] and summary["position_frames"] == 4800, summary
        assert mix.shape == source.shape, (block, mix.shape)
        assert mix.tobytes() == source.tobytes(), f"block {block}: not bit for bit"
    # A seek to 0.05 s plays the rest from frame 2400.
    mix, summary = render(probe, out_dir, "noise-seek.wav", path, "--seek", "0.05")
    assert mix.tobytes() == source[2400:].tobytes(), "seek: not the rest of the file"
    path_441 = os.path.join(out_dir, "noise-44100.wav")
    write_float_wav(path_441, source[:4410], 44100)
    mix, summary = render(probe, out_dir, "noise-resampled.wav", path_441)
    assert summary["tracks"] == ["resampled"], summary
    assert mix.shape == (4800, 2), mix.shape


def rate(probe, out_dir):
    t = np.arange(48000) / 48000.0
    sine = 0.5 * np.sin(2 * np.pi * 440.0 * t)
    path = os.path.join(out_dir, "sine.wav")
    write_float_wav(path, np.stack([sine, sine], axis=1), 48000)
    mix, summary = render(probe, out_dir, "sine-half.wav", path, "--rate", "0.5")
    assert abs(len(mix) - 96000) <= 1, len(mix)
    spectrum = np.abs(np.fft.rfft(mix[:, 0] * np.hanning(len(mix))))
    peak = np.argmax(spectrum) * 48000.0 / len(mix)
    assert abs(peak - 220.0) < 1.0, peak
    assert np.max(np.abs(mix)) <= 0.5 + 1e-6


def loop(probe, out_dir):
    path = os.path.join(out_dir, "level.wav")
    write_float_wav(path, np.full((3 * 48000, 2), 0.5), 48000)
    mix, summary = render(probe, out_dir, "level-loop.wav", path, "--loop", "1.0:2.0", "--ramp", "0.004",
                          "--seconds", "3.5")
    assert len(mix) == 168000, len(mix)
    left = mix[:, 0].astype(np.float64)
    assert np.all(left[:47000] == 0.5), "before the loop start"
    # Output frame j plays source frame 48000 + (j - 96000) % 48000 from 96000 on.
    for start in (48000, 96000, 144000):
        ramp = left[start:start + 193]
        assert ramp[0] == 0.0, (start, ramp[0])
        assert np.all(np.diff(ramp) > 0), start
        assert abs(ramp[96] - 0.25) < 1e-4, (start, ramp[96])
        assert ramp[192] == 0.5, (start, ramp[192])
    for loop_end in (96000, 144000):
        assert left[loop_end - 1] == 0.0, loop_end
        fade = left[loop_end - 193:loop_end]
        assert fade[0] == 0.5 and np.all(np.diff(fade) < 0), loop_end
        assert abs(fade[96] - 0.25) < 1e-4, (loop_end, fade[96])
        assert np.all(left[loop_end - 40000:loop_end - 193] == 0.5), loop_end
    assert np.array_equal(mix[:, 0], mix[:, 1])


def usage(probe, out_dir):
    path = os.path.join(out_dir, "short.wav")
    write_float_wav(path, np.zeros((10, 2)), 48000)
    out = os.path.join(out_dir, "usage.wav")
    for args in ([path], [path, "--out", out, "--block", "0"], [path, "--out", out, "--loop", "1:2"],
                 [path, "--out", out, "--end", "later"]):
        result = run(probe, *args)
        assert result.returncode == 2, (args, result.returncode, result.stderr)
        assert "usage: analysis-probe render-block" in result.stderr, result.stderr
    # Device rates outside the player's range, refused before any track is
    # resampled (4294967295 Hz would first ask for some 17 GB).
    for rate in ("4294967295", "384001", "7999", "0"):
        result = run(probe, path, "--out", out, "--device-rate", rate)
        assert result.returncode == 2, (rate, result.returncode, result.stderr)
        assert f"--device-rate {rate} Hz is outside 8000 to 384000 Hz" in result.stderr, result.stderr
    missing = os.path.join(out_dir, "no-such.wav")
    result = run(probe, missing, "--out", out)
    assert result.returncode == 1, result.returncode
    assert result.stderr.startswith(f"analysis-probe: {missing}: "), result.stderr


def main():
    probe, out_dir, case = sys.argv[1:4]
    out_dir = os.path.join(out_dir, case)
    os.makedirs(out_dir, exist_ok=True)
    {"identity": identity, "rate": rate, "loop": loop, "usage": usage}[case](probe, out_dir)


if __name__ == "__main__":
    main()
