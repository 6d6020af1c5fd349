# A stand-in for RealtimeKit on the bus named by DBUS_SYSTEM_BUS_ADDRESS: it
# publishes RTTimeUSecMax and MaxRealtimePriority, and logs each
# MakeThreadRealtimeWithPID with the caller's RLIMIT_RTTIME at that moment
# (from /proc) to DIR/requests; it refuses while DIR/refuse exists. It
# changes no scheduling.
import os
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

directory = sys.argv[1]
NAME = "org.freedesktop.RealtimeKit1"
RTTIME_USEC_MAX = 200000
MAX_PRIORITY = 20


def rttime_limits(pid):
    with open(f"/proc/{pid}/limits") as limits:
        for line in limits:
            if line.startswith("Max realtime timeout"):
                return line.split()[3:5]
    return ["?", "?"]


class FakeRealtimeKit(dbus.service.Object):
    @dbus.service.method(NAME, in_signature="ttu")
    def MakeThreadRealtimeWithPID(self, pid, tid, priority):
        soft, hard = rttime_limits(int(pid))
        with open(os.path.join(directory, "requests"), "a") as log:
            log.write(f"{int(pid)} {int(tid)} {int(priority)} {soft} {hard}\n")
        refusal = os.path.join(directory, "refuse")
        if os.path.exists(refusal):
            with open(refusal) as text:
                raise dbus.exceptions.DBusException(text.read().strip(), name="org.freedesktop.DBus.Error.AccessDenied")

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        if prop == "RTTimeUSecMax":
            return dbus.Int64(RTTIME_USEC_MAX)
        if prop == "MaxRealtimePriority":
            return dbus.Int32(MAX_PRIORITY)
        raise dbus.exceptions.DBusException(f"no property {prop}", name="org.freedesktop.DBus.Error.InvalidArgs")


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
owned = dbus.service.BusName(NAME, bus)
service = FakeRealtimeKit(bus, "/org/freedesktop/RealtimeKit1")
loop = GLib.MainLoop()
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
open(os.path.join(directory, "ready"), "w").close()
loop.run()
