"""The staff view's layout of "First Light" against the PDF engraving of the
same project: measure numbers, system breaks and, per measure and staff, the
note heads as columns of half staff spaces below the staff's top line.

usage: staff_pdf_case.py VIEW_PROBE
"""
import json
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

PAGE_HEIGHT = 841.89  # A4 points; PDF user space has y upward
PDF_SPACE = 6.0       # the PDF engraver's staff space in points
STAFF_LINE_WIDTH = 0.52


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw)


def probe(view_probe, width, pdf=None):
    args = [view_probe, "staff-layout", "--study", "--width", str(width), "--height", "720"]
    if pdf:
        args += ["--pdf", pdf]
    return json.loads(run(args, text=True).stdout)


def check_bad_arguments(view_probe):
    for args in (["staff-layout", "--width", "1280", "--height", "720"],
                 ["staff-layout", "--study", "--width", "wide", "--height", "720"],
                 ["staff-layout", "--study", "--width", "nan", "--height", "720"],
                 ["staff-layout", "--study", "--height", "720"],
                 ["staff-layout", "--study", "a.lvpack", "--width", "1", "--height", "1"],
                 ["staff-layout", "--study", "--width", "1280", "--height", "720", "--tempo"],
                 ["layout"]):
        code = subprocess.run([view_probe] + args, capture_output=True).returncode
        assert code == 2, f"{args}: exit {code}, expected 2"


def measure_numbers(pdf, workdir):
    """(number, x, y) of each measure number, top-down coordinates."""
    html = os.path.join(workdir, "words.html")
    run(["pdftotext", "-bbox", pdf, html])
    words = re.findall(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>',
                       open(html, encoding="utf-8").read())
    words = [(float(a), float(b), float(c), float(d), t) for a, b, c, d, t in words]
    numbers = []
    for i, (x0, y0, x1, y1, t) in enumerate(words):
        if not t.isdigit() or y0 > 800:  # the page number sits at the foot
            continue
        nxt = words[i + 1][4] if i + 1 < len(words) else ""
        if nxt == "BPM":
            continue
        numbers.append((t, x0, y1))
    return numbers


def content_ops(pdf, workdir):
    """The page content operations of an uncompressed copy, in order."""
    qdf = os.path.join(workdir, "page.qdf.pdf")
    subprocess.run(["qpdf", "--qdf", "--object-streams=disable", pdf, qdf], check=False, capture_output=True)
    data = open(qdf, "rb").read().decode("latin-1")
    ops = []
    for stream in re.findall(r"stream\r?\n(.*?)endstream", data, re.S):
        if " re" not in stream and " m" not in stream:
            continue
        stack = []
        for token in re.findall(r"\([^)]*\)|<[^>]*>|/[^\s/\[\]()<>]+|\[|\]|[^\s\[\]()<>/]+", stream):
            try:
                stack.append(float(token))
            except ValueError:
                ops.append((token, stack))
                stack = []
    return ops


def shapes(ops):
    """Filled paths as (x0, y0, x1, y1) boxes and stroked lines as (width, x0, y0, x1, y1), top-down."""
    fills, lines = [], []
    path = []
    width = 1.0
    for op, args in ops:
        if op == "w" and args:
            width = args[-1]
        elif op in ("m", "l"):
            path.append(args[-2:])
        elif op == "c":
            path.extend([args[0:2], args[2:4], args[4:6]])
        elif op == "f":
            pts = np.array(path)
            fills.append((pts[:, 0].min(), PAGE_HEIGHT - pts[:, 1].max(), pts[:, 0].max(), PAGE_HEIGHT - pts[:, 1].min()))
            path = []
        elif op == "S":
            if len(path) == 2:
                (ax, ay), (bx, by) = path
                lines.append((width, ax, PAGE_HEIGHT - ay, bx, PAGE_HEIGHT - by))
            path = []
        elif op == "n":
            path = []
    return fills, lines


def is_head(box):
    w, h = box[2] - box[0], box[3] - box[1]
    black = abs(w - 1.18 * PDF_SPACE) < 0.6
    whole = abs(w - 1.688 * PDF_SPACE) < 0.8
    return (black or whole) and 0.75 * PDF_SPACE < h < 1.25 * PDF_SPACE


def columns(points, gap):
    """Points (x, half spaces) grouped into x-columns left to right."""
    out = []
    for x, pos in sorted(points):
        if out and x - out[-1][0] <= gap:
            out[-1][1].append(pos)
        else:
            out.append([x, [pos]])
    return [sorted(p) for _, p in out]


def main():
    view_probe = sys.argv[1]
    check_bad_arguments(view_probe)
    with tempfile.TemporaryDirectory() as workdir:
        pdf = os.path.join(workdir, "first-light.pdf")
        view = probe(view_probe, 1280, pdf)
        narrow = probe(view_probe, 480)

        slot_numbers = [s["number"] for s in view["slots"]]
        assert slot_numbers == [str(i) for i in range(1, 9)], slot_numbers

        numbers = measure_numbers(pdf, workdir)
        numbers.sort(key=lambda n: (round(n[2]), n[1]))
        assert [n[0] for n in numbers] == slot_numbers, numbers

        # Systems: rows of measure numbers in the PDF, systems in the view.
        rows = []
        for t, x, y in numbers:
            if rows and abs(rows[-1][0] - y) < 1.0:
                rows[-1][1].append((t, x))
            else:
                rows.append([y, [(t, x)]])
        pdf_systems = [[t for t, _ in r[1]] for r in rows]
        view_systems = [[view["slots"][m["slot"]]["number"] for m in s["measures"]] for s in view["systems"]]
        assert [len(s) for s in pdf_systems] == [4, 4], pdf_systems
        assert view_systems == pdf_systems, (view_systems, pdf_systems)
        narrow_starts = {narrow["slots"][s["measures"][0]["slot"]]["number"] for s in narrow["systems"]}
        assert {s[0] for s in pdf_systems} <= narrow_starts, (pdf_systems, narrow_starts)

        # Heads per measure and staff, against the layout's onset columns.
        fills, lines = shapes(content_ops(pdf, workdir))
        staff_lines = sorted({round(y, 2) for w, x0, y, x1, y1 in lines
                              if abs(w - STAFF_LINE_WIDTH) < 1e-3 and abs(y - y1) < 1e-3 and x1 - x0 > 400})
        assert len(staff_lines) == 4 * 5, staff_lines
        staff_tops = staff_lines[0::5]  # upper and lower staff of each system, top-down
        heads = [((b[0] + b[2]) / 2, (b[1] + b[3]) / 2) for b in fills if is_head(b)]
        assert heads, "no heads found in the PDF"
        starts = {t: (x - 3.0, y) for t, x, y in numbers}
        pdf_measure = {}
        for hx, hy in heads:
            s = int(np.argmin([abs(hy - (top + 2 * PDF_SPACE)) for top in staff_tops]))
            system, staff = divmod(s, 2)
            row = rows[system][1]
            xs = [x - 3.0 for _, x in row]
            m = int(np.searchsorted(xs, hx, side="right")) - 1
            key = (row[m][0], staff)
            pdf_measure.setdefault(key, []).append((hx, round((hy - staff_tops[s]) / (PDF_SPACE / 2))))

        sp = view["staff_space"]
        view_measure = {}
        for n in view["notes"]:
            system = view["systems"][n["system"]]
            top = system["top"] + system["staff_top"] + (n["staff"] - 1) * (4 * sp + system["staff_gap"])
            key = (view["slots"][n["slot"]]["number"], n["staff"] - 1)
            view_measure.setdefault(key, {}).setdefault(n["onset"], []).append(round((n["head_y"] - top) / (sp / 2)))
        assert set(view_measure) == set(pdf_measure), (sorted(view_measure), sorted(pdf_measure))
        for key in sorted(view_measure):
            ours = [sorted(view_measure[key][onset]) for onset in sorted(view_measure[key])]
            theirs = columns(pdf_measure[key], 0.9 * PDF_SPACE)
            assert ours == theirs, (key, ours, theirs)
        assert starts  # every measure number found above
    print("staff layout matches the PDF engraving")


if __name__ == "__main__":
    main()
