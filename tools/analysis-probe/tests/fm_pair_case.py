"""Bounces the FM pair patch with `analysis-probe bounce --modular`, the
carrier once under LegacyPoint and once under Reconstructed20, and compares
the two with numpy.

    /usr/bin/python3 fm_pair_case.py PROBE OUT_DIR

fm-pair.json: a sine source at ratio 2 (level 1) into the phase input of a
sine source at ratio 3 (modulation index 4, level 0.25: the master
soft-clips above 0.5), into Output. Key 93 (1760 Hz) for 1.5 s at 48 kHz.
Every sideband lies on a multiple of 1760 Hz; what folds back at the
Nyquist frequency does not. On 32768 sustained frames (Hann window): the
energy share below 20 kHz farther than 60 Hz from a multiple of 1760 Hz is
above -40 dB for LegacyPoint and at least 50 dB lower for Reconstructed20;
the harmonics below 15 kHz within 60 dB of the strongest agree within
0.01 dB; the cross-correlation over lags 0 to 150 peaks at 56 (the
reconstructed road's lag). A patch with a wavetable source that names no
declared bank is refused with exit 1.
"""

import json
import os
import subprocess
import sys

import numpy as np

from bounce_case import read_float_wav

RATE = 48000
KEY_HZ = 1760.0


def write_patch(path, carrier_law):
    patch = {
        "voice_mode": {"law": 3},
        "nodes": [
            {"id": 1, "kind": "FmOperator", "values": {"Frequency ratio": 2, "Level": 1},
             "inputs": [{"fallback": "frequency"}]},
            {"id": 2, "kind": "FmOperator", "source_law": carrier_law,
             "values": {"Frequency ratio": 3, "Phase modulation index": 4, "Level": 0.25},
             "inputs": [{"fallback": "frequency"}, {}, {}, {"from": [{"node": 1}]}]},
            {"id": 3, "kind": "Output", "inputs": [{"from": [{"node": 2}]}, {"from": [{"node": 2}]}]},
        ],
        "return": 3,
    }
    with open(path, "w") as f:
        json.dump(patch, f)


def bounce(probe, patch, out):
    result = subprocess.run([probe, "bounce", "--modular", patch, "--rate", str(RATE), "--note", "0:72000:93:1.0",
                             "--out", out], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    samples = read_float_wav(out)
    assert np.all(np.isfinite(samples))
    return samples[:, 0].astype(np.float64)


def main():
    probe, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    signals = {}
    for law in ("LegacyPoint", "Reconstructed20"):
        patch = os.path.join(out_dir, f"fm-pair-{law}.json")
        write_patch(patch, law)
        signals[law] = bounce(probe, patch, os.path.join(out_dir, f"fm-pair-{law}.wav"))

    start, length = 16000, 32768
    window = np.hanning(length)
    freqs = np.fft.rfftfreq(length, 1.0 / RATE)
    nearest = np.abs(freqs - KEY_HZ * np.round(freqs / KEY_HZ))
    off_grid = (freqs < 20000.0) & (nearest > 60.0)
    shares, spectra = {}, {}
    for law, x in signals.items():
        assert len(x) >= start + length + 56, len(x)
        power = np.abs(np.fft.rfft(x[start:start + length] * window)) ** 2
        spectra[law] = power
        shares[law] = 10 * np.log10(power[off_grid].sum() / power.sum())
    legacy, rebuilt = shares["LegacyPoint"], shares["Reconstructed20"]
    assert legacy > -40.0, shares
    assert rebuilt <= legacy - 50.0, shares

    # Harmonics: the bin nearest each multiple of 1760 Hz below 15 kHz.
    levels = {}
    for law, power in spectra.items():
        bins = [int(np.argmin(np.abs(freqs - KEY_HZ * h))) for h in range(1, int(15000 / KEY_HZ) + 1)]
        levels[law] = np.array([10 * np.log10(power[b - 2:b + 3].sum()) for b in bins])
    strongest = levels["Reconstructed20"].max()
    loud = levels["Reconstructed20"] > strongest - 60.0
    difference = np.abs(levels["Reconstructed20"][loud] - levels["LegacyPoint"][loud])
    assert difference.max() <= 0.01, (levels, difference)

    # The reconstructed carrier lags by 56 samples.
    a = signals["LegacyPoint"][start:start + length]
    correlation = [float(np.dot(a, signals["Reconstructed20"][start + lag:start + lag + length])) for lag in range(151)]
    lag = int(np.argmax(correlation))
    assert lag == 56, lag

    table = os.path.join(out_dir, "fm-wavetable.json")
    with open(table, "w") as f:
        json.dump({"nodes": [{"id": 4, "kind": "Wavetable"}], "return": 4}, f)
    result = subprocess.run([probe, "bounce", "--modular", table, "--note", "0:100:60:0.5",
                             "--out", os.path.join(out_dir, "x.wav")], capture_output=True, text=True)
    assert result.returncode == 1, result
    assert "NodeId(4): WavetableId(0) is not bound to a bank" in result.stderr, result.stderr
    print(f"fm pair: off-grid share LegacyPoint {legacy:.1f} dB, Reconstructed20 {rebuilt:.1f} dB; "
          f"harmonics within {difference.max():.4f} dB; lag {lag}")


if __name__ == "__main__":
    main()
