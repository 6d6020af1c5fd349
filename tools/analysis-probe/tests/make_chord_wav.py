#!/usr/bin/python3
"""Writes a 3 s mono 16-bit WAV at 22,050 Hz for the probe's tests: a C major
chord for 1.5 s, then G major, each note with decaying harmonics.

    make_chord_wav.py OUT.wav
"""

import sys
import wave

import numpy as np

RATE = 22050


def chord(midis, seconds):
    t = np.arange(int(seconds * RATE)) / RATE
    out = np.zeros_like(t)
    for m in midis:
        f0 = 440.0 * 2.0 ** ((m - 69) / 12.0)
        for h in range(1, 7):
            if f0 * h < RATE / 2:
                out += np.exp(-t * (0.8 + 0.4 * h)) / h * np.sin(2 * np.pi * f0 * h * t)
    return 0.1 * out


def main(argv):
    signal = np.concatenate([chord([48, 60, 64, 67], 1.5), chord([43, 55, 59, 62], 1.5)])
    pcm = np.clip(np.round(signal * 32767), -32768, 32767).astype("<i2")
    with wave.open(argv[1], "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(RATE)
        f.writeframes(pcm.tobytes())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
