#!/bin/sh
# Runs a page of the gallery (the toolkit page unless named) on a desktop of
# its own (a virtual X server and a session bus), writes its screenshot and
# checks the picture.
# Usage: screenshot_test.sh GALLERY CHECK.py OUT.png [PAGE [WxHxD]]
set -eu
gallery=$1
check=$2
out=$3
page=${4:-toolkit}
screen=${5:-1280x800x24}
rm -f "$out"
/usr/bin/python3 "$(dirname "$0")/../test-support/private_desktop.py" --screen "$screen" --keep "${out%.png}-desktop" \
  -- "$gallery" --page "$page" --screenshot "$out"
/usr/bin/python3 "$check" "$out"
