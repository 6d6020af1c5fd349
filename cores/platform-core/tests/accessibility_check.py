#!/usr/bin/python3
"""Reads an application's widgets the way a screen reader does, through
pyatspi on the accessibility bus, and prints one line per widget:
role|name|enabled or disabled|x,y,width,height|actions."""
import sys
import time

import pyatspi


def find_application(name, seconds):
    deadline = time.monotonic() + seconds
    while True:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == name:
                return app
        if time.monotonic() > deadline:
            return None
        time.sleep(0.1)


def main():
    app = find_application(sys.argv[1], 10)
    if app is None:
        print("no application")
        return 1
    print(f"{app.getRoleName()}|{app.name}|{app.childCount}")
    for widget in app:
        states = widget.getState()
        enabled = "enabled" if states.contains(pyatspi.STATE_ENABLED) else "disabled"
        box = widget.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        actions = ""
        if "Action" in widget.get_interfaces():
            action = widget.queryAction()
            actions = ",".join(action.getName(i) for i in range(action.nActions))
        print(f"{widget.getRoleName()}|{widget.name}|{enabled}|{box.x},{box.y},{box.width},{box.height}|{actions}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
