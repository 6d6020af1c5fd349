"""Runs an effect chain through `analysis-probe fx-render` on sounds made
with sox and checks the result with sox and numpy.

    /usr/bin/python3 fx_render_case.py PROBE OUT_DIR CASE

CASE "electric": the engine's Electric patch chain at 44100 Hz over 2 s of
pink noise with a 60 s tail writes a 44.1 kHz stereo Float32 file (soxi);
100 ms after the input ends the output is within 30 dB of the input's RMS
(the plate's tail), and the chain is reported silent within 60 s.
CASE "filter": a 1 kHz high-pass band attenuates a 100 Hz sine by at least
35 dB and passes a 5 kHz sine within 0.5 dB.
CASE "drive": the tanh drive at 12 dB turns a 1 kHz sine of amplitude 0.5
into one peaking at tanh(0.5 x 10^0.6) = 0.96335.
CASE "set": a level set to 0 at 0.5 s (previewed, then set) passes the first
half unchanged and silences the second; a key the node does not have is
refused with status 1, a malformed change with 2.
CASE "studio": the limiter's plan has a latency of 384 frames and puts an
impulse of 0.5 at sample 384; a 997 Hz sine of peak 2 with a 10 ms fade-in
through the limiter at -1 dBTP never exceeds 0.8913; a steady 1 kHz sine
through a tremolo at 2 Hz and depth 1 dips below -40 dB (10 ms RMS windows,
relative to the input) twice a second.
CASE "stage": pink noise at a peak of 2 through `analysis-probe fx-stage`
(enabled, every other field at its default) stays within the 0.94 ceiling;
with the stage off it comes out clamped to -1 .. 1, bit for bit; an unknown
field is refused with status 2.
"""

import math
import os
import re
import subprocess
import sys

import numpy as np

ELECTRIC = ("eq-band:4 2=32 4=0.707, eq-band:1 2=210 3=2.4 4=0.72, eq-band:2 2=5200 3=-1.8 4=0.7, "
            "chorus 28=3 25=0.36 26=0.33 27=0.78 7=0.26 29=11 30=3.3, plate 11=0.6 12=0.52 13=22 7=0.24, "
            "bus-imager 14=1.22, drive:1 24=0 0=0.96")


def run(*args, expect=0):
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != expect:
        sys.exit(f"{args!r} exited {done.returncode}, expected {expect}:\n{done.stdout}{done.stderr}")
    return done


def read_f32(path):
    raw = subprocess.run(["sox", path, "-t", "f32", "-"], capture_output=True, check=True).stdout
    return np.frombuffer(raw, dtype="<f4").reshape(-1, 2).astype(np.float64)


def soxi(flag, path):
    return run("soxi", flag, path).stdout.strip()


def sine(path, rate, frequency, seconds, amplitude):
    run("sox", "-n", "-r", str(rate), "-c", "2", "-b", "32", "-e", "floating-point", path,
        "synth", str(seconds), "sine", str(frequency), "vol", str(amplitude))


def rms(x):
    return math.sqrt(float(np.mean(np.square(x))))


def db(ratio):
    return 20.0 * math.log10(ratio)


def check(condition, message):
    if not condition:
        sys.exit(message)


def electric(probe, out):
    source = os.path.join(out, "pink.wav")
    result = os.path.join(out, "electric.wav")
    run("sox", "-R", "-n", "-r", "44100", "-c", "2", "-b", "16", source, "synth", "2", "pinknoise", "vol", "0.5")
    done = run(probe, "fx-render", "--chain", ELECTRIC, source, result, "--tail", "60")
    check(soxi("-r", result) == "44100", f"rate {soxi('-r', result)}")
    check(soxi("-c", result) == "2", f"channels {soxi('-c', result)}")
    check(soxi("-b", result) == "32" and "Floating Point" in soxi("-e", result), soxi("-e", result))
    match = re.search(r"^silent: ([0-9.]+) s$", done.stdout, re.MULTILINE)
    check(match is not None and float(match.group(1)) < 60.0, done.stdout)
    x = read_f32(source)
    y = read_f32(result)
    check(len(y) > len(x), f"{len(y)} frames out for {len(x)} in")
    start = len(x) + 4410  # 100 ms after the input ends
    tail = rms(y[start:start + 441])
    check(tail > 0.0 and db(tail / rms(x)) > -30.0, f"tail at {db(tail / rms(x)):.1f} dB of the input")
    check(np.all(np.isfinite(y)), "not finite")


def filtered(probe, out):
    for frequency, low, high in [(100, -1e9, -35.0), (5000, -0.5, 0.5)]:
        source = os.path.join(out, f"sine{frequency}.wav")
        result = os.path.join(out, f"hp{frequency}.wav")
        sine(source, 48000, frequency, 1, 0.5)
        run(probe, "fx-render", "--chain", "eq-band:4 2=1000", source, result)
        x = read_f32(source)[9600:]
        y = read_f32(result)[9600:]
        change = db(rms(y) / rms(x))
        check(low <= change <= high, f"{frequency} Hz changed by {change:.2f} dB")


def drive(probe, out):
    source = os.path.join(out, "sine1k.wav")
    result = os.path.join(out, "drive.wav")
    sine(source, 48000, 1000, 0.5, 0.5)
    run(probe, "fx-render", "--chain", "drive:1 24=12", source, result, "--block", "100")
    peak = float(np.max(np.abs(read_f32(result))))
    expected = math.tanh(0.5 * 10 ** 0.6)
    check(abs(peak - expected) < 1e-4 and abs(expected - 0.96335) < 1e-5, f"peak {peak}, expected {expected}")


def set_level(probe, out):
    source = os.path.join(out, "sine440.wav")
    result = os.path.join(out, "set.wav")
    sine(source, 48000, 440, 1, 0.5)
    run(probe, "fx-render", "--chain", "level", source, result, "--set", "1:0=0@0.5", "--block", "333")
    x = read_f32(source)
    y = read_f32(result)
    check(np.array_equal(x[:24000], y[:24000]), "the first half changed")
    check(float(np.max(np.abs(y[24000 + 9600:]))) < 1e-6, "the second half is not silent")
    refused = run(probe, "fx-render", "--chain", "level", source, result, "--set", "1:99=1@0", expect=1)
    check("node 1 has no parameter 99" in refused.stderr, refused.stderr)
    run(probe, "fx-render", "--chain", "level", source, result, "--set", "1:0=1", expect=2)


def write_f32(path, frames, rate=48000):
    raw = path + ".f32"
    np.asarray(frames, dtype="<f4").tofile(raw)
    run("sox", "-t", "f32", "-r", str(rate), "-c", "2", raw, "-b", "32", "-e", "floating-point", path)
    os.remove(raw)


def studio(probe, out):
    plan = run(probe, "fx-plan", "--chain", "limiter")
    check(re.search(r"latency\D*384\b", plan.stdout) is not None, plan.stdout)
    source = os.path.join(out, "impulse.wav")
    result = os.path.join(out, "limited.wav")
    x = np.zeros((4800, 2))
    x[0] = 0.5
    write_f32(source, x)
    run(probe, "fx-render", "--chain", "limiter", source, result)
    y = read_f32(result)
    peak_at = int(np.argmax(np.abs(y[:, 0])))
    check(peak_at == 384 and abs(y[384, 0] - 0.5) < 1e-3, f"impulse at {peak_at}: {y[peak_at, 0]}")

    n = np.arange(48000)
    wave = 2.0 * np.sin(2 * np.pi * 997 * n / 48000) * np.minimum(1.0, n / 480.0)
    write_f32(source, np.stack([wave, wave], axis=1))
    run(probe, "fx-render", "--chain", "limiter 69=-1", source, result)
    peak = float(np.max(np.abs(read_f32(result))))
    check(peak <= 0.8913, f"limited peak {peak}")

    tone = 0.5 * np.sin(2 * np.pi * 1000 * n / 48000)
    write_f32(source, np.stack([tone, tone], axis=1))
    run(probe, "fx-render", "--chain", "tremolo 25=2 26=1", source, result)
    y = read_f32(result)[:48000, 0]
    windows = y[: 48000 // 480 * 480].reshape(-1, 480)
    level = 20 * np.log10(np.sqrt(np.mean(np.square(windows), axis=1)) / (0.5 / math.sqrt(2)) + 1e-30)
    quiet = level < -40
    dips = int(np.sum(quiet[1:] & ~quiet[:-1])) + int(quiet[0])
    check(dips == 2, f"{dips} dips below -40 dB: {np.round(level, 1).tolist()}")


def stage(probe, out):
    source = os.path.join(out, "pink2.wav")
    pink = os.path.join(out, "pink.wav")
    result = os.path.join(out, "staged.wav")
    run("sox", "-R", "-n", "-r", "48000", "-c", "2", "-b", "32", "-e", "floating-point", pink,
        "synth", "2", "pinknoise")
    x = read_f32(pink)
    x = 2.0 * x / float(np.max(np.abs(x)))
    write_f32(source, x)
    x = read_f32(source)
    done = run(probe, "fx-stage", source, result, "enabled=1")
    y = read_f32(result)
    check(len(y) == len(x) and f"frames: {len(x)}" in done.stdout, done.stdout)
    peak = float(np.max(np.abs(y)))
    check(0.5 < peak <= 0.94, f"staged peak {peak}")
    run(probe, "fx-stage", source, result)
    check(np.array_equal(read_f32(result), np.clip(x, -1.0, 1.0)), "the stage off does more than clamp")
    refused = run(probe, "fx-stage", source, result, "loudness=3", expect=2)
    check("loudness=3" in refused.stderr, refused.stderr)


def main():
    probe, out, case = sys.argv[1:4]
    out = os.path.join(out, case)
    os.makedirs(out, exist_ok=True)
    {"electric": electric, "filter": filtered, "drive": drive, "set": set_level, "studio": studio,
     "stage": stage}[case](probe, out)


if __name__ == "__main__":
    main()
