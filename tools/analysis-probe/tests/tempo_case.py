"""Makes one test recording, runs `analysis-probe tempo` on it and checks
the chosen tempo.

    /usr/bin/python3 tempo_case.py PROBE OUT_DIR CASE
    /usr/bin/python3 tempo_case.py --render OUT.wav SECONDS

CASE "click90", "click120", "click150": a 30 s click track at 44.1 kHz
(10 ms decaying 1 kHz bursts), which must come out within 1.5 BPM.
CASE "piano": a piano piece at 100 BPM written as MIDI (mido) and rendered
with FluidSynth and the General MIDI sound font at 44.1 kHz, which must
come out within 2 % of 100 BPM or of its half or double.
--render writes the piano piece of the given length (for benchmarks).
"""

import json
import os
import subprocess
import sys
import wave

import numpy as np

RATE = 44100
SOUND_FONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"


def write_wav(path, samples):
    pcm = (np.clip(samples, -1.0, 1.0) * 32767.0).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def click_track(path, bpm, seconds=30.0):
    x = np.zeros(int(seconds * RATE), dtype=np.float64)
    n = np.arange(RATE // 100) / RATE
    burst = 0.8 * np.exp(-n * 400.0) * np.sin(2.0 * np.pi * 1000.0 * n)
    t = 0.25
    while t < seconds:
        start = int(t * RATE)
        end = min(start + burst.size, x.size)
        x[start:end] = burst[: end - start]
        t += 60.0 / bpm
    write_wav(path, x)


def piano(path, bpm=100.0, seconds=30.0):
    import mido

    ticks = 480
    mid = mido.MidiFile(ticks_per_beat=ticks)
    track = mido.MidiTrack()
    mid.tracks.append(track)
    track.append(mido.MetaMessage("set_tempo", tempo=int(round(60_000_000 / bpm))))
    track.append(mido.Message("program_change", program=0, time=0))
    # A left-hand chord on each bar's first beat, a right-hand melody note
    # on every beat (accented on the bar line).
    melody = [72, 74, 76, 77, 79, 77, 76, 74]
    chords = [(48, 55, 64), (53, 57, 65), (55, 59, 67), (48, 55, 64)]
    beats = int(seconds * bpm / 60.0)
    events = []
    for beat in range(beats):
        on = beat * ticks
        off = on + int(ticks * 0.8)
        velocity = 100 if beat % 4 == 0 else 75
        events.append((on, 1, melody[beat % len(melody)], velocity))
        events.append((off, 0, melody[beat % len(melody)], 0))
        if beat % 4 == 0:
            for p in chords[(beat // 4) % len(chords)]:
                events.append((on, 1, p, 80))
                events.append((on + ticks * 3, 0, p, 0))
    events.sort(key=lambda e: (e[0], e[1]))
    now = 0
    for tick, is_on, pitch, velocity in events:
        kind = "note_on" if is_on else "note_off"
        track.append(mido.Message(kind, note=pitch, velocity=velocity, time=tick - now))
        now = tick
    midi_path = path[:-4] + ".mid"
    mid.save(midi_path)
    subprocess.run(["fluidsynth", "-ni", "-q", "-g", "0.8", "-r", str(RATE), "-F", path, SOUND_FONT, midi_path],
                   check=True, stdout=subprocess.DEVNULL)


def main():
    if sys.argv[1] == "--render":
        piano(sys.argv[2], 100.0, float(sys.argv[3]))
        return
    probe, out_dir, case = sys.argv[1:4]
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, case + ".wav")
    if case.startswith("click"):
        expected = float(case[len("click"):])
        click_track(path, expected)
    elif case == "piano":
        expected = 100.0
        piano(path, expected)
    else:
        sys.exit(f"unknown case {case}")
    run = subprocess.run([probe, "tempo", path], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"probe failed ({run.returncode}): {run.stderr}")
    bpm = json.loads(run.stdout)["bpm"]
    print(f"{case}: expected {expected}, got {bpm}")
    if case.startswith("click"):
        ok = abs(bpm - expected) <= 1.5
    else:
        ok = any(abs(bpm - f * expected) <= 0.02 * f * expected for f in (0.5, 1.0, 2.0))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
