"""Renders test pieces of piano music: writes each as a MIDI file (mido),
renders it with FluidSynth and the General MIDI sound font (acoustic grand
piano) and lists its notes.

    /usr/bin/python3 render_piano.py OUT_DIR PIECE [PIECE ...]

For each piece, OUT_DIR/PIECE.mid, OUT_DIR/PIECE.wav (22,050 Hz, 16-bit)
and OUT_DIR/PIECE.notes (one "start_ms end_ms pitch" line per note).
Pieces: scale, triads, two_hands, long_note, long_piece (three minutes), take
(twenty seconds).
"""

import os
import subprocess
import sys

import mido

SOUND_FONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
TICKS = 480
TEMPO = 500000  # microseconds per beat: 120 beats per minute, 1 beat = 500 ms


def scale():
    pitches = [60, 62, 64, 65, 67, 69, 71, 72]
    return [(500 + i * 500, 900 + i * 500, p, 90) for i, p in enumerate(pitches)]


def triads():
    chords = [(72, 76, 79), (77, 81, 84), (79, 83, 86), (69, 72, 76), (74, 77, 81), (72, 76, 79)]
    return [(500 + i * 750, 1200 + i * 750, p, 85) for i, chord in enumerate(chords) for p in chord]


def two_hands():
    # Right hand legato (each note overlaps the next by 75 ms) over a left
    # hand in half beats; notes of the two hands overlap throughout.
    notes = []
    melody = [72, 74, 76, 77, 79, 77, 76, 74, 72, 71, 72, 76]
    for i, p in enumerate(melody):
        notes.append((500 + i * 375, 500 + i * 375 + 450, p, 95))
    bass = [60, 67, 64, 67, 65, 69]
    for i, p in enumerate(bass):
        notes.append((500 + i * 750, 500 + i * 750 + 600, p, 75))
    return notes


def long_note():
    return [(500, 2500, 60, 100)]


def long_piece():
    notes = []
    chords = [(48, 60, 64, 67), (53, 60, 65, 69), (55, 59, 62, 67), (45, 57, 60, 64)]
    t = 250
    bar = 0
    while t < 178000:
        chord = chords[bar % len(chords)]
        notes.append((t, t + 1900, chord[0], 80))
        for k, p in enumerate(chord[1:] * 2):
            notes.append((t + k * 333, t + k * 333 + 300, p + 12 * (k // 3), 90))
        t += 2000
        bar += 1
    return notes


def take():
    # Twenty seconds of a two-hand take: a melody in quarter notes over a
    # bass in half notes, at 120 beats per minute.
    notes = []
    melody = [72, 74, 76, 77, 79, 77, 76, 74]
    for i in range(38):
        start = 500 + i * 500
        notes.append((start, start + 420, melody[i % len(melody)], 92))
    bass = [48, 55, 53, 43]
    for i in range(19):
        start = 500 + i * 1000
        notes.append((start, start + 900, bass[i % len(bass)], 78))
    return notes


PIECES = {"scale": scale, "triads": triads, "two_hands": two_hands, "long_note": long_note,
          "long_piece": long_piece, "take": take}


def write_midi(notes, path):
    events = []
    for start, end, pitch, velocity in notes:
        events.append((start, 1, pitch, velocity))
        events.append((end, 0, pitch, 0))
    events.sort(key=lambda e: (e[0], e[1]))
    track = mido.MidiTrack()
    track.append(mido.MetaMessage("set_tempo", tempo=TEMPO, time=0))
    track.append(mido.Message("program_change", program=0, time=0))
    now = 0
    for ms, on, pitch, velocity in events:
        tick = round(ms * TICKS / (TEMPO / 1000))
        track.append(mido.Message("note_on" if on else "note_off", note=pitch, velocity=velocity, time=tick - now))
        now = tick
    track.append(mido.MetaMessage("end_of_track", time=TICKS))
    midi = mido.MidiFile(ticks_per_beat=TICKS)
    midi.tracks.append(track)
    midi.save(path)


def main(argv):
    if len(argv) < 3:
        sys.stderr.write("usage: render_piano.py OUT_DIR PIECE [PIECE ...]\n")
        return 2
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    for name in argv[2:]:
        notes = sorted(PIECES[name]())
        base = os.path.join(out, name)
        write_midi(notes, base + ".mid")
        subprocess.run(["fluidsynth", "-ni", "-q", "-R", "0", "-C", "0", "-g", "0.4", "-r", "22050", "-O", "s16", "-T", "wav",
                        "-F", base + ".wav", SOUND_FONT, base + ".mid"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(base + ".notes", "w") as f:
            for start, end, pitch, _ in notes:
                f.write(f"{start} {end} {pitch}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
