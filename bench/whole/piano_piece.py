#!/usr/bin/python3
"""Writes a two-hand piano piece as a standard MIDI file: a melody in the
right hand and chords in the left, on an eighth-note grid, with as many
notes as asked over as many seconds as asked (deterministic)."""
import random
import struct
import sys


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def piece(seconds, notes, bpm=100, seed=83):
    rng = random.Random(seed)
    ppq = 480
    eighth = ppq // 2
    slots = int(seconds * bpm / 60 * 2)
    events = []  # (tick, order, bytes)
    count = 0
    melody = 72
    scale = [0, 2, 4, 5, 7, 9, 11]
    roots = [48, 41, 43, 45, 50, 47, 52, 40]
    per_slot = notes / slots
    budget = 0.0
    for s in range(slots):
        budget += per_slot
        tick = s * eighth
        bar = s // 8
        while budget >= 1.0 and count < notes:
            budget -= 1.0
            if s % 4 == 0 and rng.random() < 0.6:
                root = roots[bar % len(roots)]
                key = root + rng.choice([0, 7, 12, 16, 19])
                length = eighth * 4 - 30
                vel = 56 + rng.randrange(16)
            else:
                melody += rng.choice([-2, -1, 1, 2, 0, 3, -3])
                melody = min(max(melody, 60), 88)
                while (melody % 12) not in scale:
                    melody += 1
                key = melody
                length = eighth * rng.choice([1, 1, 2, 3]) - 20
                vel = 64 + rng.randrange(40)
            events.append((tick, 1, bytes([0x90, key, vel])))
            events.append((tick + length, 0, bytes([0x80, key, 0])))
            count += 1
    events.sort(key=lambda e: (e[0], e[1]))
    body = bytearray()
    tempo = 60_000_000 // bpm
    body += vlq(0) + b"\xff\x51\x03" + tempo.to_bytes(3, "big")
    body += vlq(0) + b"\xff\x58\x04\x04\x02\x18\x08"
    body += vlq(0) + b"\xc0\x00"
    last = 0
    for tick, _, data in events:
        body += vlq(tick - last) + data
        last = tick
    body += vlq(eighth) + b"\xff\x2f\x00"
    header = b"MThd" + struct.pack(">IHHH", 6, 0, 1, ppq)
    return header + b"MTrk" + struct.pack(">I", len(body)) + bytes(body), count


if __name__ == "__main__":
    seconds, notes, path = float(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    data, count = piece(seconds, notes)
    with open(path, "wb") as f:
        f.write(data)
    print(f"{path}: {count} notes, {seconds:.0f} s")
