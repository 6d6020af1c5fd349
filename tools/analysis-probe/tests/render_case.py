"""Renders a MIDI file and a saved project with `analysis-probe render` and
checks the tracks with numpy and sox.

    /usr/bin/python3 render_case.py PROBE LORVANE OUT_DIR CASE

CASE "acoustic", "electric", "synth": a two-hand piece written with mido
(8 bars at 96 BPM, the fifth in 3/4) rendered with the patch. With E the
project end that the probe prints: score.wav is stereo 44.1 kHz Float32 of
exactly round((E + 1.35) x 44100) frames, finite, peak at most 0.95 and
sounding; click.wav is mono of max(round((E + 0.1) x 44100), 1) frames
holding a 918-frame burst of at most 0.38 on every beat (1580 Hz on a bar's
first beat, 980 Hz on the others) and silence elsewhere; `--audition 69 100`
gives one score.wav of 16.55 s whose strongest peak lies within 1 % of
440 Hz. `sox --i` reads every file.
CASE "study": the study.lvpack and study.mid of `lorvane --acceptance-smoke`
render to a score and a click track that sox reads.
CASE "usage": a missing --out or an unknown patch exits 2 with the usage, a
missing file exits 1.
"""

import glob
import os
import re
import shutil
import subprocess
import sys

import mido
import numpy as np

RATE = 44100
QUARTER = 60.0 / 96.0
BARS = [4, 4, 4, 4, 3, 4, 4, 4]  # beats per bar


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def read_float_wav(path):
    data = open(path, "rb").read()
    check(data[:4] == b"RIFF" and data[8:12] == b"WAVE", f"{path}: not a RIFF WAVE file")
    pos = 12
    channels = rate = bits = None
    while pos + 8 <= len(data):
        chunk, size = data[pos:pos + 4], int.from_bytes(data[pos + 4:pos + 8], "little")
        body = data[pos + 8:pos + 8 + size]
        if chunk == b"fmt ":
            channels = int.from_bytes(body[2:4], "little")
            rate = int.from_bytes(body[4:8], "little")
            bits = int.from_bytes(body[14:16], "little")
        if chunk == b"data":
            check(bits == 32, f"{path}: {bits}-bit samples")
            return np.frombuffer(body, dtype="<f4").reshape(-1, channels), rate
        pos += 8 + size + (size & 1)
    fail(f"{path}: no data chunk")


def delta_track(events):
    track = mido.MidiTrack()
    now = 0
    for tick, order, message in sorted(events, key=lambda e: (e[0], e[1])):
        track.append(message.copy(time=tick - now))
        now = tick
    return track


def write_piece(path):
    midi = mido.MidiFile(ticks_per_beat=480)
    meta = mido.MidiTrack()
    meta.append(mido.MetaMessage("set_tempo", tempo=mido.bpm2tempo(96), time=0))
    meta.append(mido.MetaMessage("time_signature", numerator=4, denominator=4, time=0))
    meta.append(mido.MetaMessage("time_signature", numerator=3, denominator=4, time=4 * 4 * 480))
    meta.append(mido.MetaMessage("time_signature", numerator=4, denominator=4, time=3 * 480))
    midi.tracks.append(meta)
    melody = [72, 74, 76, 77, 79, 77, 76, 74]
    roots = [48, 53, 55, 48, 50, 53, 55, 48]
    right, left = [], []
    tick = 0
    for bar, beats in enumerate(BARS):
        for b in range(beats):
            key = melody[(tick // 480 + b) % len(melody)]
            right.append((tick + b * 480, 1, mido.Message("note_on", note=key, velocity=90)))
            right.append((tick + b * 480 + 440, 0, mido.Message("note_off", note=key, velocity=0)))
        for key in (roots[bar], roots[bar] + 7, roots[bar] + 12):
            left.append((tick, 1, mido.Message("note_on", note=key, velocity=70)))
            left.append((tick + beats * 480 - 20, 0, mido.Message("note_off", note=key, velocity=0)))
        tick += beats * 480
    midi.tracks.append(delta_track(right))
    midi.tracks.append(delta_track(left))
    midi.save(path)


def render(probe, *args):
    return subprocess.run([probe, "render", *args], capture_output=True, text=True)


def parse(stdout):
    tracks = {}
    end = None
    for line in stdout.splitlines():
        m = re.fullmatch(r"track (\w+) frames (\d+) channels (\d+) peak ([0-9.]+)", line)
        if m:
            tracks[m.group(1)] = (int(m.group(2)), int(m.group(3)), float(m.group(4)))
        m = re.fullmatch(r"end ([0-9.]+)", line)
        if m:
            end = float(m.group(1))
    check(end is not None, f"no end line in {stdout!r}")
    return tracks, end


def sox_reads(path):
    result = subprocess.run(["sox", "--i", path], capture_output=True, text=True)
    check(result.returncode == 0, f"sox --i {path}: {result.stderr}")


def strongest_hz(signal):
    n = 1 << 17
    spectrum = np.abs(np.fft.rfft(signal * np.hanning(len(signal)), n))
    spectrum[:int(30 * n / RATE)] = 0
    return np.argmax(spectrum) * RATE / n


def frames_of(seconds):
    return max(int(np.floor(seconds * RATE + 0.5)), 0)


def check_click(click, end):
    check(click.shape[1] == 1, "click.wav is not mono")
    frames = max(frames_of(end + 0.1), 1)
    check(len(click) == frames, f"click has {len(click)} frames, not {frames}")
    covered = np.zeros(len(click), dtype=bool)
    t = 0.0
    beats = 0
    for beats_in_bar in BARS:
        for b in range(beats_in_bar):
            if t >= end - 1e-9:
                break
            p = int(np.floor(t * RATE + 0.5))  # half away from zero, as the render rounds
            burst = click[p:p + 918, 0]
            check(np.max(np.abs(burst)) <= 0.38 + 1e-6, f"burst at {t:.3f} s above 0.38")
            check(np.max(np.abs(burst)) > 0.2, f"no burst at {t:.3f} s")
            want = 1580.0 if b == 0 else 980.0
            got = strongest_hz(burst.astype(np.float64))
            check(abs(got - want) < 0.03 * want, f"burst at {t:.3f} s is at {got:.1f} Hz, not {want} Hz")
            covered[p:p + 918] = True
            beats += 1
            t += QUARTER
    check(beats == sum(BARS), f"{beats} beats before the end {end}")
    check(np.all(click[~covered, 0] == 0.0), "click track sounds between the beats")


def piece_case(probe, out, patch):
    midi = os.path.join(out, "piece.mid")
    write_piece(midi)
    target = os.path.join(out, patch)
    result = render(probe, midi, "--patch", patch, "--out", target)
    check(result.returncode == 0, f"render failed: {result.stderr}")
    tracks, end = parse(result.stdout)
    check(abs(end - QUARTER * sum(BARS)) < 0.05, f"project end {end} s")
    check(set(tracks) == {"score", "click"}, f"tracks {sorted(tracks)}")
    score, rate = read_float_wav(os.path.join(target, "score.wav"))
    check(rate == RATE and score.shape[1] == 2, f"score.wav: {rate} Hz, {score.shape[1]} channels")
    check(len(score) == frames_of(end + 1.35), f"score has {len(score)} frames for end {end}")
    check(np.all(np.isfinite(score)), "score not finite")
    peak = float(np.max(np.abs(score)))
    check(0.05 < peak <= 0.95, f"score peak {peak}")
    check(abs(tracks["score"][2] - peak) < 1e-5, "printed score peak disagrees")
    click, rate = read_float_wav(os.path.join(target, "click.wav"))
    check(rate == RATE, f"click.wav at {rate} Hz")
    check_click(click, end)
    sox_reads(os.path.join(target, "score.wav"))
    sox_reads(os.path.join(target, "click.wav"))

    audition = os.path.join(out, patch + "-audition")
    result = render(probe, midi, "--patch", patch, "--audition", "69", "100", "--out", audition)
    check(result.returncode == 0, f"audition failed: {result.stderr}")
    tracks, _ = parse(result.stdout)
    check(set(tracks) == {"score"}, f"audition tracks {sorted(tracks)}")
    note, rate = read_float_wav(os.path.join(audition, "score.wav"))
    check(len(note) == frames_of(16.55), f"audition has {len(note)} frames")
    hz = strongest_hz(note[:RATE // 2, 0].astype(np.float64))
    check(abs(hz - 440.0) < 4.4, f"audition peaks at {hz:.2f} Hz")
    sox_reads(os.path.join(audition, "score.wav"))


def study_case(probe, lorvane, out):
    smoke = os.path.join(out, "smoke")
    os.makedirs(smoke)
    result = subprocess.run([lorvane, "--acceptance-smoke", "--output-dir", smoke], capture_output=True, text=True)
    check(result.returncode == 0, f"acceptance smoke failed: {result.stderr}")
    bundles = glob.glob(os.path.join(smoke, "*.lvpack"))
    check(len(bundles) == 1, f"bundles {bundles}")
    for source in (bundles[0], os.path.join(smoke, "study.mid")):
        target = os.path.join(out, os.path.basename(source) + "-tracks")
        result = render(probe, source, "--out", target)
        check(result.returncode == 0, f"render of {source} failed: {result.stderr}")
        tracks, end = parse(result.stdout)
        check({"score", "click"} <= set(tracks), f"tracks {sorted(tracks)}")
        check(tracks["score"][0] == frames_of(end + 1.35), "score length")
        for kind in tracks:
            sox_reads(os.path.join(target, kind + ".wav"))


def usage_case(probe, out):
    midi = os.path.join(out, "piece.mid")
    write_piece(midi)
    for args, status in (([midi], 2), ([midi, "--patch", "organ", "--out", out], 2),
                         ([os.path.join(out, "missing.mid"), "--out", out], 1)):
        result = render(probe, *args)
        check(result.returncode == status, f"{args}: status {result.returncode}, not {status}")
        check(result.stderr.startswith("analysis-probe: "), f"{args}: {result.stderr!r}")
        if status == 2:
            check("usage: analysis-probe render" in result.stderr, f"{args}: no usage")


def main():
    probe, lorvane, out, case = sys.argv[1:5]
    out = os.path.join(out, case)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    if case in ("acoustic", "electric", "synth"):
        piece_case(probe, out, case)
    elif case == "study":
        study_case(probe, lorvane, out)
    elif case == "usage":
        usage_case(probe, out)
    else:
        fail(f"unknown case {case}")
    print("ok", case)


if __name__ == "__main__":
    main()
