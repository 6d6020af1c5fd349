"""Renders test pieces of piano music: writes each as a MIDI file (mido),
renders it with FluidSynth and the General MIDI sound font (acoustic grand
piano) and lists its notes.

    /usr/bin/python3 render_piano.py OUT_DIR PIECE [PIECE ...]

For each piece, OUT_DIR/PIECE.mid, OUT_DIR/PIECE.wav (22,050 Hz, 16-bit)
and OUT_DIR/PIECE.notes (one "start_ms end_ms pitch" line per note).
Pieces: scale, triads, two_hands, long_note, long_piece (three minutes), take
(twenty seconds), and takes that begin with a note at 0 s, each played
exactly in time: scale_100 (a scale in quarter notes, 4/4 at 100 BPM),
scale_80 (the same at 80 BPM), arpeggios (4/4 at 120), chorale (four
voices, 4/4 at 84), waltz (3/4 at 132: bass on beat 1, chords on 2 and 3),
minuet (3/4 at 108: a bass held through the bar, the melody's longest note
on beat 1), jig (6/8 at 192 eighths a minute), stride (4/4 at 112: bass on
1 and 3, chords on 2 and 4) and offbeat (4/4 at 104: bass on every beat,
chords on the eighths between).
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


def beat_ms(bpm):
    return 60000.0 / bpm


def timed(events, bpm):
    """(beat, beats long, pitch, velocity) to whole-millisecond notes;
    each note is released a little before its written end."""
    b = beat_ms(bpm)
    return [(round(at * b), round((at + length) * b - min(40.0, 0.1 * length * b)), p, v)
            for at, length, p, v in events]


def scale_100():
    # Sixteen quarter notes, the fewest the rhythm grid fits: C4 up to C5,
    # down again and on to D4.
    up = [60, 62, 64, 65, 67, 69, 71, 72]
    pitches = up + up[-2::-1] + [62]
    return timed([(i, 1, p, 88) for i, p in enumerate(pitches)], 100)


def scale_80():
    # Nineteen quarter notes at 80 BPM, a tempo the analysis is unsure of:
    # C4 up to C5, down again and up to F4.
    up = [60, 62, 64, 65, 67, 69, 71, 72]
    pitches = up + up[-2::-1] + [62, 64, 65]
    return timed([(i, 1, p, 88) for i, p in enumerate(pitches)], 80)


def arpeggios():
    # Broken chords in eighths, four to a beat pair, rising and falling.
    chords = [(48, 52, 55, 60), (45, 48, 52, 57), (41, 45, 48, 53), (43, 47, 50, 55)]
    events = []
    for bar in range(6):
        c = chords[bar % 4]
        figure = list(c) + [c[3] + 4 if bar % 4 in (0, 3) else c[3] + 3, c[3]] + [c[2], c[1]]
        for k, p in enumerate(figure):
            events.append((bar * 4 + k * 0.5, 0.5, p, 84 if k % 2 == 0 else 72))
    return timed(events, 120)


def chorale():
    # Four voices moving together in quarter notes, half notes closing the
    # phrases.
    voicings = [(48, 64, 67, 72), (53, 65, 69, 72), (55, 62, 67, 71), (48, 64, 67, 72),
                (45, 64, 69, 72), (50, 65, 69, 74), (43, 62, 67, 71), (48, 64, 67, 72)]
    events = []
    beat = 0.0
    for i in range(18):
        chord = voicings[i % len(voicings)]
        length = 2.0 if i in (7, 17) else 1.0
        for p in chord:
            events.append((beat, length, p, 80))
        beat += length
    return timed(events, 84)


def waltz():
    # Eight bars: the bass note on beat 1, the chord above it on 2 and 3.
    harmony = [(48, (64, 67, 72)), (43, (62, 65, 71)), (43, (62, 67, 71)), (48, (64, 67, 72)),
               (53, (65, 69, 72)), (48, (64, 67, 72)), (43, (62, 65, 71)), (48, (64, 67, 72))]
    events = []
    for bar, (bass, chord) in enumerate(harmony):
        events.append((bar * 3, 1, bass, 96))
        for beat in (1, 2):
            for p in chord:
                events.append((bar * 3 + beat, 0.9, p, 62))
    return timed(events, 132)


def minuet():
    # 3/4 with the weight on the bar line: a bass held through the bar under
    # a melody that opens each bar with its longest note (a half note and a
    # quarter, or three quarters), a soft chord on beat 3.
    harmony = [(48, (64, 67)), (43, (62, 65)), (45, (64, 69)), (41, (65, 69)),
               (43, (62, 67)), (48, (64, 67)), (43, (62, 65)), (48, (64, 67))]
    melody = [[(0, 2, 76), (2, 1, 74)], [(0, 1, 74), (1, 1, 72), (2, 1, 71)],
              [(0, 2, 72), (2, 1, 76)], [(0, 1, 77), (1, 1, 76), (2, 1, 74)],
              [(0, 2, 74), (2, 1, 71)], [(0, 1, 72), (1, 1, 74), (2, 1, 76)],
              [(0, 2, 74), (2, 1, 71)], [(0, 3, 72)]]
    events = []
    for bar, (bass, chord) in enumerate(harmony):
        events.append((bar * 3, 3, bass, 98))
        for p in chord:
            events.append((bar * 3 + 2, 0.9, p, 56))
        for offset, length, p in melody[bar]:
            events.append((bar * 3 + offset, length, p, 100 if offset == 0 else 78))
    return timed(events, 108)


def jig():
    # 6/8: two groups of three eighths a bar, the first of each group
    # stressed, over a bass in dotted quarters on the group starts.
    tunes = [(72, 67, 64), (72, 76, 74), (71, 67, 62), (71, 74, 72), (69, 65, 60), (69, 72, 71),
             (67, 64, 60), (67, 71, 72)]
    basses = [48, 48, 43, 43, 53, 53, 48, 43]
    events = []
    for bar in range(8):
        for group in range(2):
            start = bar * 6 + group * 3
            events.append((start, 3, basses[bar] if group == 0 else basses[bar] + 7, 92 if group == 0 else 78))
            for k, p in enumerate(tunes[(2 * bar + group) % len(tunes)]):
                events.append((start + k, 1, p, 96 if k == 0 else 60))
    return timed(events, 192)


def stride():
    # 4/4 with the accompaniment on the off-beats: bass on 1 and 3, chords
    # on 2 and 4, a melody in quarters and halves above.
    harmony = [(36, (52, 55, 60)), (41, (53, 57, 60)), (43, (53, 59, 62)), (36, (52, 55, 60))]
    melody = [(0, 1, 76), (1, 1, 77), (2, 2, 79), (0, 1, 81), (1, 1, 79), (2, 2, 77),
              (0, 2, 74), (2, 1, 76), (3, 1, 77), (0, 2, 76), (2, 2, 72)]
    events = []
    for bar in range(5):
        bass, chord = harmony[bar % 4]
        for beat in (0, 2):
            events.append((bar * 4 + beat, 1, bass if beat == 0 else bass + 7, 90))
        for beat in (1, 3):
            for p in chord:
                events.append((bar * 4 + beat, 0.8, p, 84))
    at = 0
    bar = 0
    for offset, length, p in melody * 2:
        if offset == 0 and at > 0:
            bar += 1
        events.append((bar * 4 + offset, length, p, 100))
        at += 1
    return timed([e for e in events if e[0] < 20], 112)


def offbeat():
    # 4/4: a bass note on every beat, a short chord on every eighth between.
    harmony = [(48, (64, 67, 72)), (45, (64, 69, 72)), (41, (65, 69, 72)), (43, (62, 67, 71))]
    events = []
    for bar in range(5):
        bass, chord = harmony[bar % 4]
        for beat in range(4):
            events.append((bar * 4 + beat, 0.5, bass + (7 if beat % 2 else 0), 88))
            for p in chord:
                events.append((bar * 4 + beat + 0.5, 0.3, p, 92))
    return timed(events, 104)


PIECES = {"scale": scale, "triads": triads, "two_hands": two_hands, "long_note": long_note,
          "long_piece": long_piece, "take": take,
          "scale_100": scale_100, "scale_80": scale_80, "arpeggios": arpeggios, "chorale": chorale, "waltz": waltz, "minuet": minuet,
          "jig": jig,
          "stride": stride, "offbeat": offbeat}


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
