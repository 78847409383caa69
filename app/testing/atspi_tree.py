#!/usr/bin/env python3
"""Reads and operates an application's accessible tree over AT-SPI, as a screen reader does.

  atspi_tree.py dump  --pid PID            the tree of every window, one JSON object a line
  atspi_tree.py press --pid PID --name N   runs the press (or toggle) action of an enabled
                      [--role R]           node named N (and of role R), as a screen reader
                                           would

A line of `dump`: {"depth", "role", "name", "description", "states", "actions"}; windows
are at depth 0. The accessibility bus is asked for on the session bus (org.a11y.Bus), so
the answer comes from the bus that the application registered on, not from the X server's
AT_SPI_BUS property, which another run on the same display may have set.
"""
import argparse
import json
import os
import subprocess
import sys
import time


def a11y_bus_address():
    out = subprocess.run(
        ["dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
         "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
        capture_output=True, text=True, timeout=20)
    if out.returncode != 0:
        sys.exit("atspi_tree: no accessibility bus on the session bus: " + out.stderr.strip())
    return out.stdout.strip()


os.environ["AT_SPI_BUS_ADDRESS"] = a11y_bus_address()

import gi  # noqa: E402  (after the bus address is set)

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def find_app(pid, timeout):
    deadline = time.time() + timeout
    while True:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                if app is not None and app.get_process_id() == pid and app.get_child_count() > 0:
                    return app
            except gi.repository.GLib.Error:
                continue
        if time.time() > deadline:
            sys.exit("atspi_tree: no accessible application with pid %d" % pid)
        time.sleep(0.3)


def states(node):
    state_set = node.get_state_set()
    return sorted(Atspi.StateType(s).value_nick for s in state_set.get_states())


def actions(node):
    action = node.get_action_iface()
    if action is None:
        return []
    return [action.get_action_name(i) for i in range(action.get_n_actions())]


def walk(node, depth, out, limit=4000):
    if node is None or len(out) >= limit:
        return
    try:
        entry = {
            "depth": depth,
            "role": node.get_role_name(),
            "name": node.get_name() or "",
            "description": node.get_description() or "",
            "states": states(node),
            "actions": actions(node),
        }
    except gi.repository.GLib.Error:
        return  # gone while being read
    out.append((entry, node))
    for i in range(node.get_child_count()):
        walk(node.get_child_at_index(i), depth + 1, out, limit)


def tree(app):
    out = []
    for i in range(app.get_child_count()):
        walk(app.get_child_at_index(i), 0, out)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["dump", "press"])
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--name")
    parser.add_argument("--role")
    parser.add_argument("--timeout", type=float, default=30)
    args = parser.parse_args()
    app = find_app(args.pid, args.timeout)
    if args.command == "dump":
        for entry, _ in tree(app):
            print(json.dumps(entry, ensure_ascii=False))
        return
    deadline = time.time() + args.timeout
    while True:
        # A visible match first; one scrolled out of view is focused first, as a screen
        # reader user reaching it with Tab would.
        matches = [(e, n) for e, n in tree(app)
                   if e["name"] == args.name and "enabled" in e["states"]
                   and (not args.role or e["role"] == args.role)]
        matches.sort(key=lambda m: "visible" not in m[0]["states"])
        for entry, node in matches:
            names = [a.lower() for a in entry["actions"]]
            wanted = [a for a in ("press", "toggle") if a in names]
            if not wanted:
                continue
            if "visible" not in entry["states"] and "setfocus" in names:
                node.get_action_iface().do_action(names.index("setfocus"))
                time.sleep(0.3)
            node.get_action_iface().do_action(names.index(wanted[0]))
            print(json.dumps(entry, ensure_ascii=False))
            return
        if time.time() > deadline:
            sys.exit("atspi_tree: nothing named %r to press" % args.name)
        time.sleep(0.3)


if __name__ == "__main__":
    main()
