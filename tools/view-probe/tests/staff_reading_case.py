"""What a player reads on the staff view of "First Light", at 100 % and 200 %.

For each zoom, runs `view-probe shot staff --study --size 1280x800 --zoom Z`
on a desktop of its own (a virtual X server) with a dump of the layout, the painted chord
captions and the chord symbols, then checks:

- every bar whose chord starts on its downbeat has a caption in that bar:
  its rectangle starts at the bar's first time and lies inside the bar's
  box, and the picture shows ink inside it (bars shown on the screen only);
- the first heads of every bar that does not open a system keep the
  padding a plain first head gets from the barline (the measure's left
  room less half a head: 10/8.5 - 0.59 staff spaces), accidentals and
  heads moved aside included;
- every chord has one stem: one head of it carries the stem and flag.

Usage: staff_reading_case.py VIEW_PROBE WORKDIR
"""
import json
import os
import subprocess
import sys

import numpy as np
from PIL import Image

DESKTOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test-support", "private_desktop.py")


def fail(message):
    raise SystemExit(f"staff reading: {message}")


# Advances of the accidental glyphs in staff spaces.
ACCIDENTAL_WIDTH = {-2: 411 / 250, -1: 226 / 250, 0: 168 / 250, 1: 249 / 250, 2: 247 / 250}


def shot(probe, work, zoom):
    png = os.path.join(work, f"reading-{zoom}.png")
    dump = os.path.join(work, f"reading-{zoom}.json")
    for path in (png, dump):
        if os.path.exists(path):
            os.remove(path)
    subprocess.run(["/usr/bin/python3", DESKTOP, "--screen", "1280x800x24", "--keep",
                    os.path.join(work, f"desktop-{zoom}"), "--", probe, "shot", "staff", "--study",
                    "--size", "1280x800", "--zoom", str(zoom), "--out", png, "--dump", dump], check=True)
    return np.asarray(Image.open(png).convert("RGB")).astype(np.int32), json.load(open(dump))


def check(zoom, image, data):
    layout, origin = data["layout"], data["origin"]
    ox, oy = origin["x"], origin["y"]
    sp = layout["staff_space"]
    height, width, _ = image.shape
    colours, counts = np.unique(image.reshape(-1, 3), axis=0, return_counts=True)
    background = colours[np.argmax(counts)]
    far = np.abs(image - background).max(axis=2) > 40

    boxes = {}
    first_of_system = set()
    for system in layout["systems"]:
        for i, box in enumerate(system["measures"]):
            boxes[box["slot"]] = box
            if i == 0:
                first_of_system.add(box["slot"])
    slot_of_measure = {s["measure_index"]: s["index"] for s in layout["slots"]}

    # Captions over the bars whose chord starts with them.
    captions = data["captions"]
    downbeats = [c for c in data["chord_symbols"] if c["offset"] == 0]
    if len(downbeats) < 4:
        fail(f"the demo has only {len(downbeats)} chords on downbeats")
    shown = 0
    for chord in downbeats:
        slot = slot_of_measure.get(chord["score_measure"])
        box = boxes.get(slot)
        if box is None:
            fail(f"chord {chord['label']} names measure {chord['score_measure']}, which has no box")
        start = layout["slot_spacing"][slot]["anchors"][0][1]
        mine = [c for c in captions if c["slot"] == slot and abs(c["x"] - start) < 0.5]
        if len(mine) != 1:
            fail(f"zoom {zoom}: bar {slot + 1} shows {len(mine)} captions at its start for {chord['label']}")
        c = mine[0]
        if c["x"] < box["x0"] or c["x"] + c["width"] > box["x1"] + 0.5:
            fail(f"zoom {zoom}: caption {c['text']} [{c['x']:.1f}, {c['x'] + c['width']:.1f}] leaves bar "
                 f"{slot + 1} [{box['x0']:.1f}, {box['x1']:.1f}]")
        x0, y0 = int(ox + c["x"]), int(oy + c["y"])
        x1, y1 = int(ox + c["x"] + c["width"]) + 1, int(oy + c["y"] + c["height"]) + 1
        if x1 > width or y1 > height or x0 < 0 or y0 < 0:
            continue  # scrolled out of the window
        if far[y0:y1, x0:x1].mean() < 0.02:
            fail(f"zoom {zoom}: caption {c['text']} over bar {slot + 1} shows no ink in the picture")
        shown += 1
    if shown < 2:
        fail(f"zoom {zoom}: only {shown} captions lay inside the window")

    # Padding of the first heads from the barline.
    padding = (10.0 / 8.5 - 0.59) * sp
    notes = layout["notes"]
    checked = 0
    for slot, box in boxes.items():
        heads = [n for n in notes if n["slot"] == slot]
        if not heads or slot in first_of_system:
            continue
        onset = min(n["onset"] for n in heads)
        for n in heads:
            if n["onset"] != onset:
                continue
            left = n["head_x"] - 0.59 * sp
            if n["shows_accidental"]:
                left = (n["head_x"] + n["column_offset"] - 0.59 * sp
                        - (1.85 * n["accidental_column"] + 0.23 + ACCIDENTAL_WIDTH[max(-2, min(2, n["accidental"]))])
                        * sp)
            if left < box["x0"] + padding - 0.05:
                fail(f"zoom {zoom}: bar {slot + 1}'s first head (event {n['event_id']}) starts "
                     f"{left - box['x0']:.2f} px after the barline, less than {padding:.2f}")
            checked += 1
    if checked < 7:
        fail(f"zoom {zoom}: only {checked} first heads checked")

    # One stem per chord.
    chords = {}
    for n in notes:
        if n["value_flags"] & 256:
            chords.setdefault((n["slot"], n["voice"], n["staff"], n["onset"]), []).append(n)
    for key, heads in chords.items():
        owners = [n for n in heads if n["carries_stem"]]
        if len(owners) != 1 or len({round(n["stem_x"], 3) for n in heads}) != 1:
            fail(f"zoom {zoom}: the chord {key} has {len(owners)} stems")
    return f"zoom {zoom}: {shown} captions on downbeats seen, {checked} first heads padded, {len(chords)} stems"


def main():
    probe, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    reports = [check(zoom, *shot(probe, work, zoom)) for zoom in (1, 2)]
    print("staff reading: " + "; ".join(reports))


if __name__ == "__main__":
    main()
