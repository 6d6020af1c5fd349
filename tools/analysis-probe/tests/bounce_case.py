"""Bounces notes with `analysis-probe bounce` and checks the file with
ffprobe and numpy.

    /usr/bin/python3 bounce_case.py PROBE OUT_DIR CASE

CASE "chord": keys 60, 64 and 67 for 44100 frames at velocity 0.8 with the
electric piano, tail 1.35 s, cap 2.85 s: ffprobe reads pcm_f32le, stereo,
44100 Hz; 46305 to 103635 frames (the note, then at least the 0.05 s kept
after the last sound, at most the tail), all finite, peak at most 1; the
three strongest spectral peaks below 500 Hz lie within 1 % of 261.6, 329.6
and 392.0 Hz; the JSON line agrees with the file; a second run writes the
same bytes.
CASE "sounds": key 69 at velocity 0.8 with the acoustic piano and the synth
keys: finite, audible, at most 1, the strongest peak within 1 % of 440 Hz.
CASE "modular": a saw Oscillator into Output as a modular patch, keys 57
and 64 for 1 s at 48 kHz: stereo, finite, peak at most 1, the two strongest
peaks within 1 % of 220 and 329.6 Hz, silent at the end, the same bytes
twice; the same patch in mono with --polyphony 4 plays one note at a time;
a refused patch and a budget refusal exit 1 with their text.
CASE "staged": a saw whose level an Lfo modulates, two keys, bounced with
and without --staged: the same audio within 1e-6 and a staged report line
counting every frame without a fault; a budget of exactly what the instrument
asks for refuses --staged with the budget's figures.
CASE "observe": the same patch with --observe 3:0 --every 4800: one line
every 4800 frames whose Lfo reading follows sin(2 pi 3 t) while the note
sounds, and probe code 3 once every voice is silent; on a patch on the
binary64 path the product of two inputs of 0.1 reads as the binary64
product (not its binary32 rounding), flagged wide, and as its binary32
value unflagged on the binary32 path.
CASE "wavetable": a mono patch whose Wavetable node reads a bank declared
in the patch (four frames of 32 harmonics at amplitude 1 / h, frame k's
phases turned by k quarter turns), two overlapping notes gliding from key
57 to key 64 (in 3.5 ms), bounced under LegacyPoint and under Moment20: the Moment20
render reports every frame's enclosure, which holds the node's output with
an error bound of at most 5e-5, and away from the glide's ends it is
the LegacyPoint render 57 samples later within the Catmull-Rom read's
error; LegacyPoint's spectrum peaks at the notes. The Moment20 patch and its
640-frame glide are checked against an exact MPFR evaluation of the whole
road in the probe's test program (ProbeWavetableGlide). A bank the builder
refuses, and a Wavetable node without a declared bank, exit 1 with their
reasons.
CASE "usage": a malformed note, an unknown sound or a missing --out exits 2
with the usage; an output that cannot be created exits 1 with its text.
"""

import json
import os
import re
import subprocess
import sys

import numpy as np


def run(probe, *args):
    return subprocess.run([probe, "bounce", *args], capture_output=True, text=True)


def read_float_wav(path):
    data = open(path, "rb").read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", "not a RIFF WAVE file"
    pos = 12
    while pos + 8 <= len(data):
        chunk, size = data[pos:pos + 4], int.from_bytes(data[pos + 4:pos + 8], "little")
        if chunk == b"data":
            return np.frombuffer(data[pos + 8:pos + 8 + size], dtype="<f4").reshape(-1, 2)
        pos += 8 + size + (size & 1)
    raise AssertionError("no data chunk")


def chord(probe, out_dir):
    args = ["--sound", "electric", "--tail", "1.35", "--cap", "2.85"]
    for key in (60, 64, 67):
        args += ["--note", f"0:44100:{key}:0.8"]
    paths = [os.path.join(out_dir, name) for name in ("chord.wav", "chord-again.wav")]
    summaries = []
    for path in paths:
        result = run(probe, *args, "--out", path)
        assert result.returncode == 0, result.stderr
        summaries.append(json.loads(result.stdout))
    assert open(paths[0], "rb").read() == open(paths[1], "rb").read(), "two runs differ"

    probe_out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
         "stream=codec_name,channels,sample_rate", "-of", "json", paths[0]],
        capture_output=True, text=True, check=True)
    stream = json.loads(probe_out.stdout)["streams"][0]
    assert stream["codec_name"] == "pcm_f32le", stream
    assert stream["channels"] == 2, stream
    assert stream["sample_rate"] == "44100", stream

    samples = read_float_wav(paths[0])
    frames = samples.shape[0]
    summary = summaries[0]
    assert 46305 <= frames <= 103635, frames
    assert summary["frames"] == frames and summary["rate"] == 44100, summary
    assert np.all(np.isfinite(samples)) and summary["non_finite"] == 0
    peak = float(np.max(np.abs(samples)))
    assert peak <= 1.0, peak
    assert abs(summary["peak"] - peak) <= 1e-5 * max(peak, 1.0), (summary["peak"], peak)
    assert summary["refused_starts"] == 0, summary
    nonzero = np.nonzero(np.any(samples != 0.0, axis=1))[0]
    assert summary["first_nonzero_frame"] == int(nonzero[0]), summary

    mono = samples[:44100].mean(axis=1).astype(np.float64)
    size = 1 << 18
    spectrum = np.abs(np.fft.rfft(mono * np.hanning(len(mono)), size))
    freqs = np.fft.rfftfreq(size, 1.0 / 44100)
    band = (freqs > 50) & (freqs < 500)
    inner = np.where(band[1:-1] & (spectrum[1:-1] > spectrum[:-2]) & (spectrum[1:-1] >= spectrum[2:]))[0] + 1
    strongest = sorted(freqs[inner[np.argsort(spectrum[inner])[-3:]]])
    for found, expected in zip(strongest, (261.6, 329.6, 392.0)):
        assert abs(found - expected) <= 0.01 * expected, (strongest, expected)
    print(f"frames {frames} peak {peak:.4f} peaks {[round(f, 1) for f in strongest]}")


def sounds(probe, out_dir):
    for sound in ("acoustic", "synth"):
        path = os.path.join(out_dir, f"{sound}.wav")
        result = run(probe, "--sound", sound, "--tail", "1.35", "--cap", "3", "--note", "0:22050:69:0.8",
                     "--out", path)
        assert result.returncode == 0, result.stderr
        samples = read_float_wav(path)
        assert np.all(np.isfinite(samples)), sound
        peak = float(np.max(np.abs(samples)))
        assert 0.01 < peak <= 1.0, (sound, peak)
        mono = samples[:22050].mean(axis=1).astype(np.float64)
        size = 1 << 17
        spectrum = np.abs(np.fft.rfft(mono * np.hanning(len(mono)), size))
        found = np.argmax(spectrum) * 44100 / size
        assert abs(found - 440.0) <= 4.4, (sound, found)
        print(f"{sound}: peak {peak:.4f} at {found:.1f} Hz")


def write_saw_patch(path, law):
    patch = {"voice_mode": {"law": law}, "nodes": [
        {"id": 1, "kind": "Oscillator", "values": {"Level": 0.5}, "inputs": [{"fallback": "frequency"}]},
        {"id": 2, "kind": "Output", "inputs": [{"from": [{"node": 1}]}, {"from": [{"node": 1}]}]}],
        "return": 2}
    with open(path, "w") as f:
        json.dump(patch, f)


def strongest_peaks(mono, rate, count, low=50, high=1000):
    size = 1 << 18
    spectrum = np.abs(np.fft.rfft(mono * np.hanning(len(mono)), size))
    freqs = np.fft.rfftfreq(size, 1.0 / rate)
    band = (freqs > low) & (freqs < high)
    inner = np.where(band[1:-1] & (spectrum[1:-1] > spectrum[:-2]) & (spectrum[1:-1] >= spectrum[2:]))[0] + 1
    return sorted(freqs[inner[np.argsort(spectrum[inner])[-count:]]])


# A saw whose level a 3 Hz Lfo (node 3) modulates.
def write_lfo_saw_patch(path):
    patch = {"nodes": [
        {"id": 1, "kind": "Oscillator", "values": {"Level": 0.4}, "inputs": [{"fallback": "frequency"}],
         "modulation": [{"parameter": "Level", "node": 3, "depth": 0.2}]},
        {"id": 3, "kind": "Lfo", "values": {"Rate": 3.0}},
        {"id": 4, "kind": "Output", "inputs": [{"from": [{"node": 1}]}, {"from": [{"node": 1}]}]}],
        "return": 4}
    with open(path, "w") as f:
        json.dump(patch, f)


def staged(probe, out_dir):
    path = os.path.join(out_dir, "lfo-saw.json")
    write_lfo_saw_patch(path)
    args = ["--modular", path, "--rate", "48000", "--note", "0:12000:60:0.8", "--note", "2000:9000:67:0.6"]
    plain_path, staged_path = (os.path.join(out_dir, name) for name in ("lfo-plain.wav", "lfo-staged.wav"))
    result = run(probe, *args, "--out", plain_path)
    assert result.returncode == 0, result.stderr
    result = run(probe, *args, "--staged", "--out", staged_path)
    assert result.returncode == 0, result.stderr
    summary, report = (json.loads(line) for line in result.stdout.splitlines())
    assert report["staged_fault"] is None, report
    assert report["staged_frames"] == summary["frames"], (report, summary)
    plain, staged_samples = read_float_wav(plain_path), read_float_wav(staged_path)
    assert plain.shape == staged_samples.shape, (plain.shape, staged_samples.shape)
    assert float(np.max(np.abs(plain))) > 0.01
    assert float(np.max(np.abs(plain - staged_samples))) <= 1e-6
    result = run(probe, "--sound", "electric", "--staged", "--note", "0:100:60:0.5", "--out", staged_path)
    assert result.returncode == 2, result
    # The staged storage is charged to the instrument's budget: a budget of
    # exactly what the instrument asks for refuses the staged storage with
    # the budget's figures, and one with room for exactly what the refusal
    # asked for besides admits it.
    short = ["--modular", path, "--note", "0:100:60:0.5", "--out", staged_path]
    result = run(probe, *short, "--budget", "1")
    assert result.returncode == 1, result
    asked = re.search(r"required: StorageSize \{ bytes: (\d+),", result.stderr)
    assert asked, result.stderr
    budget = int(asked.group(1))
    result = run(probe, *short, "--budget", str(budget), "--staged")
    assert result.returncode == 1, result
    assert f"retained: StorageSize {{ bytes: {budget}," in result.stderr, result.stderr
    staged_asked = re.search(r"required: StorageSize \{ bytes: (\d+),", result.stderr)
    assert staged_asked, result.stderr
    staged_bytes = int(staged_asked.group(1))
    assert staged_bytes > budget // 2, (staged_bytes, budget)  # a twin of the whole mutable instrument
    result = run(probe, *short, "--budget", str(budget + staged_bytes - 1), "--staged")
    assert result.returncode == 1, result
    result = run(probe, *short, "--budget", str(budget + staged_bytes), "--staged")
    assert result.returncode == 0, result.stderr


def observe(probe, out_dir):
    path = os.path.join(out_dir, "lfo-observed.json")
    write_lfo_saw_patch(path)
    result = run(probe, "--modular", path, "--rate", "48000", "--note", "0:24000:60:0.8", "--observe", "3:0",
                 "--every", "4800", "--out", os.path.join(out_dir, "observed.wav"))
    assert result.returncode == 0, result.stderr
    lines = [json.loads(line) for line in result.stdout.splitlines()[:-1]]
    readings = [line for line in lines if "values" in line]
    assert len(readings) >= 5, lines
    for line in readings:
        t = line["frame"] / 48000.0
        assert abs(line["values"][0] - np.sin(2 * np.pi * 3.0 * t)) < 0.01, line
    assert lines[-1] == {"frame": lines[-1]["frame"], "probe_error": 3}, lines[-1]
    bad = run(probe, "--modular", path, "--observe", "3", "--note", "0:100:60:0.5", "--out",
              os.path.join(out_dir, "x.wav"))
    assert bad.returncode == 2, bad

    # Node 2 multiplies two inputs of 0.1 (binary32 connection gains on a
    # constant 1).
    tenth = float(np.float32(0.1))
    for wide in (True, False):
        product = os.path.join(out_dir, f"product-{wide}.json")
        with open(product, "w") as f:
            json.dump({"wide_carrier": wide, "nodes": [
                {"id": 1, "kind": "Constant", "values": {"Value": 1.0}},
                {"id": 2, "kind": "Math", "operation": "Multiply",
                 "inputs": [{"from": [{"node": 1, "gain": 0.1}]}, {"from": [{"node": 1, "gain": 0.1}]}]},
                {"id": 3, "kind": "Output", "inputs": [{"from": [{"node": 2}]}, {"from": [{"node": 2}]}]}],
                "return": 3}, f)
        result = run(probe, "--modular", product, "--rate", "48000", "--note", "0:4800:60:0.8", "--observe", "2:0",
                     "--every", "480", "--out", os.path.join(out_dir, "product.wav"))
        assert result.returncode == 0, result.stderr
        reading = json.loads(result.stdout.splitlines()[0])
        if wide:
            assert reading["values"][0] == tenth * tenth, (reading, tenth * tenth)
            assert reading["values"][0] != float(np.float32(tenth * tenth)), reading
            assert reading["wide"] == [True], reading
        else:
            assert reading["values"][0] == float(np.float32(np.float32(tenth) * np.float32(tenth))), reading
            assert reading["wide"] == [False], reading


# The mono patch of wavetable_glide.json (a Wavetable node, id 1, on a bank
# declared in the patch, into the output; glides at 2000 semitones per
# second) under `law`, with another bank or bank id when given.
GLIDE_PATCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wavetable_glide.json")


def write_wavetable_patch(path, law, bank=None, node_bank=7):
    with open(GLIDE_PATCH) as f:
        patch = json.load(f)
    node = patch["nodes"][0]
    node["source_law"] = law
    node["bank"] = node_bank
    if bank is not None:
        patch["wavetables"] = [bank]
    with open(path, "w") as f:
        json.dump(patch, f)


def wavetable(probe, out_dir):
    # Key 57 (220 Hz), then key 64 (329.6 Hz) gliding from frame 320 for
    # 7 / 2000 s; both stay below 337.5 Hz, where the plain read starts its
    # crossfade to the next level (the moment road plans its levels at 32
    # times the rate). The moment road costs milliseconds a frame in a
    # sanitizer build, so it plays the first 640 frames.
    renders = {}
    for law, frames in (("LegacyPoint", 4800), ("Moment20", 640)):
        path = os.path.join(out_dir, f"wavetable-{law}.json")
        write_wavetable_patch(path, law)
        out = os.path.join(out_dir, f"wavetable-{law}.wav")
        half = frames // 2
        args = ["--modular", path, "--rate", "48000", "--note", f"0:{frames}:57:0.8", "--note",
                f"{half}:{frames - half}:64:0.8", "--tail", "0", "--out", out]
        if law == "Moment20":
            args += ["--observe", "1:0", "--every", "1", "--bounds", "1"]
        result = run(probe, *args)
        assert result.returncode == 0, (law, result.stderr)
        samples = read_float_wav(out)
        assert np.all(np.isfinite(samples)), law
        renders[law] = samples[:, 0].astype(np.float64)
        if law == "Moment20":
            lines = [json.loads(line) for line in result.stdout.splitlines()[:-1]]
            readings = [line for line in lines if "bounds" in line]
            assert len(readings) >= frames - 1, len(readings)
            worst = 0.0
            for line in readings:
                lower, upper, error = line["bounds"]
                value = line["values"][0]
                slack = 1e-6 * max(1.0, abs(value))  # the node's output is the sample rounded to binary32
                assert lower - slack <= value <= upper + slack, line
                assert 0.0 <= error <= 5e-5, line
                worst = max(worst, error)
    # LegacyPoint plays each note at its pitch (steady windows of each).
    legacy = renders["LegacyPoint"]
    for window, expected in ((slice(200, 2400), 220.0), (slice(3000, 4800), 329.6)):
        peak = strongest_peaks(legacy[window], 48000, 1, 100, 2000)[0]
        assert abs(peak - expected) <= 0.01 * expected, (peak, expected)
    # Moment20 is the LegacyPoint render 57 samples later, within the
    # Catmull-Rom read's error at 16 samples per period of the top harmonic,
    # once the attack has passed (the host envelope, which runs after both,
    # is not delayed) and away from the glide's start and end, where the
    # road's 20-sample control interpolation rounds the kinks.
    moment = renders["Moment20"]
    lag = 57
    steady = [(300, 375), (560, 640)]
    short = os.path.join(out_dir, "wavetable-short.json")
    write_wavetable_patch(short, "LegacyPoint")
    result = run(probe, "--modular", short, "--rate", "48000", "--note", "0:640:57:0.8", "--note", "320:320:64:0.8",
                 "--tail", "0", "--out", os.path.join(out_dir, "wavetable-short.wav"))
    assert result.returncode == 0, result.stderr
    legacy = read_float_wav(os.path.join(out_dir, "wavetable-short.wav"))[:, 0].astype(np.float64)
    difference = max(float(np.max(np.abs(moment[a:b] - legacy[a - lag:b - lag]))) for a, b in steady)
    assert float(np.max(np.abs(moment[120:640]))) > 0.3
    assert difference <= 0.015, difference
    print(f"wavetable: worst error bound {worst:.3e}, Moment20 against LegacyPoint {difference:.2e}")

    path = os.path.join(out_dir, "wavetable-refused.json")
    write_wavetable_patch(path, "LegacyPoint", bank={"id": 7, "frames": [{"cycle": [0.0, 1.0]}]})
    result = run(probe, "--modular", path, "--note", "0:100:60:0.5", "--out", os.path.join(out_dir, "x.wav"))
    assert result.returncode == 1, result
    assert "wavetable 7: frame 0 is a cycle of 2 samples (3 to 65536)" in result.stderr, result.stderr
    write_wavetable_patch(path, "LegacyPoint", node_bank=8)
    result = run(probe, "--modular", path, "--note", "0:100:60:0.5", "--out", os.path.join(out_dir, "x.wav"))
    assert result.returncode == 1, result
    assert "WavetableId(8) is not bound to a bank" in result.stderr, result.stderr


def modular(probe, out_dir):
    poly = os.path.join(out_dir, "saw-poly.json")
    mono = os.path.join(out_dir, "saw-mono.json")
    write_saw_patch(poly, 3)
    write_saw_patch(mono, 0)
    args = ["--modular", poly, "--rate", "48000", "--note", "0:48000:57:0.8", "--note", "0:48000:64:0.8"]
    paths = [os.path.join(out_dir, name) for name in ("saw.wav", "saw-again.wav")]
    for path in paths:
        result = run(probe, *args, "--out", path)
        assert result.returncode == 0, result.stderr
    assert open(paths[0], "rb").read() == open(paths[1], "rb").read(), "two runs differ"
    samples = read_float_wav(paths[0])
    assert samples.shape[1] == 2 and samples.shape[0] >= 48000, samples.shape
    assert np.all(np.isfinite(samples))
    peak = float(np.max(np.abs(samples)))
    assert 0.01 < peak <= 1.0, peak
    assert np.all(samples[-100:] == 0.0), "not silent after release and fade"
    found = strongest_peaks(samples[:48000].mean(axis=1).astype(np.float64), 48000, 2)
    for f, expected in zip(found, (220.0, 329.6)):
        assert abs(f - expected) <= 0.01 * expected, (found, expected)

    # Mono: the second key takes over the one voice.
    path = os.path.join(out_dir, "saw-mono.wav")
    result = run(probe, "--modular", mono, "--polyphony", "4", "--rate", "48000", "--note", "0:24000:57:0.8",
                 "--note", "12000:24000:64:0.8", "--out", path)
    assert result.returncode == 0, result.stderr
    samples = read_float_wav(path)
    window = samples[14000:24000].mean(axis=1).astype(np.float64)
    spectrum = np.abs(np.fft.rfft(window * np.hanning(len(window)), 1 << 18))
    freqs = np.fft.rfftfreq(1 << 18, 1.0 / 48000)
    at = lambda hz: spectrum[np.argmin(np.abs(freqs - hz))]
    assert at(329.63) > 20 * at(220.0), (at(329.63), at(220.0))

    refused = os.path.join(out_dir, "moment.json")
    with open(refused, "w") as f:
        json.dump({"nodes": [{"id": 1, "kind": "Oscillator", "source_law": "Moment20"}], "return": 1}, f)
    result = run(probe, "--modular", refused, "--note", "0:100:60:0.5", "--out", os.path.join(out_dir, "x.wav"))
    assert result.returncode == 1, result
    assert "source law Moment20 of Oscillator has no storage row yet" in result.stderr, result.stderr
    result = run(probe, "--modular", poly, "--budget", "100", "--note", "0:100:60:0.5",
                 "--out", os.path.join(out_dir, "x.wav"))
    assert result.returncode == 1, result
    assert "LimitExceeded" in result.stderr, result.stderr
    print(f"modular: peak {peak:.4f} peaks {[round(f, 1) for f in found]}")


def usage(probe, out_dir):
    out = os.path.join(out_dir, "usage.wav")
    for args in (["--sound", "electric", "--note", "0:100:60", "--out", out],
                 ["--sound", "organ", "--note", "0:100:60:0.5", "--out", out],
                 ["--sound", "electric", "--note", "0:100:60:0.5"]):
        result = run(probe, *args)
        assert result.returncode == 2, (args, result.returncode, result.stderr)
        assert "usage: analysis-probe bounce" in result.stderr, result.stderr
    missing = os.path.join(out_dir, "no-such-dir", "x.wav")
    result = run(probe, "--sound", "electric", "--note", "0:100:60:0.5", "--out", missing)
    assert result.returncode == 1, result
    assert result.stderr.startswith("analysis-probe: "), result.stderr
    assert not os.path.exists(missing)


def main():
    probe, out_dir, case = sys.argv[1:4]
    os.makedirs(out_dir, exist_ok=True)
    {"chord": chord, "sounds": sounds, "modular": modular, "staged": staged, "observe": observe, "wavetable": wavetable,
     "usage": usage}[case](probe, out_dir)


if __name__ == "__main__":
    main()
