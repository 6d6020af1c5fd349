"""Checks the gallery's toolkit page screenshot.

Over 5 % of the pixels differ from the background; the middle of the probe
rectangle (200 x 100 points at (40, 560), 20-point corners, #4F5DF0) has its
colour within 2 per channel, and the pixel one past its top-left corner, which
the rounding leaves out, has the background's (#0E0F14). PNG is decoded here
with zlib, independently of the program that wrote it.
"""
import struct
import sys
import zlib

import numpy as np


def read_png(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path}: not a PNG file")
    pos, idat, width, height, ctype = 8, b"", 0, 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, ctype = struct.unpack(">IIBB", body[:10])
            if depth != 8 or ctype not in (2, 6):
                raise SystemExit(f"{path}: only 8-bit RGB or RGBA is read here")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    channels = 4 if ctype == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    out = np.zeros((height, stride), dtype=np.int32)
    prev = np.zeros(stride, dtype=np.int32)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = np.frombuffer(raw, dtype=np.uint8, count=stride, offset=y * (stride + 1) + 1).astype(np.int32)
        if f == 0:
            cur = line
        elif f == 2:
            cur = (line + prev) & 0xFF
        elif f == 1:
            cur = (np.cumsum(line.reshape(width, channels), axis=0) & 0xFF).reshape(stride)
        else:
            cur = paeth_or_average(line, prev, f, channels)
        out[y] = cur
        prev = cur
    return out.reshape(height, width, channels)[:, :, :3]


def paeth_or_average(line, prev, f, channels):
    cur = np.zeros(len(line), dtype=np.int32)
    for x in range(len(line)):
        a = cur[x - channels] if x >= channels else 0
        b = prev[x]
        c = prev[x - channels] if x >= channels else 0
        if f == 3:
            p = (a + b) // 2
        else:
            pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
            p = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
        cur[x] = (line[x] + p) & 0xFF
    return cur


def main():
    img = read_png(sys.argv[1])
    background = np.array([0x0E, 0x0F, 0x14])
    probe = np.array([0x4F, 0x5D, 0xF0])
    differs = np.any(np.abs(img - background) > 2, axis=2).mean()
    failures = []
    if differs <= 0.05:
        failures.append(f"only {differs:.1%} of the pixels differ from the background")
    centre = img[560 + 50, 40 + 100]
    if np.any(np.abs(centre - probe) > 2):
        failures.append(f"probe centre is {centre.tolist()}, expected {probe.tolist()} +- 2")
    corner = img[560 + 1, 40 + 1]
    if np.any(np.abs(corner - background) > 2):
        failures.append(f"pixel past the rounded corner is {corner.tolist()}, expected {background.tolist()} +- 2")
    if failures:
        print("\n".join(failures))
        return 1
    print(f"screenshot ok: {differs:.1%} of the pixels show the page")
    return 0


if __name__ == "__main__":
    sys.exit(main())
