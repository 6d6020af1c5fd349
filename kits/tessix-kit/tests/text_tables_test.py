#!/usr/bin/python3
"""The text table generator refuses bad rows and writes nothing for them.

Usage: text_tables_test.py PATH/TO/text_tables.py
"""
import os
import subprocess
import sys
import tempfile

HEADER = "key\ten\tzh-CN\tzh-Hant\tja\tko\tde\tfr\tes\tpt\tru"


def row(key, english, other=None):
    return "\t".join([key, english] + [other if other is not None else english] * 9)


CASES = [
    # (name, rows, expected exit status, text the refusal must contain)
    ("a good table", [row("a.b", "{count} x", "{count} y")], 0, ""),
    ("an empty cell", [row("a.b", "x").replace("\tx\tx\t", "\tx\t\t", 1)], 1, "empty"),
    ("a cell of spaces", [row("a.b", "x", "  ")], 1, "empty"),
    ("a duplicate key", [row("a.b", "x"), row("a.c", "y"), row("a.b", "z")], 1, "duplicate key \"a.b\""),
    ("a lost placeholder", [row("a.b", "{count} x", "x")], 1, "placeholders"),
    ("a renamed placeholder", [row("a.b", "{count} x", "{cuont} x")], 1, "placeholders"),
    ("an extra placeholder", [row("a.b", "x", "{product} x")], 1, "placeholders"),
    ("a doubled placeholder", [row("a.b", "{n}", "{n} {n}")], 1, "placeholders"),
    ("literal braces are no placeholders", [row("a.b", "{{n}} {}", "x {1a}")], 0, ""),
    ("a missing cell", [row("a.b", "x").rsplit("\t", 1)[0]], 1, "cells"),
    ("a key of another form", [row("A.B", "x")], 1, "key"),
]


def main():
    script = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "table.tsv")
        output = os.path.join(tmp, "out.cpp")
        for name, rows, status, message in CASES:
            with open(source, "w", encoding="utf-8") as f:
                f.write(HEADER + "\n" + "\n".join(rows) + "\n")
            if os.path.exists(output):
                os.remove(output)
            run = subprocess.run(["/usr/bin/python3", script, "catalog", "--name", "t", "--namespace", "n",
                                  "--header", "h.hpp", source, output], capture_output=True, text=True)
            ok = run.returncode == status and message in run.stderr and os.path.exists(output) == (status == 0)
            if not ok:
                failures += 1
                print(f"FAIL {name}: status {run.returncode}, stderr {run.stderr!r}")
            else:
                print(f"ok   {name}")
        # The records form refuses the same way and names the line.
        with open(source, "w", encoding="utf-8") as f:
            f.write("entry" + HEADER[3:] + "\n" + row("close", "Close") + "\n" + row("close", "Again") + "\n")
        run = subprocess.run(["/usr/bin/python3", script, "records", "--namespace", "n", source,
                              os.path.join(tmp, "r.hpp"), os.path.join(tmp, "r.cpp")], capture_output=True, text=True)
        if run.returncode != 1 or "table.tsv:3:" not in run.stderr or os.path.exists(os.path.join(tmp, "r.hpp")):
            failures += 1
            print(f"FAIL records duplicate: status {run.returncode}, stderr {run.stderr!r}")
        else:
            print("ok   records duplicate")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
