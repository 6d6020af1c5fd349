"""Replaces a track's instrument in a running engine with
`analysis-probe swap` and checks the hand-over with numpy.

    /usr/bin/python3 swap_case.py PROBE OUT_DIR CASE

CASE "swap": an electric-piano chord (60, 64, 67) held from frame 22050 to
66150 and synth-keys notes at 50000 and 70000; the synth keys replace the
electric piano at frame 44544 (a block start; the group is posted before
that block): the member's status is 20 and the generation 1; no step of
the signal within 100 frames of FRAME is larger than the largest step in
the half second before; the electric piano's tail sounds past FRAME and
ends by itself (its idle frame lies after FRAME); from that frame on the
file equals, within 1e-6, `bounce --sound synth` of the later notes
shifted back by FRAME.
CASE "usage": a missing --at, an unknown sound or a bad note exits 2 with
the usage; an output that cannot be created exits 1 with its text.
"""

import json
import os
import subprocess
import sys

import numpy as np

FRAME = 44544
CHORD = [f"22050:44100:{key}:0.8" for key in (60, 64, 67)]
LATER = [(50000, 22050, 62, 0.8), (70000, 22050, 65, 0.7)]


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


def swap(probe, out_dir):
    path = os.path.join(out_dir, "swap.wav")
    args = ["swap", "--from", "electric", "--to", "synth", "--at", str(FRAME), "--out", path]
    for note in CHORD + [f"{s}:{n}:{k}:{v}" for s, n, k, v in LATER]:
        args += ["--note", note]
    result = subprocess.run([probe, *args], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    summary = json.loads(result.stdout)
    assert summary["status"] == 20 and summary["generation"] == 1, summary
    idle = summary["retiring_idle_frame"]
    assert idle is not None and FRAME < idle < LATER[1][0] + 44100, summary
    audio = read_float_wav(path)
    assert len(audio) == summary["frames"], (len(audio), summary)
    assert np.isfinite(audio).all()

    steps = np.abs(np.diff(audio, axis=0)).max(axis=1)
    before = steps[FRAME - 22050:FRAME - 100].max()
    near = steps[FRAME - 100:FRAME + 100].max()
    assert near <= before, (near, before)
    assert np.abs(audio[FRAME:LATER[0][0]]).max() > 1e-3, "the old instrument's tail does not ring past FRAME"

    reference_path = os.path.join(out_dir, "reference.wav")
    args = ["bounce", "--sound", "synth", "--out", reference_path]
    for start, length, key, velocity in LATER:
        args += ["--note", f"{start - FRAME}:{length}:{key}:{velocity}"]
    result = subprocess.run([probe, *args], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    reference = read_float_wav(reference_path)
    tail = audio[idle:]
    expected = reference[idle - FRAME:]
    n = min(len(tail), len(expected))
    assert n > 22050, n
    difference = np.abs(tail[:n] - expected[:n]).max()
    assert difference <= 1e-6, difference
    # What either keeps beyond the other is silence.
    assert np.abs(tail[n:]).max(initial=0.0) <= 1e-6 and np.abs(expected[n:]).max(initial=0.0) <= 1e-6


def usage(probe, out_dir):
    base = ["swap", "--from", "electric", "--to", "synth", "--note", "0:100:60:0.8"]
    for args in (base + ["--out", os.path.join(out_dir, "x.wav")],
                 ["swap", "--from", "organ", "--to", "synth", "--at", "0", "--out", "x.wav"],
                 base + ["--at", "0", "--note", "0:100", "--out", "x.wav"]):
        result = subprocess.run([probe, *args], capture_output=True, text=True)
        assert result.returncode == 2, (args, result.returncode, result.stderr)
        assert "usage: analysis-probe swap" in result.stderr, result.stderr
    result = subprocess.run([probe, *base, "--at", "0", "--out", os.path.join(out_dir, "missing", "x.wav")],
                            capture_output=True, text=True)
    assert result.returncode == 1 and "cannot create" in result.stderr, (result.returncode, result.stderr)


def main():
    probe, out_dir, case = sys.argv[1:4]
    os.makedirs(out_dir, exist_ok=True)
    {"swap": swap, "usage": usage}[case](probe, out_dir)


if __name__ == "__main__":
    main()
