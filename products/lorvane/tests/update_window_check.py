#!/usr/bin/python3
"""The update service in the real window on a desktop of the check's own: the
program put into an AppDir beside a fake AppImage (ELF, "AI" 2, mode
0750) and started from there with test endpoints on a loopback HTTPS server
(the update kit's test server, its own instance) that offers release 0.2.0,
signed by a key made here. Help, "Software Update", then "Check for
updates", "Download update" and "Install update" are clicked where the
headless harness (real fonts, 1440 x 900) places them; afterwards the fake
AppImage holds the signed release with its old mode, and a screenshot shows
the success callout in the harness's fill.

Usage: update_window_check.py LORVANE SHELL_TESTS HTTPS_FIXTURE KEEP_DIR
With LORVANE_UPDATE_SHOT set, the last screenshot is copied there."""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

from window_session import WindowSession, harness_words

LORVANE, SHELL_TESTS, HTTPS_FIXTURE, KEEP = sys.argv[1:5]

PRODUCT = "lorvane"
VERSION = "0.2.0"
FILE_NAME = f"lorvane-{VERSION}-linux-x64.AppImage"
RELEASE_BYTES = 150_000  # the size the harness road's release has


def wait_until(condition, timeout):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.25)
    return True


def harness_road(scratch):
    """The clicked widgets and the success callout: name to rectangle and
    fill (None for a widget without a fill of its own)."""
    widgets = {}
    for name, *values in harness_words(SHELL_TESTS, "TitleBar.RealFontsUpdateRoadForTheWindowCheck",
                                       "LORVANE_UPDATE_ROAD_OUT", scratch):
        rect = tuple(float(v) for v in values[:4])
        fill = tuple(int(v) for v in values[4:7]) if values[4] != "-" else None
        widgets[name] = (rect, fill)
    return widgets


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=60)


def signed_release(keys, release):
    """The publisher's public key (hex) and the signature over the release
    record (hex), by a fresh Ed25519 key."""
    os.mkdir(keys)
    openssl("genpkey", "-algorithm", "ed25519", "-out", "key.pem", cwd=keys)
    openssl("pkey", "-in", "key.pem", "-pubout", "-outform", "DER", "-out", "public.der", cwd=keys)
    with open(os.path.join(keys, "public.der"), "rb") as f:
        public = f.read()[-32:].hex()
    record = "".join(f"{line}\n" for line in (
        "lorvane-release-v1", PRODUCT, release["version"], release["fileName"], release["size"], release["sha256"],
        release["platform"], release["arch"], release["kind"]))
    with open(os.path.join(keys, "record.txt"), "w", encoding="ascii") as f:
        f.write(record)
    openssl("pkeyutl", "-sign", "-rawin", "-inkey", "key.pem", "-in", "record.txt", "-out", "record.sig", cwd=keys)
    with open(os.path.join(keys, "record.sig"), "rb") as f:
        return public, f.read().hex()


def route(server, path, status, body_file, kind):
    name = path.replace("/", "_")
    with open(os.path.join(server, "routes", name + ".json"), "w", encoding="ascii") as f:
        json.dump({"status": status, "body_file": body_file, "type": kind}, f)


def requested(server, path):
    try:
        with open(os.path.join(server, "requests.log"), encoding="ascii") as f:
            return any(line.split("?", 1)[0].strip() == path for line in f)
    except FileNotFoundError:
        return False


def fake_appimage(payload):
    return b"\x7fELF\x02\x01\x01\x00" + b"AI\x02" + payload


def read(path):
    with open(path, "rb") as f:
        return f.read()


with tempfile.TemporaryDirectory() as scratch, WindowSession(KEEP) as session:
    widgets = harness_road(scratch)
    fail = session.fail

    server = os.path.join(scratch, "server")
    if subprocess.run(["/usr/bin/python3", HTTPS_FIXTURE, "start", server], check=False, timeout=120).returncode != 0:
        fail("the loopback HTTPS server starts")
    try:
        with open(os.path.join(server, "port"), encoding="ascii") as f:
            base = "https://127.0.0.1:" + f.read().strip()

        # The release: a fake AppImage of the harness's size; its record
        # signed; the feed's answer and the installer served.
        rng = random.Random(57)
        new_bytes = fake_appimage(bytes(rng.getrandbits(8) for _ in range(RELEASE_BYTES - 11)))
        release_file = os.path.join(scratch, "release.AppImage")
        with open(release_file, "wb") as f:
            f.write(new_bytes)
        sha = subprocess.run(["sha256sum", release_file], capture_output=True, text=True, check=True).stdout.split()[0]
        download_path = f"/downloads/{PRODUCT}/{FILE_NAME}"
        release = {"version": VERSION, "fileName": FILE_NAME, "size": len(new_bytes), "sha256": sha,
                   "url": base + download_path, "platform": "linux-x64", "arch": "x86_64", "kind": "appimage"}
        public_key, release["signature"] = signed_release(os.path.join(scratch, "keys"), release)
        feed_path = f"/api/products/{PRODUCT}/updates/latest"
        reply_file = os.path.join(scratch, "reply.json")
        with open(reply_file, "w", encoding="ascii") as f:
            json.dump({"product": PRODUCT, "currentVersion": "0.1.0", "latestVersion": VERSION, "channel": "stable",
                       "updateAvailable": True, "download": release}, f)
        route(server, feed_path, 200, reply_file, "application/json")
        route(server, download_path, 200, release_file, "application/octet-stream")

        # The AppDir with the program in usr/bin and the installed AppImage.
        # The AppDir is in the output folder beside the program, which is
        # linked into it rather than copied into TMPDIR: a sanitizer build
        # of it is hundreds of megabytes.
        appdir = os.path.join(KEEP, "squashfs-root")
        program = os.path.join(appdir, "usr", "bin", "lorvane")
        os.makedirs(os.path.dirname(program))
        try:
            os.link(LORVANE, program)
        except OSError:
            shutil.copyfile(LORVANE, program)
            os.chmod(program, 0o755)
        installed = os.path.join(scratch, "apps", "Lorvane.AppImage")
        os.makedirs(os.path.dirname(installed))
        with open(installed, "wb") as f:
            f.write(fake_appimage(b"old release"))
        os.chmod(installed, 0o750)

        # No automatic check: the road goes through the Help menu.
        config = os.path.join(scratch, "config")
        prefs = os.path.join(config, "quillfen-software", PRODUCT, "updates.json")
        os.makedirs(os.path.dirname(prefs))
        with open(prefs, "w", encoding="ascii") as f:
            f.write('{"automatic":false,"last_check":0,"pending":null}')
        cache = os.path.join(scratch, "cache")
        cached = os.path.join(cache, "quillfen-software", PRODUCT, "updates", FILE_NAME)

        proc = session.start([program], XDG_CONFIG_HOME=config, XDG_CACHE_HOME=cache, APPDIR=appdir, APPIMAGE=installed,
                             LORVANE_TEST_UPDATE_FEED=base, LORVANE_TEST_UPDATE_DOWNLOAD=base,
                             LORVANE_TEST_UPDATE_KEY=public_key, LORVANE_TEST_UPDATE_CA=os.path.join(server, "ca.pem"),
                             no_proxy="*", NO_PROXY="*", https_proxy="", HTTPS_PROXY="", all_proxy="", ALL_PROXY="")
        _, (left, top, width, height) = session.main_window(proc)

        def centre(name):
            (x0, y0, x1, y1), _ = widgets[name]
            return (left + int((x0 + x1) / 2), top + int((y0 + y1) / 2))

        def fill_shows(name, timeout):
            """Whether a point of the widget's left margin shows its own fill
            within `timeout` seconds; the colours seen last."""
            (x0, _, _, _), fill = widgets[name]
            probe = (left + int(x0) + 4, centre(name)[1])
            seen = []

            def shows():
                seen[:] = [session.pixel(*probe)]
                return seen[0] == fill

            return wait_until(shows, timeout), probe, seen

        def click(name):
            """Clicks the widget's centre; a widget with a fill of its own is
            clicked once a point of its left margin shows that fill."""
            fill = widgets[name][1]
            at = centre(name)
            if fill is not None:
                shown, probe, seen = fill_shows(name, 30.0)
                if not shown:
                    fail(f"{name}: the button shows in {fill} at {probe} before the click, not {seen}")
            session.click(*at)
            # Off the dialog's buttons again, as the harness road does.
            session.move(left + 1, top + height - 1)
            return at

        # A dialog whose size changed is centred again a frame later: the
        # buttons are clicked once they show where the harness drew them.
        # The menu's row is clicked once the open menu shows over it.
        row = centre("software-update")
        before = session.pixel(*row)
        click("help")
        if not wait_until(lambda: session.pixel(*row) != before, 30.0):
            fail(f"a click at Help {centre('help')} opens the menu over {row}")
        time.sleep(0.5)
        click("software-update")
        if not fill_shows("check", 30.0)[0]:
            fail(f"a click at Software Update {row} opens the dialog with its Check button")
        at = click("check")
        if not wait_until(lambda: requested(server, feed_path), 30.0):
            fail(f"a click at Check for updates {at} asks the feed")
        at = click("download")
        if not wait_until(lambda: os.path.exists(cached), 60.0):
            fail(f"a click at Download update {at} saves the verified installer"
                 f" (download asked: {requested(server, download_path)})")
        at = click("install")
        if not wait_until(lambda: read(installed) == new_bytes, 60.0):
            fail(f"a click at Install update {at} puts the signed release in place of the AppImage")
        mode = os.stat(installed).st_mode & 0o777
        if mode != 0o750:
            fail(f"the replaced AppImage keeps mode 0750, not {mode:04o}")
        with open(prefs, encoding="ascii") as f:
            if json.load(f).get("pending") != VERSION:
                fail("the installed release is marked pending until it runs")

        # The success callout, at two points of its margin (clear of its
        # icon and text), in the harness's fill.
        (x0, y0, x1, y1), callout_fill = widgets["callout"]
        probes = [(left + int(x0) + 6, top + int((y0 + y1) / 2)), (left + int((x0 + x1) / 2), top + int(y1) - 4)]
        seen = []

        def callout_shows():
            image = session.screenshot()
            seen[:] = [image.getpixel(p) for p in probes]
            return all(s == callout_fill for s in seen)

        shown = wait_until(callout_shows, 30.0)
        if os.environ.get("LORVANE_UPDATE_SHOT"):
            shutil.copyfile(session.shots["screen"], os.environ["LORVANE_UPDATE_SHOT"])
        if not shown:
            fail(f"the success callout shows in {callout_fill} at {probes}, not {seen}")
    finally:
        subprocess.run(["/usr/bin/python3", HTTPS_FIXTURE, "stop", server], check=False, timeout=60)
sys.exit(0)
