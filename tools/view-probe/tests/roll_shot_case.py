"""The piano roll shot of the study in a real window on a desktop of its own
(tools/test-support/private_desktop.py).

Runs `view-probe shot roll --study --size 1280x720 --playhead 2` and checks
the picture against the dump: at the centre of every dumped note rectangle
the pixel differs from the grid's background (#090B10) and its black-key
rows (#06080C); the key strip shows every key sounding at 2 s lit (neither
the white nor the black key colour, #E2E7EF and #161A23); and the waveform
strip holds bar pixels (over 2 % of the plot differs from the strip's
fill). The PNG is read by the gallery's independent decoder.
Usage: roll_shot_case.py VIEW_PROBE GALLERY_TOOLS_DIR OUT_DIR
"""
import json
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, sys.argv[2])
from check_screenshot import read_png  # noqa: E402

# Runs a program on an X server and a session bus of its own.
DESKTOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test-support", "private_desktop.py")


def far(pixel, colour, limit):
    return np.any(np.abs(pixel[:3] - np.array(colour)) > limit)


def main():
    probe, out_dir = sys.argv[1], sys.argv[3]
    png = os.path.join(out_dir, "r.png")
    dump = os.path.join(out_dir, "r.json")
    for path in (png, dump):
        if os.path.exists(path):
            os.remove(path)
    subprocess.run(["/usr/bin/python3", DESKTOP, "--screen", "1280x720x24", "--keep",
                    os.path.join(out_dir, "desktop"), "--", probe, "shot", "roll", "--study", "--size",
                    "1280x720", "--playhead", "2", "--out", png, "--dump", dump], check=True)
    img = read_png(png)
    info = json.load(open(dump))
    failures = []
    notes = info["notes"]
    if len(notes) < 10:
        failures.append(f"only {len(notes)} notes in view")
    background = [(0x09, 0x0B, 0x10), (0x06, 0x08, 0x0C)]
    for n in notes:
        r = n["rect"]
        x, y = int((r["x0"] + r["x1"]) / 2), int((r["y0"] + r["y1"]) / 2)
        pixel = img[y, x]
        if not all(far(pixel, c, 6) for c in background):
            failures.append(f"note {n['id']} (pitch {n['pitch']}) at ({x}, {y}) shows the background {pixel.tolist()}")
    lit = info["lit_keys"]
    if not lit:
        failures.append("no key sounds at 2 s")
    for k in lit:
        r = k["rect"]
        x, y = int(r["x0"] + 0.3 * (r["x1"] - r["x0"])), int((r["y0"] + r["y1"]) / 2)
        pixel = img[y, x]
        if not (far(pixel, (0xE2, 0xE7, 0xEF), 20) and far(pixel, (0x16, 0x1A, 0x23), 20)):
            failures.append(f"key {k['pitch']} at ({x}, {y}) is not lit: {pixel.tolist()}")
    p = info["waveform_plot"]
    plot = img[int(p["y0"]) + 2:int(p["y1"]) - 2, int(p["x0"]) + 2:int(p["x1"]) - 2, :3]
    fill = img[int(info["waveform"]["y0"]) + 3, int((p["x0"] + p["x1"]) / 2), :3]
    bars = np.any(np.abs(plot - fill) > 12, axis=2).mean()
    if bars <= 0.02:
        failures.append(f"the waveform strip holds {bars:.1%} bar pixels")
    if failures:
        print("\n".join(failures[:40]))
        return 1
    print(f"roll shot ok: {len(notes)} notes, {len(lit)} lit keys, {bars:.1%} waveform bar pixels")
    return 0


if __name__ == "__main__":
    sys.exit(main())
