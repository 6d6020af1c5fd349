#!/bin/sh
# Runs the gallery's toolkit page under a virtual X server, writes its
# screenshot and checks the picture.
set -eu
gallery=$1
check=$2
out=$3
rm -f "$out"
xvfb-run -a -s "-screen 0 1280x800x24" "$gallery" --page toolkit --screenshot "$out"
/usr/bin/python3 "$check" "$out"
