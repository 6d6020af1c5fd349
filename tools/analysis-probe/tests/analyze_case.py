"""The whole analysis of a solo piano recording, end to end, with the real
ONNX Runtime and Basic Pitch model: a two-handed piece is written as MIDI
(mido), rendered with FluidSynth and the General MIDI sound font at
44.1 kHz, analysed by `analysis-probe analyze --out DIR`, and the result is
compared with the source.

    /usr/bin/python3 analyze_case.py PROBE OUT_DIR BPM [SECONDS]
    /usr/bin/python3 analyze_case.py PROBE OUT_DIR --take PIECE
    /usr/bin/python3 analyze_case.py --render OUT.wav SECONDS [BPM]

The piece: one bar per chord of a progression (C, Am, F, G, Dm, Em, F, G,
...); the left hand plays the root low on beat 1 and the triad as a block
chord on beats 1 and 3; the right hand a melody of chord tones in quarter
and eighth notes with the chord tone below it on each bar line.

The piece lasts about 45 s, or the whole bars that fit in SECONDS when
given (a short take must keep its tempo as it is, not by being made
longer).

Checks: the project's tempo within 0.2 % of BPM (or its half or double),
and the MIDI, MusicXML and PDF exports carry that tempo and its barlines;
note onsets reach F1 >= 0.8 against the MIDI (50 ms, exact pitch, each
note matched once); every rendered triad is among the chord labels (bass
ignored) and every harmony of the MusicXML lies on an eighth from its
barline; the bundle and the three exports pass the outside checks
(zipfile, mido, xmllint, qpdf). --render writes a longer piece for the
benchmarks and prints nothing.

--take analyses one of the short takes of tools/basic-pitch/render_piano.py
that begin with a note at 0 s and are played exactly in time (TAKES below):
every note struck at 0 s is in the project (same pitch, within 50 ms), the
score starts with it, the tempo is within 0.2 % of the rendered one, and the
project and its exported score (MusicXML and MIDI) are in 4/4 whatever
meter the track analysis reports for the take (`analysis-probe track`); for
the waltz, the track analysis gives one beat per beat played.
"""

import json
import math
import os
import re
import shutil
import subprocess
import sys
import wave
import zipfile

RATE = 44100
SOUND_FONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
TICKS = 480
ONSET_TOLERANCE = 0.050
MIN_F1 = 0.8
# A take played exactly in time is fitted this close to its tempo.
TEMPO_TOLERANCE = 0.002

# Triads by root pitch class, quality and their label as the analysis
# writes it.
PROGRESSION = [
    (0, "major", "C"), (9, "minor", "Am"), (5, "major", "F"), (7, "major", "G"),
    (2, "minor", "Dm"), (4, "minor", "Em"), (5, "major", "F"), (7, "major", "G"),
]
# The right hand's rhythm in one bar: (beat offset, length in beats, chord
# tone index into the right-hand voicing).
MELODY = [
    [(0.0, 1.0, 2), (1.0, 0.5, 1), (1.5, 0.5, 0), (2.0, 1.0, 1), (3.0, 1.0, 2)],
    [(0.0, 1.5, 1), (1.5, 0.5, 2), (2.0, 0.5, 3), (2.5, 0.5, 2), (3.0, 1.0, 1)],
]


def triad(root, quality, base):
    """The triad's three pitches in root position from the first root at or
    above `base`."""
    r = base + (root - base) % 12
    third = 4 if quality == "major" else 3
    return [r, r + third, r + 7]


def piece(bpm, bars):
    """Notes as (start s, end s, pitch, velocity), sorted."""
    beat = 60.0 / bpm
    notes = []
    t0 = 0.5
    for bar in range(bars):
        root, quality, _ = PROGRESSION[bar % len(PROGRESSION)]
        start = t0 + bar * 4 * beat
        left = triad(root, quality, 48)
        notes.append((start, start + 1.9 * beat, left[0] - 12, 82))
        notes.append((start + 2.0 * beat, start + 3.9 * beat, left[0] - 12 + (7 if bar % 2 else 0), 76))
        for offset in (1.0, 3.0):
            for p in left:
                notes.append((start + offset * beat, start + (offset + 0.9) * beat, p, 70))
        # Right-hand voicing: the triad an octave up and its root on top.
        upper = triad(root, quality, 67) + [triad(root, quality, 67)[0] + 12]
        for offset, length, tone in MELODY[bar % len(MELODY)]:
            pitch = upper[tone]
            notes.append((start + offset * beat, start + (offset + length * 0.9) * beat, pitch, 96))
            if offset == 0.0:
                notes.append((start, start + length * 0.9 * beat, upper[tone - 1], 80))
    # Duplicates (same pitch and start in both hands) would be one note.
    unique = {}
    for n in notes:
        unique.setdefault((round(n[0], 6), n[2]), n)
    return sorted(unique.values())


def write_midi(notes, bpm, path):
    import mido

    tempo = int(round(60_000_000 / bpm))
    events = []
    for start, end, pitch, velocity in notes:
        events.append((start, 1, pitch, velocity))
        events.append((end, 0, pitch, 0))
    events.sort(key=lambda e: (e[0], e[1]))
    track = mido.MidiTrack()
    track.append(mido.MetaMessage("set_tempo", tempo=tempo, time=0))
    track.append(mido.Message("program_change", program=0, time=0))
    now = 0
    for seconds, on, pitch, velocity in events:
        tick = round(seconds * TICKS * 1_000_000 / tempo)
        kind = "note_on" if on else "note_off"
        track.append(mido.Message(kind, note=pitch, velocity=velocity, time=tick - now))
        now = tick
    track.append(mido.MetaMessage("end_of_track", time=TICKS))
    midi = mido.MidiFile(ticks_per_beat=TICKS)
    midi.tracks.append(track)
    midi.save(path)


def render(notes, bpm, wav):
    midi_path = wav[:-4] + ".mid"
    write_midi(notes, bpm, midi_path)
    subprocess.run(["fluidsynth", "-ni", "-q", "-g", "0.6", "-r", str(RATE), "-T", "wav", "-F", wav, SOUND_FONT,
                    midi_path], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def onset_f1(reference, estimated):
    """Onset F1 with exact pitch: each estimated note matches at most one
    reference note of its pitch whose onset is within the tolerance, the
    closest free one first."""
    free = sorted(reference)
    used = [False] * len(free)
    matched = 0
    for start, pitch in sorted(estimated):
        best = None
        for i, (ref_start, ref_pitch) in enumerate(free):
            if used[i] or ref_pitch != pitch or abs(ref_start - start) > ONSET_TOLERANCE:
                continue
            if best is None or abs(ref_start - start) < abs(free[best][0] - start):
                best = i
        if best is not None:
            used[best] = True
            matched += 1
    precision = matched / len(estimated) if estimated else 0.0
    recall = matched / len(reference) if reference else 0.0
    f1 = 2 * precision * recall / (precision + recall) if matched else 0.0
    return f1, precision, recall


def median_offset(reference, estimated):
    """The median onset difference (estimated - reference) of same-pitch
    pairs within 150 ms: a systematic timing offset shows here."""
    diffs = []
    for start, pitch in estimated:
        near = [start - r for r, p in reference if p == pitch and abs(start - r) <= 0.150]
        if near:
            diffs.append(min(near, key=abs))
    diffs.sort()
    return diffs[len(diffs) // 2] if diffs else None


def check_score_meter(out_dir, summary, seconds, meter, failures):
    """The exported score is barred in `meter`: every time signature of the
    MusicXML and the MIDI file, and as many measures as the take's length
    holds at the project's tempo."""
    import mido

    stem = os.path.join(out_dir, summary["title"])
    with open(stem + ".musicxml", encoding="utf-8") as f:
        body = f.read()
    written = sorted(set(re.findall(r"<time><beats>(\d+)</beats><beat-type>(\d+)</beat-type></time>", body)))
    if [f"{b}/{u}" for b, u in written] != [meter]:
        failures.append(f"MusicXML time signatures {written}, not {meter}")
    midi = mido.MidiFile(stem + ".mid")
    signatures = sorted({f"{m.numerator}/{m.denominator}" for t in midi.tracks for m in t if m.type == "time_signature"})
    if signatures != [meter]:
        failures.append(f"MIDI time signatures {signatures}, not {meter}")
    beats, unit = (int(v) for v in meter.split("/"))
    bar_seconds = beats * (4 / unit) * 60.0 / summary["bpm"]
    bars = len(re.findall(r"<measure ", body))
    if abs(bars - seconds / bar_seconds) > 1.0:
        failures.append(f"MusicXML has {bars} measures, {seconds / bar_seconds:.1f} bars of {meter} in {seconds:.1f} s")


def check_exports(out_dir, summary, seconds, failures):
    import mido

    files = sorted(os.listdir(out_dir))
    stem = summary["title"]
    expected = sorted(stem + ext for ext in (".lvpack", ".mid", ".musicxml", ".pdf"))
    if files != expected:
        failures.append(f"files in {out_dir}: {files}, expected {expected}")
        return
    written = sorted(os.path.basename(p) for p in summary["files"])
    if written != expected:
        failures.append(f"the probe reports {written} as written")
    path = lambda ext: os.path.join(out_dir, stem + ext)

    bundle = path(".lvpack")
    if subprocess.run([sys.executable, "-m", "zipfile", "-t", bundle], capture_output=True).returncode != 0:
        failures.append("zipfile -t fails on the bundle")
    else:
        with zipfile.ZipFile(bundle) as z:
            if z.testzip() is not None:
                failures.append("bundle member CRC")

    midi = mido.MidiFile(path(".mid"))
    midi_notes = sum(1 for track in midi.tracks for msg in track if msg.type == "note_on" and msg.velocity > 0)
    if midi_notes != len(summary["notes"]):
        failures.append(f"mido reads {midi_notes} notes, the project has {len(summary['notes'])}")

    xml = path(".musicxml")
    if subprocess.run(["xmllint", "--noout", xml]).returncode != 0:
        failures.append("xmllint rejects the MusicXML")
    with open(xml, encoding="utf-8") as f:
        body = f.read()
    if "<staves>2</staves>" not in body or '<harmony placement="above">' not in body:
        failures.append("MusicXML without grand staff or harmony")
    # Chords from the notes change on the eighths counted from each barline:
    # a harmony is never written a few ticks before the bar it belongs to.
    divisions = int(re.search(r"<divisions>([0-9]+)</divisions>", body).group(1))
    off_grid = [int(o) for o in re.findall(r"<harmony[^\n]*?<offset>([0-9]+)</offset>", body)
                if int(o) % max(divisions // 2, 1) != 0]
    if off_grid:
        failures.append(f"harmony offsets off the eighths of their measure: {off_grid[:8]}")

    pdf = path(".pdf")
    with open(pdf, "rb") as f:
        if f.read(8) != b"%PDF-1.7":
            failures.append("PDF header")
    if subprocess.run(["qpdf", "--check", pdf], capture_output=True).returncode != 0:
        failures.append("qpdf --check rejects the PDF")

    # The project's tempo in each export, and the bars it implies.
    tempo = summary["bpm"]
    midi_tempi = [60_000_000 / msg.tempo for track in midi.tracks for msg in track if msg.type == "set_tempo"]
    if not midi_tempi or any(abs(t - tempo) > 0.005 * tempo for t in midi_tempi):
        failures.append(f"MIDI tempi {midi_tempi}, the project has {tempo:.2f}")
    sound = re.findall(r'<sound tempo="([0-9.]+)"', body)
    if not sound or any(abs(float(t) - tempo) > 0.01 for t in sound):
        failures.append(f"MusicXML sound tempi {sound}, the project has {tempo:.2f}")
    check_score_meter(out_dir, summary, seconds, "4/4", failures)
    text = subprocess.run(["pdftotext", pdf, "-"], capture_output=True, text=True).stdout
    if f"{round(tempo)} BPM" not in text:
        failures.append(f"the PDF does not show {round(tempo)} BPM")


def bars_for(bpm, seconds=None):
    """Whole bars of the progression: about 45 s of music, or as many as fit
    in `seconds`."""
    if seconds is not None:
        return max(1, math.floor(seconds * bpm / 240.0))
    return max(8, round(45.0 * bpm / 240.0))


def run_case(probe, out_dir, bpm, seconds=None):
    name = f"piano{int(bpm)}" + (f"_{int(seconds)}s" if seconds is not None else "")
    case_dir = os.path.join(out_dir, name)
    shutil.rmtree(case_dir, ignore_errors=True)
    exports = os.path.join(case_dir, "out")
    os.makedirs(exports)
    bars = bars_for(bpm, seconds)
    notes = piece(bpm, bars)
    # A dot inside the title: the bundle and every export are named after
    # the whole title, not the part before its last dot.
    wav = os.path.join(case_dir, f"{name}.solo.wav")
    render(notes, bpm, wav)

    run = subprocess.run([probe, "analyze", wav, "--out", exports], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"probe failed ({run.returncode}): {run.stderr}")
    lines = run.stdout.strip().split("\n")
    progress = [line for line in lines if line.startswith("progress ")]
    summary = json.loads(lines[-1])

    failures = []
    # The analysis runs to 0.98 and the writing of the four files (stage 5)
    # to 1: the bundle from 0.98 to 0.993 as it writes (in steps of at most
    # a tenth of its share), then each export.
    if not progress or progress[-1] != "progress 5 1":
        failures.append(f"progress ends with {progress[-1:]}, not stage 5 at 1")
    writing = [float(line.split()[2]) for line in progress if line.startswith("progress 5 ")]
    bundle = [f for f in writing if f <= 0.9930001]
    steps = [b - a for a, b in zip([0.98] + bundle, bundle)]
    if not bundle or bundle[0] < 0.98 or abs(bundle[-1] - 0.993) > 1e-6 or max(steps) > 0.0014:
        failures.append(f"the bundle's writing reports {bundle[:5]} ... {bundle[-5:]}")
    if writing[len(bundle):] != [0.994, 0.996, 1.0]:
        failures.append(f"the exports report {writing[len(bundle):]}")
    fractions = [float(line.split()[2]) for line in progress]
    if fractions != sorted(fractions):
        failures.append(f"progress goes back: {fractions}")

    tempo = summary["bpm"]
    tempo_ok = any(abs(tempo - f * bpm) <= TEMPO_TOLERANCE * f * bpm for f in (0.5, 1.0, 2.0))
    if not tempo_ok:
        failures.append(f"tempo {tempo:.3f}, rendered {bpm}")

    reference = [(start, pitch) for start, _, pitch, _ in notes]
    estimated = [(n["start"], n["pitch"]) for n in summary["notes"]]
    f1, precision, recall = onset_f1(reference, estimated)
    offset = median_offset(reference, estimated)
    if f1 < MIN_F1:
        failures.append(f"onset F1 {f1:.3f} below {MIN_F1}")

    labels = {c["label"].split("/")[0] for c in summary["chords"]}
    rendered = {label for _, _, label in PROGRESSION[:bars]}
    missing = sorted(rendered - labels)
    if missing:
        failures.append(f"chords {missing} not recognised (labels {sorted(labels)})")
    if summary["weak_keyboard_stem"]:
        failures.append("a solo take is flagged as a weak keyboard stem")

    with wave.open(wav) as w:
        take_seconds = w.getnframes() / w.getframerate()
    check_exports(exports, summary, take_seconds, failures)

    offset_text = f"{offset * 1000:+.0f} ms" if offset is not None else "none"
    print(f"{name}: tempo {tempo:.3f} (rendered {bpm}), notes {len(estimated)} of {len(reference)}, "
          f"onset F1 {f1:.3f} (P {precision:.3f}, R {recall:.3f}, median offset {offset_text}), "
          f"chords {sorted(labels)}, key {summary['key'] and summary['key']['name']}")
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    sys.exit(1 if failures else 0)


# The takes: their tempo in BPM and the meter they are played in.
#
# The project is 4/4 for every take. The track analysis's meter rule reads
# only the spacing of the beats it is given, and the beats of a take played
# in time are evenly spaced whatever its meter: all three meters score
# alike and rounding decides. Its reports on these takes: offbeat (4/4) 3/4
# at 1.000, scale_80 (4/4) 3/4 at 0.991, scale_100 (4/4) 6/8 at 1.000, the
# waltz 3/4 at 0.984, the minuet 3/4 at 0.757. No confidence tells the
# waltz from the 4/4 takes, so the analysis does not take the rule's meter;
# a project that followed the rule would bar the 4/4 takes wrongly, and the
# takes whose report is not 4/4 fail here then.
TAKES = {
    "scale_100": (100.0, "4/4"),
    "scale_80": (80.0, "4/4"),
    "arpeggios": (120.0, "4/4"),
    "chorale": (84.0, "4/4"),
    "waltz": (132.0, "3/4"),
    "minuet": (108.0, "3/4"),
    "stride": (112.0, "4/4"),
    "offbeat": (104.0, "4/4"),
}
# The waltz's 24 beats: the track analysis must find each at most once and
# nearly all of them (the one at 0 s has no rise before it, so no onset
# detector sees it).
WALTZ_BEATS = 24
BEAT_TOLERANCE = 0.080


def check_beats(track, bpm, played, failures):
    """One tracked beat per played beat (k x 60 / bpm, k < played), each
    within BEAT_TOLERANCE of its own, and all but one of them found."""
    beats = track["beat_grid"]["beats"]
    period = 60.0 / bpm
    matched = []
    for t in beats:
        k = round(t / period)
        if not 0 <= k < played or abs(t - k * period) > BEAT_TOLERANCE:
            failures.append(f"beat at {t:.4f} s is no played beat")
        matched.append(k)
    repeated = sorted({k for k in matched if matched.count(k) > 1})
    if repeated:
        failures.append(f"played beats {repeated} are tracked more than once: {beats}")
    if len(set(matched)) < played - 1:
        failures.append(f"{len(beats)} beats tracked for the {played} played")


def run_take(probe, out_dir, piece):
    bpm, played_meter = TAKES[piece]
    case_dir = os.path.join(out_dir, "take_" + piece)
    shutil.rmtree(case_dir, ignore_errors=True)
    os.makedirs(case_dir)
    renderer = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "basic-pitch", "render_piano.py")
    subprocess.run([sys.executable, renderer, case_dir, piece], check=True)
    with open(os.path.join(case_dir, piece + ".notes")) as f:
        reference = [tuple(int(v) for v in line.split()) for line in f if line.strip()]
    wav = os.path.join(case_dir, piece + ".wav")

    exports = os.path.join(case_dir, "out")
    os.makedirs(exports)
    run = subprocess.run([probe, "analyze", wav, "--out", exports], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"probe failed ({run.returncode}): {run.stderr}")
    summary = json.loads(run.stdout.strip().split("\n")[-1])
    run = subprocess.run([probe, "track", wav], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"probe track failed ({run.returncode}): {run.stderr}")
    track = json.loads(run.stdout)

    failures = []
    struck = sorted(pitch for start, _, pitch in reference if start == 0)
    if not struck:
        failures.append("the take does not begin with a note at 0 s")
    found = sorted({n["pitch"] for n in summary["notes"] if n["start"] <= ONSET_TOLERANCE})
    missing = [p for p in struck if p not in found]
    if missing:
        failures.append(f"the notes struck at 0 s {missing} are missing (found {found} there)")
    if summary["score_origin"] is None or summary["score_origin"] > ONSET_TOLERANCE:
        failures.append(f"the score starts at {summary['score_origin']} s, not with the first note")
    tempo = summary["bpm"]
    error = tempo / bpm - 1.0
    if abs(error) > TEMPO_TOLERANCE:
        failures.append(f"tempo {tempo:.3f} is {error * 100:+.2f} % off {bpm}")
    reported = f"{track['time_signature']} at {track['time_signature_confidence']:.3f}"
    if summary["meter"] != "4/4":
        failures.append(f"meter {summary['meter']} (played in {played_meter}, the track analysis reports {reported})")
    with wave.open(wav) as w:
        check_score_meter(exports, summary, w.getnframes() / w.getframerate(), "4/4", failures)
    if piece == "waltz":
        check_beats(track, bpm, WALTZ_BEATS, failures)

    print(f"{piece}: tempo {tempo:.3f} ({error * 100:+.3f} % off {bpm}), meter {summary['meter']} "
          f"(played in {played_meter}, the track analysis reports {reported}), "
          f"{len(track['beat_grid']['beats'])} beats tracked, "
          f"struck at 0 s {struck}, found there {found}, score origin {summary['score_origin']} s, "
          f"notes {len(summary['notes'])} of {len(reference)}")
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    sys.exit(1 if failures else 0)


def main():
    if len(sys.argv) == 5 and sys.argv[3] == "--take":
        run_take(sys.argv[1], sys.argv[2], sys.argv[4])
        return
    if sys.argv[1] == "--render":
        seconds = float(sys.argv[3])
        bpm = float(sys.argv[4]) if len(sys.argv) > 4 else 120.0
        bars = max(1, int(seconds * bpm / 240.0))
        render(piece(bpm, bars), bpm, sys.argv[2])
        return
    probe, out_dir, bpm = sys.argv[1], sys.argv[2], float(sys.argv[3])
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else None
    run_case(probe, out_dir, bpm, seconds)


if __name__ == "__main__":
    main()
