"""Runs one effect kernel through `analysis-probe fx` on a tone made with sox
and checks the result with sox and numpy.

    /usr/bin/python3 fx_case.py PROBE OUT_DIR CASE

CASE "pitch": a 440 Hz stereo sine shifted up 12 semitones peaks within 1 %
of 880 Hz, with the input's length and rate (soxi).
CASE "strip": a 1 kHz sine through the strip with the middle band at +6 dB
and bypass off comes out 6.0 +- 0.05 dB louder (sox stats, RMS).
CASE "bus": a full-scale sine through the bus compressor, off and on, never
exceeds the 0.95 sample ceiling; the tail is reported silent at once.
CASE "octave": a 110 Hz sine at -12 dBFS with only the octave-down voice
(dry level 0) peaks at 55 +- 1 Hz.
CASE "resonance": a 3 kHz sine at -12 dBFS over white noise at -45 dBFS
comes out with the sine at least 8 dB lower from 0.2 s on (least-squares
amplitude at 3 kHz), and the tail is reported silent.
CASE "room": an impulse through the room at "Dry/wet" 1 decays with a
Schroeder T30 (100 Hz to 1 kHz) within 20 % of "Decay time (RT60)" 1 and 4 s.
CASE "saturation": a 1 kHz sine at -6 dBFS keeps its 2nd harmonic 80 dB
under the fundamental, and with "Bias" 0.3 brings it within 30 dB; both
drive kinds report 42 frames of latency.
CASE "usage": a bad kind, variant or parameter exits 2 with the usage; a
missing input exits 1.
CASE "compressor": a 1 kHz sine at -6 dBFS through the graph compressor with
RMS detection (threshold -20, ratio 4) settles at -17.26 +- 0.3 dBFS RMS
(sox stats on the last second).
CASE "limiter": white noise at -20 dBFS comes out 384 frames late, bit for
bit; a full-scale 997 Hz sine with 6 dB of input trim reads at most -1.0 dBTP
in ffmpeg's ebur128 true-peak meter.
CASE "expander": lookahead variant 2 reports 240 frames and delays an open
gate's signal by exactly that.
CASE "neutral": the de-esser without reduction, the transient shaper dry and
the dynamic EQ without range or gain return their input bit for bit; the
multiband compressor at mix 0 turns an impulse into a flat magnitude.
CASE "echo": a click through the echo comes back at 350 and 700 ms (+-2
samples), the second repeat lower, and a 60 s tail is reported silent.
CASE "delay": with one beat at 120 BPM and no modulation the stereo delay's
first left echo of a click is exactly 24000 samples after it.
CASE "plate": a 0.5 s burst of noise (numpy, fixed seed) through the plate at mix 1 leaves a tail
whose 50 ms RMS falls steadily (at most 3 dB up from one window to the
next, always below the level 250 ms before); decay 0.9 takes at least twice as long as
decay 0.6 to fall 60 dB, and a 60 s tail is reported silent.
CASE "imager": noise through the bus imager at width 0 gives two identical
channels, at width 2 a side signal 6.02 +- 0.05 dB louder and the same mid.
CASE "kinds": every delay and modulation kind (the phaser at 2, 4 and 12
stages) turns a short stereo tone into finite audio of the same length
plus its tail.
"""

import os
import re
import subprocess
import sys

import wave

import numpy as np

RATE = 48000


def run(*args, expect=0):
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != expect:
        sys.exit(f"{args!r} exited {done.returncode}, expected {expect}:\n{done.stdout}{done.stderr}")
    return done


def tone(path, channels, frequency, seconds, gain_db):
    run("sox", "-n", "-r", str(RATE), "-c", str(channels), "-b", "32", "-e", "floating-point", path,
        "synth", str(seconds), "sine", str(frequency), "gain", str(gain_db))


def read_f32(path, channels):
    raw = subprocess.run(["sox", path, "-t", "f32", "-"], capture_output=True, check=True).stdout
    return np.frombuffer(raw, dtype="<f4").reshape(-1, channels)


def soxi(flag, path):
    return run("soxi", flag, path).stdout.strip()


def rms_db(path, skip_seconds):
    stats = run("sox", path, "-n", "trim", str(skip_seconds), "stats").stderr
    match = re.search(r"^RMS lev dB\s+(-?[0-9.]+)", stats, re.MULTILINE)
    if not match:
        sys.exit(f"no RMS level in sox stats:\n{stats}")
    return float(match.group(1))


def click(path, seconds):
    """A mono 16-bit file: full scale at sample 0, then silence."""
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        samples = np.zeros(int(seconds * RATE), dtype="<i2")
        samples[0] = 32767
        w.writeframes(samples.tobytes())


def fx(probe, *args):
    return run(probe, "fx", *args).stdout


def case_pitch(probe, out):
    source = os.path.join(out, "a440.wav")
    shifted = os.path.join(out, "a440-up12.wav")
    tone(source, 2, 440, 3, -6)
    fx(probe, "pitch-shifter", "--param", "semitones=12", source, shifted)
    for flag in ("-s", "-r", "-c"):
        if soxi(flag, shifted) != soxi(flag, source):
            sys.exit(f"soxi {flag}: {soxi(flag, shifted)} != {soxi(flag, source)}")
    x = read_f32(shifted, 2)[RATE // 2:]
    for channel in range(2):
        spectrum = np.abs(np.fft.rfft(x[:, channel] * np.hanning(len(x)), n=8 * len(x)))
        peak = np.argmax(spectrum) * RATE / (8 * len(x))
        if abs(peak - 880.0) > 8.8:
            sys.exit(f"channel {channel} peaks at {peak:.2f} Hz, not within 1 % of 880 Hz")
        print(f"channel {channel}: peak {peak:.2f} Hz")


def case_strip(probe, out):
    source = os.path.join(out, "k1000.wav")
    lifted = os.path.join(out, "k1000-mid6.wav")
    tone(source, 1, 1000, 3, -20)
    fx(probe, "strip", "--param", "middle_gain=6", "--param", "bypass=0", source, lifted)
    gain = rms_db(lifted, 0.5) - rms_db(source, 0.5)
    print(f"gain {gain:.3f} dB")
    if abs(gain - 6.0) > 0.05:
        sys.exit(f"the strip lifted the 1 kHz sine by {gain:.3f} dB, not 6.0 +- 0.05 dB")


def case_bus(probe, out):
    source = os.path.join(out, "full-scale.wav")
    tone(source, 2, 997, 2, 0)
    peak_in = np.max(np.abs(read_f32(source, 2)))
    if peak_in < 0.999:
        sys.exit(f"the source peaks at {peak_in}, not full scale")
    for switch in ("0", "1"):
        guarded = os.path.join(out, f"full-scale-bus{switch}.wav")
        printed = fx(probe, "bus-compressor", "--param", f"Compressor={switch}", "--tail", "0.5", source, guarded)
        if printed != "latency: 0 frames\nsilent: 0\n":
            sys.exit(f"unexpected report:\n{printed}")
        y = read_f32(guarded, 2)
        if len(y) != 2 * RATE + RATE // 2:
            sys.exit(f"{len(y)} frames, expected the input and a 0.5 s tail")
        peak = float(np.max(np.abs(y)))
        print(f"compressor {switch}: peak {peak:.6f}")
        if peak > np.float32(0.95):
            sys.exit(f"the bus compressor let {peak} through, above the 0.95 ceiling")


def peak_hz(x, low, high):
    n = 8 * len(x)
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)), n=n))
    freqs = np.arange(len(spectrum)) * RATE / n
    band = (freqs >= low) & (freqs <= high)
    return freqs[band][np.argmax(spectrum[band])]


def sine_amplitude(x, frequency):
    t = np.arange(len(x)) / RATE
    basis = np.stack([np.sin(2 * np.pi * frequency * t), np.cos(2 * np.pi * frequency * t)], axis=1)
    coefficients = np.linalg.lstsq(basis, x, rcond=None)[0]
    return float(np.hypot(*coefficients))


def case_octave(probe, out):
    source = os.path.join(out, "a110.wav")
    lowered = os.path.join(out, "a110-down.wav")
    tone(source, 2, 110, 3, -12)
    fx(probe, "octave", "--param", "One octave down=1", "--param", "Two octaves down=0", "--param", "Dry level=0",
       source, lowered)
    y = read_f32(lowered, 2)[RATE // 2:]
    for channel in range(2):
        peak = peak_hz(y[:, channel].astype(np.float64), 20.0, 500.0)
        print(f"channel {channel}: peak {peak:.2f} Hz")
        if abs(peak - 55.0) > 1.0:
            sys.exit(f"the octave-down voice peaks at {peak:.2f} Hz, not 55 +- 1 Hz")


def case_resonance(probe, out):
    seconds = 3
    t = np.arange(seconds * RATE) / RATE
    rng = np.random.default_rng(28)
    sine = 10 ** (-12 / 20) * np.sin(2 * np.pi * 3000 * t)
    x = np.stack([sine + 10 ** (-45 / 20) * rng.standard_normal(len(t)) for _ in range(2)], axis=1)
    source = os.path.join(out, "k3000-noise.wav")
    cut = os.path.join(out, "k3000-noise-cut.wav")
    write_f32(source, x)
    printed = fx(probe, "resonance", "--tail", "1", source, cut)
    if not re.fullmatch(r"latency: 0 frames\nsilent: [0-9]+\n", printed):
        sys.exit(f"unexpected report:\n{printed}")
    y = read_f32(cut, 2)[:seconds * RATE]
    x = read_f32(source, 2)
    start = RATE // 5
    for channel in range(2):
        before = sine_amplitude(x[start:, channel].astype(np.float64), 3000)
        after = sine_amplitude(y[start:, channel].astype(np.float64), 3000)
        drop = 20 * np.log10(before / after)
        print(f"channel {channel}: 3 kHz {drop:.2f} dB lower")
        if drop < 8.0:
            sys.exit(f"the resonance at 3 kHz is only {drop:.2f} dB lower from 0.2 s on, not at least 8 dB")


def schroeder_t30(x, low, high):
    """T30 in seconds of an impulse response, band-limited to low .. high Hz:
    the backward-integrated energy decay fitted from -5 to -35 dB. The band
    edges fall off over an octave along a raised cosine (a brick wall would
    smear sinc tails over the whole decay), with zero padding against wrap."""
    n = 2 * len(x)
    spectrum = np.fft.rfft(x, n=n)
    octaves = np.log2(np.maximum(np.fft.rfftfreq(n, 1 / RATE), 1e-9))
    below = np.clip(octaves - np.log2(low) + 1, 0, 1)
    above = np.clip(np.log2(high) + 1 - octaves, 0, 1)
    gain = (0.5 - 0.5 * np.cos(np.pi * below)) * (0.5 - 0.5 * np.cos(np.pi * above))
    band = np.fft.irfft(spectrum * gain, n=n)[:len(x)]
    energy = np.cumsum(band[::-1] ** 2)[::-1]
    decay = 10 * np.log10(energy / energy[0] + 1e-300)
    start = np.argmax(decay <= -5.0)
    end = np.argmax(decay <= -35.0)
    t = np.arange(start, end) / RATE
    slope = np.polyfit(t, decay[start:end], 1)[0]
    return -60.0 / slope


def case_room(probe, out):
    impulse = np.zeros((RATE // 10, 2))
    impulse[0] = 0.5
    source = os.path.join(out, "impulse.wav")
    write_f32(source, impulse)
    for rt60 in (1, 4):
        response = os.path.join(out, f"room-rt{rt60}.wav")
        fx(probe, "room", "--param", "Dry/wet=1", "--param", f"Decay time (RT60)={rt60}", "--tail", str(2.5 * rt60),
           source, response)
        y = read_f32(response, 2).astype(np.float64)
        for channel in range(2):
            t30 = schroeder_t30(y[:, channel], 100.0, 1000.0)
            print(f"RT60 {rt60} s, channel {channel}: T30 {t30:.3f} s")
            if abs(t30 - rt60) > 0.2 * rt60:
                sys.exit(f"the room set to RT60 {rt60} s decays with T30 {t30:.3f} s, not within 20 %")


def harmonic_levels(x, fundamental):
    """Levels in dB of the fundamental and its 2nd harmonic (Blackman-Harris
    window, so leakage stays far below 80 dB)."""
    n = len(x)
    k = np.arange(n)
    window = (0.35875 - 0.48829 * np.cos(2 * np.pi * k / n) + 0.14128 * np.cos(4 * np.pi * k / n)
              - 0.01168 * np.cos(6 * np.pi * k / n))
    spectrum = np.abs(np.fft.rfft(x * window))
    freqs = np.fft.rfftfreq(n, 1 / RATE)
    level = lambda f: 20 * np.log10(np.max(spectrum[np.abs(freqs - f) < 20]) + 1e-300)
    return level(fundamental), level(2 * fundamental)


def case_saturation(probe, out):
    source = os.path.join(out, "k1000-6.wav")
    tone(source, 2, 1000, 2, -6)
    for bias, limit in (("0", 80.0), ("0.3", 30.0)):
        shaped = os.path.join(out, f"k1000-bias{bias}.wav")
        printed = fx(probe, "saturation", "--param", f"Bias={bias}", source, shaped)
        report_latency(printed, 42)
        y = read_f32(shaped, 2).astype(np.float64)[RATE // 2:RATE // 2 + RATE]
        fundamental, second = harmonic_levels(y[:, 0], 1000)
        below = fundamental - second
        print(f"bias {bias}: 2nd harmonic {below:.1f} dB under the fundamental")
        if bias == "0" and below < limit:
            sys.exit(f"without bias the 2nd harmonic is only {below:.1f} dB under the fundamental, not 80")
        if bias != "0" and below > limit:
            sys.exit(f"with bias {bias} the 2nd harmonic is {below:.1f} dB under the fundamental, not within 30")
    report_latency(fx(probe, "harmonic-drive", source, os.path.join(out, "k1000-drive.wav")), 42)


def case_usage(probe, out):
    source = os.path.join(out, "short.wav")
    tone(source, 1, 440, 0.1, -6)
    target = os.path.join(out, "short-out.wav")
    for args in (["no-such-kind", source, target], ["eq-band", "--variant", "5", source, target],
                 ["eq-band", "--variant", "3", "--param", "Gain=3", source, target],
                 ["bus-compressor", "--param", "Ratio=0.5", source, target],
                 ["bus-compressor", "--param", "Compressor=0.5", source, target],
                 ["strip", "--param", "middle_gain", source, target],
                 ["harmonic-tremolo", "--param", "Timing division=8", source, target],
                 ["resonance", "--param", "Difference listen=0.5", source, target],
                 ["harmonic-drive", "--param", "Mid drive curve=3", source, target],
                 ["strip", "--param", "schema_version=2", source, target],
                 ["expander", "--variant", "4", source, target],
                 ["limiter", "--param", "Limiter release=600", source, target],
                 ["multiband", "--param", "Solo band=1.5", source, target],
                 ["pitch-shifter", source]):
        done = run(probe, "fx", *args, expect=2)
        if "usage: analysis-probe fx KIND" not in done.stderr:
            sys.exit(f"{args!r} printed no usage:\n{done.stderr}")
    # The effect graph runs at 8 to 384 kHz, and so does the probe.
    for rate, kind in (("4000", "compressor"), ("4000", "room"), ("400000", "limiter"), ("7999", "strip")):
        outside = os.path.join(out, f"rate-{rate}.wav")
        run("sox", "-n", "-r", rate, "-c", "1", "-b", "32", "-e", "floating-point", outside, "synth", "0.01", "sine", "440")
        done = run(probe, "fx", kind, outside, target, expect=2)
        if "effect graph sample rate must be finite, 8..=384kHz" not in done.stderr:
            sys.exit(f"{kind} at {rate} Hz: {done.stderr}")
    for rate in ("8000", "384000"):
        inside = os.path.join(out, f"rate-{rate}.wav")
        run("sox", "-n", "-r", rate, "-c", "1", "-b", "32", "-e", "floating-point", inside, "synth", "0.01", "sine", "440")
        fx(probe, "limiter", inside, target)
    done = run(probe, "fx", "strip", os.path.join(out, "missing.wav"), target, expect=1)
    if not done.stderr.startswith("analysis-probe: "):
        sys.exit(f"missing input: {done.stderr}")
    # A parameter splits at its last "=", and eq-band takes the graph's names.
    fx(probe, "eq-band", "--variant", "1", "--param", "Gain=-3", "--param", "Frequency=200", source, target)


def write_f32(path, frames):
    raw = path + ".f32"
    np.asarray(frames, dtype="<f4").tofile(raw)
    run("sox", "-t", "f32", "-r", str(RATE), "-c", str(frames.shape[1]), raw, "-b", "32", "-e", "floating-point", path)
    os.remove(raw)


def report_latency(printed, frames):
    if not printed.startswith(f"latency: {frames} frames\n"):
        sys.exit(f"expected a latency of {frames} frames:\n{printed}")


def case_compressor(probe, out):
    source = os.path.join(out, "k1000-6.wav")
    squeezed = os.path.join(out, "k1000-compressed.wav")
    tone(source, 2, 1000, 3, -6)
    report_latency(fx(probe, "compressor", "--param", "Peak/RMS blend=1", source, squeezed), 0)
    level = rms_db(squeezed, 2)
    print(f"settled RMS {level:.3f} dBFS")
    if abs(level - (-17.26)) > 0.3:
        sys.exit(f"the compressed sine settles at {level:.3f} dBFS RMS, not -17.26 +- 0.3")


def true_peak_dbtp(path):
    done = run("ffmpeg", "-nostats", "-hide_banner", "-i", path, "-af", "ebur128=peak=true", "-f", "null", "-")
    match = re.search(r"True peak:\s*\n\s*Peak:\s*(-?[0-9.]+|-inf) dBFS", done.stderr)
    if not match:
        sys.exit(f"no true peak in the ebur128 summary:\n{done.stderr[-2000:]}")
    return float(match.group(1))


def case_limiter(probe, out):
    source = os.path.join(out, "noise-20.wav")
    limited = os.path.join(out, "noise-20-limited.wav")
    run("sox", "-n", "-r", str(RATE), "-c", "2", "-b", "32", "-e", "floating-point", source,
        "synth", "2", "whitenoise", "gain", "-20")
    report_latency(fx(probe, "limiter", source, limited), 384)
    x = read_f32(source, 2)
    y = read_f32(limited, 2)
    if len(y) != len(x) or np.any(y[:384] != 0) or not np.array_equal(y[384:].view("<u4"), x[:-384].view("<u4")):
        sys.exit("the limiter did not return the quiet noise 384 frames late, bit for bit")
    loud = os.path.join(out, "k997-0.wav")
    trimmed = os.path.join(out, "k997-trim6.wav")
    tone(loud, 2, 997, 3, 0)
    fx(probe, "limiter", "--param", "Input trim=6", loud, trimmed)
    peak_in = true_peak_dbtp(loud)
    peak_out = true_peak_dbtp(trimmed)
    print(f"true peak {peak_in} dBTP in, {peak_out} dBTP out")
    if peak_out > -1.0:
        sys.exit(f"the limited sine reads {peak_out} dBTP, above the -1.0 dBTP ceiling")


def case_expander(probe, out):
    source = os.path.join(out, "k500-6.wav")
    delayed = os.path.join(out, "k500-expanded.wav")
    tone(source, 2, 500, 1, -6)
    report_latency(fx(probe, "expander", "--variant", "2", source, delayed), 240)
    x = read_f32(source, 2)
    y = read_f32(delayed, 2)
    late = np.abs(y[240 + RATE // 10:] - x[RATE // 10:-240])
    if np.any(y[:240] != 0) or late.max() > 1e-6:
        sys.exit(f"the open expander is not the input 240 frames late (largest difference {late.max()})")


def case_neutral(probe, out):
    source = os.path.join(out, "noise-6.wav")
    run("sox", "-n", "-r", str(RATE), "-c", "2", "-b", "32", "-e", "floating-point", source,
        "synth", "1", "whitenoise", "gain", "-6")
    x = read_f32(source, 2)
    for kind, param in (("de-esser", "Maximum reduction=0"), ("transient-shaper", "Dry/wet=0"),
                        ("dynamic-eq", "Dynamic range=0")):
        target = os.path.join(out, f"{kind}-neutral.wav")
        printed = fx(probe, kind, "--param", param, "--tail", "0.1", source, target)
        report_latency(printed, 0)
        y = read_f32(target, 2)
        if not np.array_equal(y[:len(x)].view("<u4"), x.view("<u4")):
            sys.exit(f"{kind} with {param} changed its input")
        print(f"{kind} with {param}: unchanged; {printed.splitlines()[1]}")
    impulse = os.path.join(out, "impulse.wav")
    frames = np.zeros((RATE // 2, 2))
    frames[0] = (1.0, 0.5)
    write_f32(impulse, frames)
    summed = os.path.join(out, "impulse-multiband.wav")
    fx(probe, "multiband", "--param", "Parallel mix=0", impulse, summed)
    y = read_f32(summed, 2)
    for channel, height in ((0, 1.0), (1, 0.5)):
        magnitude = np.abs(np.fft.rfft(y[:, channel].astype(np.float64))) / height
        if np.max(np.abs(magnitude - 1.0)) > 1e-4:
            sys.exit(f"the multiband sum of channel {channel} is not flat: {magnitude.min()} .. {magnitude.max()}")
    if np.allclose(y[:, 0], frames[:, 0], atol=1e-3):
        sys.exit("the multiband sum at mix 0 is the input itself, not the all-pass sum")


def case_echo(probe, out):
    source = os.path.join(out, "click.wav")
    echoed = os.path.join(out, "click-echo.wav")
    click(source, 1)
    printed = fx(probe, "echo", "--tail", "60", source, echoed)
    match = re.fullmatch(r"latency: 0 frames\nsilent: ([0-9]+)\n", printed)
    if not match:
        sys.exit(f"the echo's tail is not reported silent:\n{printed}")
    y = read_f32(echoed, 2)
    if len(y) != 61 * RATE:
        sys.exit(f"{len(y)} frames, expected 1 s and a 60 s tail")
    peaks = []
    for expected in (int(0.35 * RATE), int(0.7 * RATE)):
        window = y[expected - 1000:expected + 1000, 0]
        at = expected - 1000 + int(np.argmax(np.abs(window)))
        peaks.append((at, float(np.abs(y[at, 0]))))
        print(f"peak at {at} ({at / RATE * 1000:.2f} ms): {y[at, 0]:.5f}")
        if abs(at - expected) > 2:
            sys.exit(f"an echo peaks at sample {at}, not within 2 samples of {expected}")
        if np.max(np.abs(y[at + 2000:expected + 15000, 0])) > 0.1 * peaks[-1][1]:
            sys.exit(f"more than one echo near {expected}")
    if not peaks[1][1] < peaks[0][1]:
        sys.exit(f"the second repeat ({peaks[1][1]}) is not lower than the first ({peaks[0][1]})")
    if not np.all(y[int(match.group(1)) + RATE:] == 0.0):
        sys.exit("the output after the reported silence is not zero")


def case_delay(probe, out):
    source = os.path.join(out, "click.wav")
    delayed = os.path.join(out, "click-delay.wav")
    click(source, 1)
    fx(probe, "stereo-delay", "--tempo", "120", "--param", "Left time in beats (0 = ms)=1",
       "--param", "Modulation depth=0", "--tail", "0.5", source, delayed)
    left = read_f32(delayed, 2)[:, 0]
    after = np.nonzero(left[1:])[0]
    first = int(after[0]) + 1 if len(after) else None
    print(f"first left echo at {first}")
    if first != 24000:
        sys.exit(f"the first left echo is at sample {first}, not 24000")


def case_kinds(probe, out):
    source = os.path.join(out, "tone.wav")
    tone(source, 2, 330, 0.5, -6)
    runs = [(kind,) for kind in ("echo", "stereo-delay", "pattern-delay", "chorus", "stereo-chorus", "flanger",
                                 "stereo-phaser", "stereo-detune", "rotary")]
    runs += [("phaser", "--variant", str(stages)) for stages in (2, 4, 12)]
    for run_args in runs:
        target = os.path.join(out, "-".join(run_args).replace("--", "") + ".wav")
        printed = fx(probe, *run_args, "--tail", "0.25", source, target)
        y = read_f32(target, 2)
        print(f"{' '.join(run_args)}: {len(y)} frames, peak {np.max(np.abs(y)):.3f}, {printed.splitlines()[1]}")
        if len(y) != int(0.75 * RATE) or not np.all(np.isfinite(y)) or np.max(np.abs(y)) == 0.0:
            sys.exit(f"{run_args!r} gave {len(y)} frames peaking at {np.max(np.abs(y))}")
    for bad in (["phaser", "--variant", "1"], ["phaser", "--variant", "13"],
                ["stereo-phaser", "--param", "Stages=4"], ["echo", "--param", "Delay=2500"]):
        done = run(probe, "fx", *bad, source, os.path.join(out, "bad.wav"), expect=2)
        if "usage: analysis-probe fx KIND" not in done.stderr:
            sys.exit(f"{bad!r} printed no usage:\n{done.stderr}")


def windowed_db(x, window):
    """RMS level in dB of each whole window of the mono signal x."""
    frames = len(x) // window
    power = np.mean(np.square(x[:frames * window].astype(np.float64)).reshape(frames, window), axis=1)
    return 10 * np.log10(np.maximum(power, 1e-30))


def case_plate(probe, out):
    source = os.path.join(out, "burst.wav")
    write_f32(source, np.random.default_rng(3).uniform(-0.25, 0.25, (RATE // 2, 2)))
    window = RATE // 20
    times = {}
    for decay, tail in (("0.6", "60"), ("0.9", "4")):
        target = os.path.join(out, f"burst-plate-{decay}.wav")
        printed = fx(probe, "plate", "--param", "mix=1", "--param", f"decay={decay}", "--tail", tail, source, target)
        silent = re.fullmatch(r"latency: 0 frames\nsilent: ([0-9]+)\n", printed)
        if tail == "60" and not silent:
            sys.exit(f"the plate's 60 s tail is not reported silent:\n{printed}")
        y = read_f32(target, 2)
        levels = windowed_db(y[RATE // 2 + window:, 0] + y[RATE // 2 + window:, 1], window)
        start = levels[0]
        below = np.nonzero(levels < start - 60)[0]
        if len(below) == 0:
            sys.exit(f"decay {decay}: the tail never falls 60 dB below {start:.1f} dB")
        # Steadily: never more than 3 dB up from one window to the next,
        # and always lower than five windows (250 ms) before.
        falling = levels[:below[0] + 1]
        if np.any(np.diff(falling) > 3) or np.any(falling[5:] >= falling[:-5]):
            sys.exit(f"decay {decay}: the tail does not fall steadily in 50 ms windows: {np.round(falling, 1)}")
        times[decay] = below[0] * window / RATE
        print(f"decay {decay}: -60 dB after {times[decay]:.2f} s; {printed.splitlines()[1]}")
    if times["0.9"] < 2 * times["0.6"]:
        sys.exit(f"decay 0.9 falls 60 dB in {times['0.9']:.2f} s, not at least twice decay 0.6's {times['0.6']:.2f} s")


def case_imager(probe, out):
    source = os.path.join(out, "noise-stereo.wav")
    write_f32(source, np.random.default_rng(5).uniform(-0.25, 0.25, (RATE, 2)))
    x = read_f32(source, 2).astype(np.float64)
    narrow = os.path.join(out, "noise-width0.wav")
    fx(probe, "bus-imager", "--param", "Stereo width=0", source, narrow)
    y = read_f32(narrow, 2)
    if not np.array_equal(y[:, 0], y[:, 1]):
        sys.exit("width 0 did not give two identical channels")
    wide = os.path.join(out, "noise-width2.wav")
    fx(probe, "bus-imager", "--param", "Stereo width=2", source, wide)
    y = read_f32(wide, 2).astype(np.float64)
    gain = 20 * np.log10(np.std(y[:, 0] - y[:, 1]) / np.std(x[:, 0] - x[:, 1]))
    mid_error = np.max(np.abs((y[:, 0] + y[:, 1]) - (x[:, 0] + x[:, 1]))) / 2
    print(f"width 2: side {gain:+.3f} dB, mid within {mid_error:.2e}")
    if abs(gain - 6.02) > 0.05 or mid_error > 1e-6:
        sys.exit(f"width 2 changed the side by {gain:+.3f} dB (not +6.02) or the mid by {mid_error}")


def main():
    probe, out, case = sys.argv[1:4]
    out = os.path.join(out, case)
    os.makedirs(out, exist_ok=True)
    cases = {"pitch": case_pitch, "strip": case_strip, "bus": case_bus, "usage": case_usage,
             "compressor": case_compressor, "limiter": case_limiter, "expander": case_expander,
             "neutral": case_neutral, "octave": case_octave, "resonance": case_resonance, "room": case_room,
             "saturation": case_saturation, "echo": case_echo, "delay": case_delay, "kinds": case_kinds,
             "plate": case_plate, "imager": case_imager}
    cases[case](probe, out)


if __name__ == "__main__":
    main()
