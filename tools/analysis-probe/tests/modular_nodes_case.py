"""Bounces modular patches of the sequencer, sample, oscillator, filter and
function-generator nodes with `analysis-probe bounce --modular` and checks
the files with numpy. Every render is one note of at most 1 s at 48 kHz.

    /usr/bin/python3 modular_nodes_case.py PROBE OUT_DIR CASE

CASE "sequencer": a 4-step StepSequencer on its internal 4 Hz clock drives
a sine Oscillator's pitch input: each 250 ms segment plays 220 Hz shifted by
its step offset (0, 7, 12, -5 semitones) within 1 %.
CASE "sample": a SamplePlayer plays a 440 Hz sine recorded at 44.1 kHz with
root key 60 at key 72: the spectral peak lies within 0.5 % of 880 Hz.
CASE "granular": a Granular node over the same recording stays finite and
non-silent while the gate is held.
CASE "filter": a 110 Hz saw through a low-pass Filter at 800 Hz: every
harmonic above 4 kHz is at least 24 dB below the same harmonic of the saw
without the filter.
CASE "lfo": a 2 Hz Lfo on the filter's cutoff swings the spectral centroid
of 50 ms frames with a period of 0.5 s (within 10 %).
CASE "ramp": a FunctionGenerator ramp from 0 to 1 over 500 ms into a Vca:
the RMS of 50 ms frames rises over those 500 ms.
CASE "comb": a click into a CombResonator in mode DecayPositive at
key 69 with a 500 ms decay target: the spectral peak lies within 0.5 % of
440 Hz and the fundamental falls 60 dB within 5 % of 500 ms; a comb without
minimum_frequency_hz, or with 19, is refused with its reason.
CASE "payload": a payload name a kind does not have, and laws read from the
patch that the node cannot run, are refused with their texts; an LFO law
of 1 plays.
CASE "noise": ColoredNoise at -6 dB per octave over 20 Hz to 20 kHz with
"sections" 16 follows that slope within 1 dB from 100 Hz to 10 kHz (its
power per octave band against a line fitted through them); with one
section the render differs; "count" on a noise node, "sections" on a kind
without them and 33 sections are refused with their texts.
"""

import json
import math
import os
import struct
import subprocess
import sys
import wave

import numpy as np

from bounce_case import read_float_wav

RATE = 48000


def bounce(probe, out_dir, name, patch, key, frames=RATE):
    """The first `frames` frames of one note of `key` (fewer when it falls
    silent sooner), as a mono float64 signal."""
    patch_path = os.path.join(out_dir, f"{name}.json")
    with open(patch_path, "w") as f:
        json.dump(patch, f)
    out = os.path.join(out_dir, f"{name}.wav")
    result = subprocess.run([probe, "bounce", "--modular", patch_path, "--rate", str(RATE), "--note",
                             f"0:{frames}:{key}:0.8", "--out", out], capture_output=True, text=True)
    assert result.returncode == 0, (name, result.stderr)
    samples = read_float_wav(out)
    assert np.all(np.isfinite(samples)), name
    return samples[:frames].mean(axis=1).astype(np.float64)


def output_of(node):
    return {"id": 99, "kind": "Output", "inputs": [{"from": [{"node": node}]}, {"from": [{"node": node}]}]}


def patch_of(*nodes, returned=99):
    return {"nodes": list(nodes), "return": returned}


def crossing_frequency(x):
    """Frequency from the first to the last rising zero crossing, interpolated."""
    rising = np.where((x[:-1] < 0.0) & (x[1:] >= 0.0))[0]
    assert len(rising) >= 3, "no periodic signal"
    places = rising + x[rising] / (x[rising] - x[rising + 1])
    return (len(places) - 1) * RATE / (places[-1] - places[0])


def peak_frequency(x, low=0.0):
    """The strongest line above `low` Hz, interpolated."""
    size = 1 << 20
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)), size))
    first = max(1, int(math.ceil(low * size / RATE)))
    k = int(np.argmax(spectrum[first:])) + first
    a, b, c = np.log(spectrum[k - 1:k + 2] + 1e-300)
    shift = 0.5 * (a - c) / (a - 2 * b + c)
    return (k + shift) * RATE / size


def sequencer(probe, out_dir):
    offsets = [0.0, 7.0, 12.0, -5.0]
    values = {"Steps": 4}
    for k, offset in enumerate(offsets):
        values["Step pitch offset" if k == 0 else f"Step pitch offset #{k + 1}"] = offset
    steps = {"id": 1, "kind": "StepSequencer", "values": values, "inputs": [{}, {"fallback": "one"}]}
    sine = {"id": 2, "kind": "Oscillator", "waveform": "Sine", "values": {"Level": 0.5},
            "inputs": [{"fallback": "frequency"}, {"from": [{"node": 1}]}]}
    x = bounce(probe, out_dir, "sequencer", patch_of(steps, sine, output_of(2)), 57)
    found = []
    for k, offset in enumerate(offsets):
        expected = 220.0 * 2.0 ** (offset / 12.0)
        measured = crossing_frequency(x[12000 * k + 300:12000 * (k + 1) - 300])
        found.append(round(measured, 2))
        assert abs(measured / expected - 1.0) <= 0.01, (k, measured, expected)
    print(f"sequencer: {found} Hz")


def write_sine_recording(path):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(b"".join(struct.pack("<h", int(round(12000 * math.sin(2 * math.pi * 440 * i / 44100))))
                               for i in range(44100)))


def sample(probe, out_dir):
    write_sine_recording(os.path.join(out_dir, "sine441.wav"))
    player = {"id": 1, "kind": "SamplePlayer", "sample": "sine441.wav", "root_key": 60,
              "inputs": [{"fallback": "frequency"}, {}, {}, {}, {}, {"fallback": "gate"}, {}, {}, {"fallback": "one"}]}
    x = bounce(probe, out_dir, "sample", patch_of(player, output_of(1)), 72)
    sounding = x[:int(np.max(np.nonzero(np.abs(x) > 1e-4)))]
    assert len(sounding) > 20000, len(sounding)  # 44100 frames read 1.84 at a time
    found = peak_frequency(sounding[200:])
    assert abs(found / 880.0 - 1.0) <= 0.005, found
    print(f"sample: peak at {found:.2f} Hz over {len(sounding)} frames")


def granular(probe, out_dir):
    write_sine_recording(os.path.join(out_dir, "sine441.wav"))
    cloud = {"id": 1, "kind": "Granular", "count": 16, "sample": "sine441.wav", "root_key": 60,
             "values": {"Grain density": 80},
             "inputs": [{"fallback": "frequency"}] + [{}] * 6 + [{"fallback": "gate"}] + [{}] * 3 + [{"fallback": "one"}]}
    x = bounce(probe, out_dir, "granular", patch_of(cloud, output_of(1)), 72, RATE // 2)
    for start in range(2400, len(x) - 4800, 4800):
        rms = float(np.sqrt(np.mean(x[start:start + 4800] ** 2)))
        assert rms > 1e-3, (start, rms)
    print(f"granular: rms {float(np.sqrt(np.mean(x ** 2))):.4f} while held")


def saw(node_id=1):
    return {"id": node_id, "kind": "Oscillator", "waveform": "Saw", "values": {"Level": 0.5},
            "inputs": [{"fallback": "frequency"}]}


def low_pass(source, cutoff_input=None):
    inputs = [{"from": [{"node": source}]}]
    if cutoff_input is not None:
        inputs.append({"from": [{"node": cutoff_input, "gain": 24}]})
    return {"id": 2, "kind": "Filter", "mode": "Lowpass", "values": {"Cutoff": 800}, "inputs": inputs}


def harmonic_levels(x, f0, low, high):
    size = 1 << 20
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)), size))
    levels = {}
    for k in range(1, int(high / f0) + 1):
        if k * f0 <= low:
            continue
        centre = int(round(k * f0 * size / RATE))
        levels[k] = float(np.max(spectrum[centre - 8:centre + 9]))
    return levels


def filter_case(probe, out_dir):
    plain = bounce(probe, out_dir, "saw", patch_of(saw(), output_of(1)), 45)
    filtered = bounce(probe, out_dir, "saw-filtered", patch_of(saw(), low_pass(1), output_of(2)), 45)
    a = harmonic_levels(plain[4800:], 110.0, 4000.0, 20000.0)
    b = harmonic_levels(filtered[4800:], 110.0, 4000.0, 20000.0)
    floor = max(a.values()) * 1e-4
    worst = 1e9
    for k in a:
        if a[k] < floor:
            continue
        drop = 20.0 * math.log10(a[k] / max(b[k], 1e-300))
        worst = min(worst, drop)
        assert drop >= 24.0, (k, drop)
    print(f"filter: harmonics above 4 kHz at least {worst:.1f} dB below")


def lfo(probe, out_dir):
    wobble = {"id": 3, "kind": "Lfo", "values": {"Rate": 2}}
    x = bounce(probe, out_dir, "saw-lfo", patch_of(saw(), low_pass(1, 3), wobble, output_of(2)), 45)
    frame, hop = 2400, 480
    freqs = np.fft.rfftfreq(frame, 1.0 / RATE)
    centroids = []
    for start in range(0, len(x) - frame + 1, hop):
        power = np.abs(np.fft.rfft(x[start:start + frame] * np.hanning(frame))) ** 2
        centroids.append(float(np.sum(freqs * power) / np.sum(power)))
    c = np.array(centroids) - np.mean(centroids)
    size = 1 << 14
    spectrum = np.abs(np.fft.rfft(c * np.hanning(len(c)), size))
    swing = np.fft.rfftfreq(size, hop / RATE)[int(np.argmax(spectrum[1:])) + 1]
    assert abs(1.0 / swing - 0.5) <= 0.05, swing
    assert max(centroids) > 1.5 * min(centroids), (min(centroids), max(centroids))
    print(f"lfo: centroid {min(centroids):.0f}..{max(centroids):.0f} Hz, period {1.0 / swing:.3f} s")


def ramp(probe, out_dir):
    shape = {"id": 3, "kind": "FunctionGenerator", "count": 1,
             "values": {"Initial value": 0, "Segment duration": 500, "Segment target": 1},
             "inputs": [{"fallback": "gate"}]}
    vca = {"id": 2, "kind": "Vca", "inputs": [{"from": [{"node": 1}]}, {"from": [{"node": 3}]}]}
    x = bounce(probe, out_dir, "ramp", patch_of(saw(), shape, vca, output_of(2)), 57)
    rms = [float(np.sqrt(np.mean(x[s:s + 2400] ** 2))) for s in range(0, 24000, 2400)]
    for k in range(1, len(rms)):
        assert rms[k] > rms[k - 1], (k, rms)
    assert rms[-1] > 5.0 * rms[0], rms
    print(f"ramp: rms {[round(v, 4) for v in rms]}")


def goertzel(x, hz):
    n = np.arange(len(x))
    return float(np.abs(np.sum(x * np.exp(-2j * np.pi * hz * n / RATE))))


def comb(probe, out_dir):
    # A click of about 1 ms: its spectrum falls off well above 440 Hz.
    click = {"id": 1, "kind": "Envelope", "values": {"Attack": 0.5, "Decay": 0.5, "Sustain": 0},
             "inputs": [{"fallback": "gate"}]}

    def resonator(**fields):
        return dict({"id": 4, "kind": "CombResonator", "mode": "DecayPositive",
                     "values": {"Fundamental decay target": 500, "Output gain": 0.5},
                     "inputs": [{"from": [{"node": 1}]}, {"fallback": "frequency"}]}, **fields)

    x = bounce(probe, out_dir, "comb", patch_of(click, resonator(minimum_frequency_hz=20), output_of(4)), 69)
    # In this mode the loop also resonates at 0 Hz: the line sought lies
    # above it.
    found = peak_frequency(x[2400:], 100.0)
    assert abs(found / 440.0 - 1.0) <= 0.005, found
    # The fundamental's fall between two 100 ms windows 250 ms apart, scaled
    # to the time of a 60 dB fall.
    early, late = goertzel(x[4800:9600], 440.0), goertzel(x[16800:21600], 440.0)
    fall_time_ms = 250.0 * 60.0 / (20.0 * math.log10(early / late))
    assert abs(fall_time_ms / 500.0 - 1.0) <= 0.05, fall_time_ms
    print(f"comb: peak at {found:.2f} Hz, 60 dB in {fall_time_ms:.0f} ms")
    for name, fields, text in [("comb-unset", {}, "minimum_frequency_hz 0 Hz (20 to 1000)"),
                               ("comb-19", {"minimum_frequency_hz": 19}, "minimum_frequency_hz 19 Hz (20 to 1000)")]:
        patch_path = os.path.join(out_dir, f"{name}.json")
        with open(patch_path, "w") as f:
            json.dump(patch_of(click, resonator(**fields), output_of(4)), f)
        result = subprocess.run([probe, "bounce", "--modular", patch_path, "--note", "0:100:69:0.5", "--out",
                                 os.path.join(out_dir, f"{name}.wav")], capture_output=True, text=True)
        assert result.returncode == 1, (name, result)
        assert text in result.stderr, (name, result.stderr)


def payload(probe, out_dir):
    ladder = {"id": 2, "kind": "LadderFilter", "mode": "Highpass", "native_filter_law": 1,
              "inputs": [{"from": [{"node": 1}]}]}
    refusals = [
        ("square", patch_of(dict(saw(), waveform="Square"), output_of(1)), 'node 1: Oscillator has no waveform "Square"'),
        ("ladder", patch_of(saw(), ladder, output_of(2)), "native filter law 1 of LadderFilter needs binary64 parameters"),
        ("lfo-law", patch_of({"id": 1, "kind": "Lfo", "lfo_law": 2}, output_of(1)), "LFO law 2 of Lfo is not 0 or 1"),
        ("lowest", patch_of(dict(saw(), minimum_frequency_hz=20), output_of(1)),
         "node 1: Oscillator has no minimum_frequency_hz"),
    ]
    for name, patch, text in refusals:
        patch_path = os.path.join(out_dir, f"{name}.json")
        with open(patch_path, "w") as f:
            json.dump(patch, f)
        result = subprocess.run([probe, "bounce", "--modular", patch_path, "--note", "0:100:60:0.5", "--out",
                                 os.path.join(out_dir, f"{name}.wav")], capture_output=True, text=True)
        assert result.returncode == 1, (name, result)
        assert text in result.stderr, (name, result.stderr)
    wobble = {"id": 1, "kind": "Lfo", "lfo_law": 1, "shape": "Triangle", "values": {"Rate": 5}}
    x = bounce(probe, out_dir, "lfo-law-1", patch_of(wobble, output_of(1)), 60, 9600)
    assert float(np.max(np.abs(x))) > 0.1, float(np.max(np.abs(x)))


def noise(probe, out_dir):
    def colored(sections):
        node = {"id": 1, "kind": "ColoredNoise", "values": {"Bilinear spectrum slope": -6.0206}}
        if sections is not None:
            node["sections"] = sections
        return node
    # Output 1 is the shaped noise itself.
    shaped = {"id": 99, "kind": "Output", "inputs": [{"from": [{"node": 1, "output": 1}]},
                                                      {"from": [{"node": 1, "output": 1}]}]}
    sixteen = bounce(probe, out_dir, "noise-16", patch_of(colored(16), shaped), 60)
    one = bounce(probe, out_dir, "noise-1", patch_of(colored(1), shaped), 60)
    assert float(np.max(np.abs(sixteen - one))) > 1e-3, "the section count changed nothing"
    # Power per octave band from Welch's estimate (4096-point Hann frames);
    # -6 dB per octave of power density is -3 dB per octave per band.
    frame = 4096
    window = np.hanning(frame)
    starts = range(4800, len(sixteen) - frame, frame // 2)
    density = np.mean([np.abs(np.fft.rfft(sixteen[i:i + frame] * window)) ** 2 for i in starts], axis=0)
    freqs = np.fft.rfftfreq(frame, 1.0 / RATE)
    centres = 100.0 * 2.0 ** np.arange(0, 7)
    levels = []
    for c in centres:
        band = (freqs >= c / np.sqrt(2)) & (freqs < c * np.sqrt(2))
        levels.append(10 * np.log10(np.sum(density[band])))
    octaves = np.log2(centres / 100.0)
    slope, offset = np.polyfit(octaves, levels, 1)
    residual = np.max(np.abs(np.array(levels) - (slope * octaves + offset)))
    assert abs(slope + 3.0) <= 0.5 and residual <= 1.0, (slope, residual, levels)
    refusals = [
        ("noise-count", patch_of(dict(colored(None), count=8), output_of(1)),
         'node 1: ColoredNoise has no count (its filter sections are "sections")'),
        ("saw-sections", patch_of(dict(saw(), sections=4), output_of(1)), "node 1: Oscillator has no sections"),
        ("noise-33", patch_of(colored(33), output_of(1)), "node 1: 33 filter sections (1 to 32)"),
    ]
    for name, patch, text in refusals:
        patch_path = os.path.join(out_dir, f"{name}.json")
        with open(patch_path, "w") as f:
            json.dump(patch, f)
        result = subprocess.run([probe, "bounce", "--modular", patch_path, "--note", "0:100:60:0.5", "--out",
                                 os.path.join(out_dir, f"{name}.wav")], capture_output=True, text=True)
        assert result.returncode == 1, (name, result)
        assert text in result.stderr, (name, result.stderr)
    print(f"noise: slope {slope:.2f} dB per octave band, residual {residual:.2f} dB")


def main():
    probe, out_dir, case = sys.argv[1:4]
    out_dir = os.path.join(out_dir, case)
    os.makedirs(out_dir, exist_ok=True)
    {"sequencer": sequencer, "sample": sample, "granular": granular, "filter": filter_case, "lfo": lfo,
     "ramp": ramp, "comb": comb, "payload": payload, "noise": noise}[case](probe, out_dir)


if __name__ == "__main__":
    main()
