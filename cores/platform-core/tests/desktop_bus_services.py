#!/usr/bin/python3
"""Stand-ins for the session bus's desktop services, for the platform tests.

Owns org.freedesktop.FileManager1 when --file-manager is given. Every call
is appended to the --log file as one JSON line; the --ready file is written
once the names are owned. Runs until killed.
"""
import argparse
import json
import urllib.parse

import dbus
import dbus.lowlevel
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


class Portal(dbus.service.Object):
    """FileChooser: answers each request by --portal: "ok" (a file:// URI
    of "/tmp/a b/\u00fc.wav", for SaveFile that of --save-path when given),
    "cancel" (response 1), "other" (an https URI) or "error" (a D-Bus
    error)."""

    def __init__(self, bus, log, mode, color_scheme=None, save_path=None):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.bus = bus
        self.log = log
        self.mode = mode
        self.color_scheme = color_scheme
        self.save_path = save_path

    def answer(self, method, sender, parent, title, options):
        log_call(self.log, {
            "method": method, "parent": str(parent), "title": str(title),
            "handle_token": str(options.get("handle_token", "")), "modal": bool(options.get("modal", False)),
            "filters": [[str(n), [[int(k), str(p)] for k, p in pats]] for n, pats in options.get("filters", [])],
            "current_name": str(options["current_name"]) if "current_name" in options else None,
        })
        if self.mode is None:
            raise dbus.exceptions.DBusException("no file chooser", name="org.freedesktop.DBus.Error.UnknownMethod")
        if self.mode == "error":
            raise dbus.exceptions.DBusException("the portal broke", name="org.freedesktop.DBus.Error.Failed")
        name = sender[1:].replace(".", "_")
        handle = f"/org/freedesktop/portal/desktop/request/{name}/{options['handle_token']}"
        response = 1 if self.mode == "cancel" else 0
        uri = "https://example.org/x.wav" if self.mode == "other" else "file:///tmp/a%20b/%C3%BC.wav"
        if self.mode == "ok" and method == "SaveFile" and self.save_path:
            uri = "file://" + urllib.parse.quote(self.save_path)
        results = dbus.Dictionary({"uris": dbus.Array([uri], signature="s")}, signature="sv")

        def send():
            message = dbus.lowlevel.SignalMessage(handle, "org.freedesktop.portal.Request", "Response")
            message.append(dbus.UInt32(response), results, signature="ua{sv}")
            message.set_destination(sender)
            self.bus.send_message(message)
            return False
        GLib.timeout_add(50, send)
        return dbus.ObjectPath(handle)

    @dbus.service.method("org.freedesktop.portal.FileChooser", in_signature="ssa{sv}", out_signature="o",
                         sender_keyword="sender")
    def OpenFile(self, parent, title, options, sender=None):
        return self.answer("OpenFile", sender, parent, title, options)

    @dbus.service.method("org.freedesktop.portal.FileChooser", in_signature="ssa{sv}", out_signature="o",
                         sender_keyword="sender")
    def SaveFile(self, parent, title, options, sender=None):
        return self.answer("SaveFile", sender, parent, title, options)

    # Settings: only "org.freedesktop.appearance" "color-scheme", given by
    # --color-scheme; `Read` wraps the value in a second variant as the
    # portal does.
    @dbus.service.method("org.freedesktop.portal.Settings", in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        log_call(self.log, {"method": "Read", "namespace": str(namespace), "key": str(key)})
        if self.color_scheme is None or namespace != "org.freedesktop.appearance" or key != "color-scheme":
            raise dbus.exceptions.DBusException("no such setting", name="org.freedesktop.portal.Error.NotFound")
        return dbus.UInt32(self.color_scheme, variant_level=2)

    @dbus.service.signal("org.freedesktop.portal.Settings", signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass

    # For the tests: a new color-scheme, announced as the portal does.
    @dbus.service.method("org.lorvane.TestPortal", in_signature="u", out_signature="")
    def SetColorScheme(self, value):
        self.color_scheme = int(value)
        self.SettingChanged("org.freedesktop.appearance", "color-scheme", dbus.UInt32(value, variant_level=1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--file-manager", action="store_true")
    parser.add_argument("--portal", choices=["ok", "cancel", "other", "error"])
    parser.add_argument("--color-scheme", type=int)
    parser.add_argument("--save-path")
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keep = []
    if args.file_manager:
        keep.append(dbus.service.BusName("org.freedesktop.FileManager1", bus))
        keep.append(FileManager(bus, args.log))
    if args.portal or args.color_scheme is not None:
        keep.append(dbus.service.BusName("org.freedesktop.portal.Desktop", bus))
        keep.append(Portal(bus, args.log, args.portal, args.color_scheme, args.save_path))
    with open(args.ready, "w", encoding="utf-8") as out:
        out.write("ready\n")
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
