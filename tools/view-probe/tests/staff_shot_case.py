"""The staff view of "First Light" in a real window under a virtual X server.

Runs `view-probe shot staff --study --size 1280x800 --playhead-bar 3` with a
dump of the layout and the content origin, then reads the picture with PIL:

- the rows that cross most of a system are the staff lines: four groups of
  five, evenly spaced by the dumped staff space (within 1 px);
- inside the box of every dumped note head a fifth of the pixels or more are
  far from the background (whole heads are hollow, so no more is asked);
- midpoints of the staff spaces away from notes, stems, beams, rests, curves
  and barlines are background;
- bar 3 (the playhead's) has its spaces tinted against bar 2's.

Usage: staff_shot_case.py VIEW_PROBE WORKDIR
"""
import json
import os
import subprocess
import sys

import numpy as np
from PIL import Image

# Runs a program on an X server and a session bus of its own.
DESKTOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test-support", "private_desktop.py")


def fail(message):
    raise SystemExit(f"staff shot: {message}")


def main():
    probe, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    png = os.path.join(work, "s.png")
    dump = os.path.join(work, "s.json")
    for path in (png, dump):
        if os.path.exists(path):
            os.remove(path)
    # A size with stray characters is refused before any window opens.
    for bad in ("64ax64", "64x64a", "x64", "63x64"):
        refused = subprocess.run([probe, "shot", "staff", "--study", "--size", bad, "--out", png],
                                 capture_output=True)
        if refused.returncode != 2:
            fail(f"--size {bad} gave exit {refused.returncode}, not 2")
    subprocess.run(["/usr/bin/python3", DESKTOP, "--screen", "1280x800x24", "--keep",
                    os.path.join(work, "desktop"), "--", probe, "shot", "staff", "--study",
                    "--size", "1280x800", "--playhead-bar", "3", "--out", png, "--dump", dump], check=True)
    image = np.asarray(Image.open(png).convert("RGB")).astype(np.int32)
    data = json.load(open(dump))
    layout, origin = data["layout"], data["origin"]
    ox, oy = origin["x"], origin["y"]
    sp = layout["staff_space"]
    height, width, _ = image.shape

    colours, counts = np.unique(image.reshape(-1, 3), axis=0, return_counts=True)
    background = colours[np.argmax(counts)]
    distance = np.abs(image - background).max(axis=2)
    far = distance > 40

    # Staff lines: rows where most of a system's staff width is not background.
    line_groups = []
    for system in layout["systems"]:
        x0 = int(ox + system["x"] + 50)
        x1 = int(ox + system["measures"][-1]["x1"] - 5)
        y0 = max(int(oy + system["top"]), 0)
        y1 = min(int(oy + system["bottom"]) + 1, height)
        share = (distance[y0:y1, x0:x1] > 12).mean(axis=1)
        rows = [y0 + i for i, s in enumerate(share) if s > 0.6]
        lines = []
        for r in rows:
            if lines and r - lines[-1][-1] <= 1:
                lines[-1].append(r)
            else:
                lines.append([r])
        centres = [sum(group) / len(group) for group in lines]
        groups = []
        for c in centres:
            if groups and abs(c - groups[-1][-1] - sp) <= 1.0:
                groups[-1].append(c)
            else:
                groups.append([c])
        line_groups += [g for g in groups if len(g) >= 2]
    if len(line_groups) != 4 or any(len(g) != 5 for g in line_groups):
        fail(f"expected four groups of five staff lines, found {[len(g) for g in line_groups]}")
    for g in line_groups:
        gaps = np.diff(g)
        if np.any(np.abs(gaps - sp) > 1.0):
            fail(f"staff lines {g} are not spaced {sp:.2f} px")

    # Heads.
    notes = layout["notes"]
    if len(notes) != 72:
        fail(f"expected 72 heads in the dump, found {len(notes)}")
    for n in notes:
        whole = (n["value_flags"] & 1) and not (n["value_flags"] & 256)
        half_w = 0.5 * (1.688 if whole else 1.18) * sp
        x, y = ox + n["head_x"], oy + n["head_y"]
        box = far[int(round(y - 0.45 * sp)):int(round(y + 0.45 * sp)) + 1,
                  int(round(x - half_w)):int(round(x + half_w)) + 1]
        if box.size == 0 or box.mean() < 0.2:
            fail(f"head of event {n['event_id']} at ({x:.1f}, {y:.1f}) shows {box.mean() if box.size else 0:.2f} ink")

    # Space midpoints away from everything drawn on the staff.
    def busy(slot, x):
        for n in notes:
            if n["slot"] == slot and -3.2 * sp <= x - n["head_x"] <= 2.0 * sp:
                return True
            if n["slot"] == slot and abs(x - n["stem_x"]) <= 0.5 * sp:
                return True
        for b in layout["beams"]:
            if b["slot"] == slot and b["x0"] - sp <= x <= b["x1"] + sp:
                return True
        for r in layout["rests"]:
            if r["slot"] == slot and abs(x - r["x"]) <= 1.5 * sp:
                return True
        for link in layout["ties"] + layout["slurs"]:
            a, b = notes[link["first"]], notes[link["second"]]
            if a["slot"] <= slot <= b["slot"]:
                return True
        return False

    tint = {1: [], 2: []}
    checked = 0
    for system in layout["systems"]:
        frames = [system["top"] + system["staff_top"] + i * (4 * sp + system["staff_gap"])
                  for i in range(layout["staff_count"])]
        for box in system["measures"][1:]:
            slot = box["slot"]
            for x in np.arange(box["x0"] + 4, box["x1"] - 4, max(sp / 2, 2)):
                if busy(slot, x):
                    continue
                for top in frames:
                    for k in range(4):
                        y = top + (k + 0.5) * sp
                        px, py = int(round(ox + x)), int(round(oy + y))
                        colour = image[py, px]
                        if slot in tint:
                            tint[slot].append(colour)
                        if slot == 2:
                            continue
                        checked += 1
                        if distance[py, px] > 12:
                            fail(f"space midpoint ({px}, {py}) in bar {slot + 1} is not background")
    if checked < 50:
        fail(f"only {checked} space midpoints were free of notes")
    if not tint[1] or not tint[2]:
        fail("bars 2 and 3 have no free space midpoints")
    bar2 = np.mean(tint[1], axis=0)
    bar3 = np.mean(tint[2], axis=0)
    if np.abs(bar3 - bar2).max() < 2.0:
        fail(f"bar 3 ({bar3}) is not tinted against bar 2 ({bar2})")
    print(f"staff shot: 4 x 5 lines at {sp:.2f} px, 72 heads, {checked} free space midpoints, "
          f"bar 3 tint {bar3 - bar2}")


if __name__ == "__main__":
    main()
