#!/usr/bin/python3
"""Stand-ins for the session bus's desktop services, for the platform tests.

Owns org.freedesktop.FileManager1 when --file-manager is given. Every call
is appended to the --log file as one JSON line; the --ready file is written
once the names are owned. Runs until killed.
"""
import argparse
import json

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def log_call(path, record):
    with open(path, "a", encoding="utf-8") as out:
        out.write(json.dumps(record) + "\n")


class FileManager(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, "/org/freedesktop/FileManager1")
        self.log = log

    @dbus.service.method("org.freedesktop.FileManager1", in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        log_call(self.log, {"method": "ShowItems", "uris": [str(u) for u in uris], "startup_id": str(startup_id)})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--file-manager", action="store_true")
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keep = []
    if args.file_manager:
        keep.append(dbus.service.BusName("org.freedesktop.FileManager1", bus))
        keep.append(FileManager(bus, args.log))
    with open(args.ready, "w", encoding="utf-8") as out:
        out.write("ready\n")
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
