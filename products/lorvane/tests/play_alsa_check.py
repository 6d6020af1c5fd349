"""The session player through the real ALSA layer, on configurations this
script writes (ALSA_CONFIG_PATH): a short score played into a raw file device
over the PulseAudio null sink, compared after its leading silence with
`analysis-probe render-block` of the tracks the render job made, under the
same gains; and a default device that cannot open.

usage: play_alsa_check.py STATE_TESTS PROBE PROBE_TESTS_DIR WORKDIR CASE
(exit 77: skipped)
"""
import os
import shutil
import subprocess
import sys

import numpy as np

tests, probe, probe_tests, workdir, case = sys.argv[1:6]
sys.path.insert(0, probe_tests)
from bounce_case import read_float_wav  # noqa: E402
from render_block_case import write_float_wav  # noqa: E402

workdir = os.path.join(workdir, case)
shutil.rmtree(workdir, ignore_errors=True)
os.makedirs(workdir)
raw_path = os.path.join(workdir, "out.raw")
config_path = os.path.join(workdir, "asoundrc")


def run_case(name, config):
    # Without the system's configuration, whose hooks would make the
    # PulseAudio server the default device whenever one runs.
    with open(config_path, "w") as f:
        f.write(config)
    env = dict(os.environ, ALSA_CONFIG_PATH=config_path, LORVANE_PLAY_CHECK_DIR=workdir)
    done = subprocess.run([tests, f"--gtest_filter=PlaybackAlsa.{name}"], capture_output=True, text=True,
                          env=env, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "[  PASSED  ] 1 test" in done.stdout, done.stdout


def check_score():
    server = os.environ.get("PULSE_SERVER", "")
    socket = server[len("unix:"):] if server.startswith("unix:") else ""
    if not socket or not os.path.exists(socket):
        print("skipped: no PulseAudio test server")
        sys.exit(77)
    run_case("AScorePlaysIntoTheDefaultDevice",
             f'pcm.!default {{ type file slave.pcm {{ type pulse }} file "{raw_path}" format "raw" }}\n')
    lines = open(os.path.join(workdir, "mix.txt")).read().split("\n")
    device_rate, master, played_frames = lines[0].split()
    played_frames = int(played_frames)
    files, gains = [], []
    for line in filter(None, lines[1:]):
        name, rate, channels, gain = line.split()
        samples = np.fromfile(os.path.join(workdir, name), dtype="<f4").reshape(-1, int(channels))
        if samples.shape[1] == 1:
            samples = np.repeat(samples, 2, axis=1)
        wav = os.path.join(workdir, name + ".wav")
        write_float_wav(wav, samples, int(rate))
        files.append(wav)
        gains += ["--gain", gain]
    assert files, "no rendered tracks"
    block = os.path.join(workdir, "block.wav")
    done = subprocess.run([probe, "render-block", *files, "--out", block, "--device-rate", device_rate,
                           *gains, "--master", master, "--seconds", "3"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    expected = read_float_wav(block)
    played = np.fromfile(raw_path, dtype="<f4").reshape(-1, 2)
    sounding = np.flatnonzero(np.any(played != 0.0, axis=1))
    assert sounding.size, "the device got only silence"
    played = played[sounding[0]:]
    onset = int(np.flatnonzero(np.any(expected != 0.0, axis=1))[0])
    expected = expected[onset:]
    # What the player had played when Stop came: the score's frames from
    # its first sound up to the played count. The silence after Stop, which
    # the file holds too, is not compared.
    length = played_frames - onset
    assert length > int(device_rate) // 2, played_frames
    assert len(played) >= length and len(expected) >= length, (len(played), len(expected), length)
    if played[:length].tobytes() != expected[:length].tobytes():
        differ = np.flatnonzero(np.any(played[:length] != expected[:length], axis=1))
        first = int(differ[0])
        silent = np.flatnonzero(np.all(played[:length] == 0.0, axis=1))
        print(f"device rate {device_rate}, compared {length} frames, {differ.size} differ, first at {first}")
        print(f"played {played[first:first + 4].tolist()}")
        print(f"expected {expected[first:first + 4].tolist()}")
        print(f"silent played frames after the first sound: {silent.size}"
              + (f", the first at {int(silent[0])}" if silent.size else ""))
        print(f"mix: {lines[0]}; tracks: {[line for line in lines[1:] if line]}")
        raise AssertionError("the played samples differ from render-block (the files are kept in " + workdir + ")")


def check_unopenable():
    run_case("ADefaultDeviceThatCannotOpenShowsThePlaybackErrorAndPlayTriesAgain",
             'pcm.!default { type hw card 97 device 0 }\n')


{"score": check_score, "unopenable": check_unopenable}[case]()
shutil.rmtree(workdir)
print("ok")
