#!/usr/bin/python3
"""Reads an application's widgets the way a screen reader does, through
pyatspi on the accessibility bus.

  accessibility_check.py APP            one line per widget:
                                        role|name|enabled or disabled|x,y,width,height|actions
  accessibility_check.py APP --click NAME [ROLE]
                                        the "click" action of the widget NAME (of the role
                                        ROLE, such as "push button"); prints its answer
  accessibility_check.py APP --states NAME [ROLE]
                                        the states of the widget NAME among enabled, checked
                                        and focused, comma-separated ("none" for none of them)
  accessibility_check.py APP --events SECONDS
                                        prints "listening", then one line per focus or state
                                        event of APP for SECONDS: type|name|detail1"""
import sys
import time

import pyatspi
from gi.repository import GLib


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


def list_widgets(app):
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


def click(app, name, role=None, seconds=10):
    """The window republishes its widgets every frame: one that goes while
    the walk asks about it is passed over, and the walk is tried again for a
    while before the widget counts as missing. The click itself is asked
    once."""
    deadline = time.monotonic() + seconds
    trouble = ""
    while True:
        for i in range(app.childCount):
            try:
                widget = app.getChildAtIndex(i)
                found = widget is not None and widget.name == name and (role is None or widget.getRoleName() == role)
                action = widget.queryAction() if found else None
            except Exception as e:  # a widget gone before it was asked about
                trouble = f" ({e})"
                continue
            if action is not None:
                try:
                    print("clicked" if action.doAction(0) else "refused")
                except Exception as e:
                    print(f"click failed: {e}")
                    return 1
                return 0
        if time.monotonic() > deadline:
            print("no widget " + name + trouble)
            return 1
        time.sleep(0.2)


def states(app, name, role=None):
    for widget in app:
        if widget.name == name and (role is None or widget.getRoleName() == role):
            held = widget.getState()
            named = (("enabled", pyatspi.STATE_ENABLED), ("checked", pyatspi.STATE_CHECKED),
                     ("focused", pyatspi.STATE_FOCUSED))
            print(",".join(n for n, state in named if held.contains(state)) or "none")
            return 0
    print("no widget " + name)
    return 1


def listen(app_name, seconds):
    def on_event(event):
        try:
            if event.host_application is None or event.host_application.name != app_name:
                return
            print(f"{event.type}|{event.source.name}|{event.detail1}", flush=True)
        except Exception as e:  # a widget gone before it was asked about
            print(f"unreadable|{e}", flush=True)

    pyatspi.Registry.registerEventListener(on_event, "object:state-changed", "focus:")
    print("listening", flush=True)
    GLib.timeout_add(int(seconds * 1000), lambda: pyatspi.Registry.stop())
    pyatspi.Registry.start()


def main():
    app = find_application(sys.argv[1], 10)
    if app is None:
        print("no application", flush=True)
        return 1
    if len(sys.argv) > 3 and sys.argv[2] == "--click":
        return click(app, sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None)
    if len(sys.argv) > 3 and sys.argv[2] == "--states":
        return states(app, sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None)
    if len(sys.argv) > 3 and sys.argv[2] == "--events":
        listen(sys.argv[1], float(sys.argv[3]))
        return 0
    list_widgets(app)
    return 0


if __name__ == "__main__":
    sys.exit(main())
