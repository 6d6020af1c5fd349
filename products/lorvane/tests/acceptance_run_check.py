"""Runs the built program's acceptance run as a user would and checks its
files with other programs: qpdf, pdftotext, mido, xmllint and zipfile.
Under a file-size limit the run fails with its message (not by SIGXFSZ),
and a SIGTERM ends it; either leaves nothing of its own behind. The
scratch a killed run left is gone once the program starts again.

Usage: acceptance_run_check.py <path of the lorvane executable>
"""
import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

import mido

EXPECTED_FILES = ["report.json", "study.lvpack", "study.mid", "study.musicxml", "study.pdf"]


def fail(message):
    print("FAIL:", message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def run(program, *args):
    return subprocess.run([program, *args], capture_output=True, text=True)


def check_outputs(out_dir, stdout):
    check(sorted(os.listdir(out_dir)) == EXPECTED_FILES, f"files: {sorted(os.listdir(out_dir))}")
    with open(os.path.join(out_dir, "report.json"), encoding="utf-8") as f:
        report_text = f.read()
    check(stdout == report_text + "\n", "standard output is not the report and a newline")
    report = json.loads(report_text)
    # Two-space indentation and keys in byte order, the nested object too.
    check(report_text == json.dumps(report, indent=2, sort_keys=True), "report layout or key order")
    check(report["bundleRoundtrip"] is True, "bundleRoundtrip")
    check(report["measures"] == 8 and report["notes"] == 72, "measures or notes")
    check(report["product"] == "lorvane" and report["version"] == "0.1.0", "product or version")
    check(report["schema"] == "lorvane.acceptance-smoke.v1", "schema")
    check(sorted(report["resources"]) == ["basicPitch", "btc170", "htdemucs6s", "onnxRuntime"], "resources keys")
    check(all(isinstance(v, bool) for v in report["resources"].values()), "resources values")
    for key, name in [("midiBytes", "study.mid"), ("musicxmlBytes", "study.musicxml"), ("pdfBytes", "study.pdf")]:
        check(report[key] == os.path.getsize(os.path.join(out_dir, name)), f"{key} is not the size of {name}")

    pdf = os.path.join(out_dir, "study.pdf")
    with open(pdf, "rb") as f:
        check(f.read(8) == b"%PDF-1.7", "PDF header")
    check(subprocess.run(["qpdf", "--check", pdf], capture_output=True).returncode == 0, "qpdf --check")
    text = subprocess.run(["pdftotext", pdf, "-"], capture_output=True, text=True, check=True).stdout
    check("First Light" in text, "pdftotext shows no title")

    midi = mido.MidiFile(os.path.join(out_dir, "study.mid"))
    notes = sum(1 for track in midi.tracks for msg in track if msg.type == "note_on" and msg.velocity > 0)
    check(notes == 72, f"mido reads {notes} notes")

    xml = os.path.join(out_dir, "study.musicxml")
    check(subprocess.run(["xmllint", "--noout", xml]).returncode == 0, "xmllint")
    with open(xml, encoding="utf-8") as f:
        body = f.read()
    check("<staves>2</staves>" in body and '<harmony placement="above">' in body, "grand staff or harmony")
    check("<work><work-title>First Light</work-title></work>" in body, "the MusicXML keeps the title")

    bundle = os.path.join(out_dir, "study.lvpack")
    check(subprocess.run([sys.executable, "-m", "zipfile", "-t", bundle], capture_output=True).returncode == 0,
          "zipfile -t")
    with zipfile.ZipFile(bundle) as z:
        check(z.testzip() is None, "bundle member CRC")


def check_interruptions(program):
    with tempfile.TemporaryDirectory() as scratch, tempfile.TemporaryDirectory() as out_dir:
        env = dict(os.environ, TMPDIR=scratch)

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (16384, 16384))

        result = subprocess.run([program, "--acceptance-smoke", "--output-dir", out_dir], capture_output=True,
                                text=True, env=env, preexec_fn=limit_file_size)
        check(result.returncode == 1, f"exit {result.returncode} under a file-size limit: {result.stderr!r}")
        check(result.stderr.startswith("Lorvane acceptance smoke failed: ") and "File too large" in result.stderr,
              f"stderr under a file-size limit {result.stderr!r}")
        check(os.listdir(scratch) == [], f"left in TMPDIR: {os.listdir(scratch)}")
        check(all(not name.startswith(".") for name in os.listdir(out_dir)), f"left: {os.listdir(out_dir)}")

        # SIGTERM while the bundle is staged in its scratch directory ends the
        # run with the signal and leaves nothing of ours behind. (A run that
        # ends before it is caught is tried again.)
        for attempt in range(5):
            proc = subprocess.Popen([program, "--acceptance-smoke", "--output-dir", out_dir], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, env=env)
            while proc.poll() is None and not os.listdir(scratch):
                time.sleep(0.0002)
            # The directory is registered a moment after it appears.
            time.sleep(0.01)
            proc.send_signal(signal.SIGTERM)
            code = proc.wait()
            if code == -signal.SIGTERM:
                break
            check(code == 0, f"exit {code} of a run that was not caught")
        check(code == -signal.SIGTERM, "no run was caught with its scratch directory")
        check(os.listdir(scratch) == [], f"left in TMPDIR after SIGTERM: {os.listdir(scratch)}")
        check(all(not name.startswith(".") for name in os.listdir(out_dir)), f"left after SIGTERM: {os.listdir(out_dir)}")

        # A killed run's scratch (its marker unlocked and two minutes old)
        # goes at the next start; a young one and a directory without the
        # marker stay.
        def scratch_dir(name, marked, age):
            path = os.path.join(scratch, name)
            os.mkdir(path)
            if marked:
                marker = os.path.join(path, ".lorvane-scratch")
                open(marker, "w").close()
                os.utime(marker, (time.time() - age, time.time() - age))
            return path

        stale = scratch_dir(".tmpAb3dE6", True, 120)
        young = scratch_dir(".tmpYoung1", True, 0)
        foreign = scratch_dir(".tmpOther1", False, 120)
        result = subprocess.run([program, "--version"], capture_output=True, text=True, env=env)
        check(result.returncode == 0, f"--version exits {result.returncode}")
        check(not os.path.exists(stale), "the stale scratch is still there")
        check(os.path.isdir(young) and os.path.isdir(foreign), f"TMPDIR holds {sorted(os.listdir(scratch))}")


def main():
    program = sys.argv[1]
    with tempfile.TemporaryDirectory() as out_dir:
        for _ in range(2):  # the second run replaces every file
            result = run(program, "--acceptance-smoke", "--output-dir", out_dir)
            check(result.returncode == 0, f"exit {result.returncode}: {result.stderr}")
            check_outputs(out_dir, result.stdout)

        plain = os.path.join(out_dir, "report.json")
        missing = os.path.join(out_dir, "missing")
        for path in (plain, missing):  # a regular file reads as a missing directory
            result = run(program, "--acceptance-smoke", "--output-dir", path)
            check(result.returncode == 1, f"exit {result.returncode} for {path}")
            check(result.stderr == f"Lorvane acceptance smoke failed: Output directory does not exist: {path}\n",
                  f"stderr {result.stderr!r}")

    check_interruptions(program)

    result = run(program, "--acceptance-smoke")
    check(result.returncode == 2, "malformed command line exit code")
    check(result.stderr == "Usage: lorvane --acceptance-smoke --output-dir <existing-directory>\n",
          f"usage {result.stderr!r}")
    print("acceptance run checks passed")


if __name__ == "__main__":
    main()
