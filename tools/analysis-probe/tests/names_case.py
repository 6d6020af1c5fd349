"""Recordings a user can have by accident, through `analysis-probe analyze
--out DIR`: file names that are not valid UTF-8, that hold an emoji or are
in Arabic, and a 32-bit float recording with one NaN and one infinite
sample. Each must give all four files (bundle, MIDI, MusicXML, PDF), each
accepted by an outside reader; the recording with the two samples that are
not numbers must report that 2 were replaced. A directory with an escape
sequence in its name, given to the subcommands that decode, must fail with
text that shows the name without raw control bytes.

    /usr/bin/python3 names_case.py PROBE OUT_DIR

The audio is a short piano piece rendered with FluidSynth (as in
analyze_case.py), so that the exports hold notes.
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import wave
import zipfile

import numpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import analyze_case  # noqa: E402


def float_wav_with_nan_and_infinity(source, target):
    """The 16-bit rendering as a 32-bit float WAV file, samples 1000 and
    2000 set to NaN and +infinity."""
    with wave.open(source, "rb") as w:
        channels, rate = w.getnchannels(), w.getframerate()
        pcm = numpy.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    samples = (pcm.astype(numpy.float32) / 32768.0).astype("<f4")
    samples[1000] = numpy.nan
    samples[2000] = numpy.inf
    data = samples.tobytes()
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 3, channels, rate, rate * channels * 4, channels * 4, 32) + b"data" + struct.pack("<I", len(data))
    with open(target, "wb") as f:
        f.write(header + data)


def check_outputs(out_dir, summary, failures):
    import mido

    files = summary["files"]
    if len(files) != 4 or sorted(os.path.splitext(f)[1] for f in files) != [".lvpack", ".mid", ".musicxml", ".pdf"]:
        failures.append(f"the probe wrote {files}")
        return
    for path in files:
        if not os.path.isfile(path) or os.path.dirname(path) != out_dir:
            failures.append(f"{path} is not a file in {out_dir}")
            return
    by_ext = {os.path.splitext(f)[1]: f for f in files}
    if subprocess.run([sys.executable, "-m", "zipfile", "-t", by_ext[".lvpack"]], capture_output=True).returncode:
        failures.append("zipfile -t fails on the bundle")
    with zipfile.ZipFile(by_ext[".lvpack"]) as z:
        document = json.loads(z.read("project.json"))
        if document["project"]["title"] != summary["title"]:
            failures.append(f"the bundle keeps the title {document['project']['title']!r}")
    midi = mido.MidiFile(by_ext[".mid"])
    if sum(1 for t in midi.tracks for m in t if m.type == "note_on" and m.velocity > 0) != len(summary["notes"]):
        failures.append("the MIDI file does not hold the project's notes")
    if subprocess.run(["xmllint", "--noout", by_ext[".musicxml"]]).returncode:
        failures.append("xmllint rejects the MusicXML")
    if subprocess.run(["qpdf", "--check", by_ext[".pdf"]], capture_output=True).returncode:
        failures.append("qpdf --check rejects the PDF")
    info = subprocess.run(["pdfinfo", "-enc", "UTF-8", by_ext[".pdf"]], capture_output=True, text=True).stdout
    if summary["title"] not in info:
        failures.append(f"the PDF information does not hold the whole title: {info!r}")


def run(probe, recording, out_dir, failures):
    os.makedirs(out_dir)
    result = subprocess.run([probe, "analyze", recording, "--out", out_dir], capture_output=True, text=True)
    if result.returncode != 0:
        failures.append(f"probe failed ({result.returncode}): {result.stderr.strip()}")
        return None, []
    lines = result.stdout.strip().split("\n")
    summary = json.loads(lines[-1])
    check_outputs(out_dir, summary, failures)
    return summary, lines


def main():
    probe, work = sys.argv[1], sys.argv[2]
    case_dir = os.path.join(work, "names")
    shutil.rmtree(case_dir, ignore_errors=True)
    os.makedirs(case_dir)
    piano = os.path.join(case_dir, "piano.wav")
    analyze_case.render(analyze_case.piece(120.0, 3), 120.0, piano)

    failures = []
    cases = [
        ("invalid UTF-8", b"take-\xff\xfe.wav", "take-\ufffd\ufffd"),
        ("emoji", "\U0001F3B9 take.wav".encode(), "\U0001F3B9 take"),
        ("Arabic", "\u0639\u0632\u0641 \u0627\u0644\u0628\u064a\u0627\u0646\u0648.wav".encode(),
         "\u0639\u0632\u0641 \u0627\u0644\u0628\u064a\u0627\u0646\u0648"),
    ]
    for index, (what, name, title) in enumerate(cases):
        recording = os.path.join(case_dir.encode(), name)
        shutil.copyfile(piano, recording)
        case_failures = []
        summary, _ = run(probe, recording, os.path.join(case_dir, f"out{index}"), case_failures)
        if summary is not None and summary["title"] != title:
            case_failures.append(f"title {summary['title']!r}, expected {title!r}")
        failures += [f"{what}: {f}" for f in case_failures]

    nan_take = os.path.join(case_dir, "nan take.wav")
    float_wav_with_nan_and_infinity(piano, nan_take)
    case_failures = []
    summary, lines = run(probe, nan_take, os.path.join(case_dir, "out-nan"), case_failures)
    if summary is not None:
        if summary["replaced_samples"] != 2:
            case_failures.append(f"replaced_samples {summary['replaced_samples']}, expected 2")
        notice = "notice 2 samples that were not finite numbers were replaced by 0."
        if lines.count(notice) != 1:
            case_failures.append(f"the notice is not reported once: {lines[:3]}")
    failures += [f"NaN and infinity: {f}" for f in case_failures]

    # A directory named like a recording, its name holding an escape
    # sequence and a byte that is not UTF-8: every subcommand that opens it
    # fails with text, the name shown with "\x1b" and U+FFFD, and nothing
    # raw reaches the terminal.
    hostile = os.path.join(case_dir.encode(), b"d\x1b[31m\xff.wav")
    os.mkdir(hostile)
    shown = b"d\\x1b[31m\xef\xbf\xbd.wav"
    for command in ("tempo", "track", "chords", "analyze"):
        result = subprocess.run([probe, command, hostile], capture_output=True)
        problems = []
        if result.returncode != 1:
            problems.append(f"exit {result.returncode}")
        if shown not in result.stderr:
            problems.append("the name is not shown as text")
        try:
            result.stderr.decode("utf-8")
        except UnicodeDecodeError:
            problems.append("the text is not valid UTF-8")
        if any(b < 0x20 and b != 0x0A or b == 0x7F for b in result.stdout + result.stderr):
            problems.append("a control byte was printed")
        failures += [f"{command} on a hostile directory: {p}: {result.stderr!r}" for p in problems]

    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    if not failures:
        shutil.rmtree(case_dir, ignore_errors=True)
        print("every recording gave its four files")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
