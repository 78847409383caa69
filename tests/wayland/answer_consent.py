#!/usr/bin/python3
# Answers the desktop portal's consent dialog as a user would, through the session's
# accessible tree (AT-SPI): "Share" first ticks "Allow remote interaction" (GNOME keeps
# Share insensitive until it is ticked), then presses Share; "Cancel" presses Cancel.
# Usage: answer_consent.py Share|Cancel [seconds]. Exits 0 once pressed, 1 when the
# dialog did not appear in time. Prints the texts of the dialog it answered.
import sys
import time
import warnings

import gi

warnings.simplefilter("ignore", DeprecationWarning)
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

WANT = sys.argv[1] if len(sys.argv) > 1 else "Share"
LIMIT = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
ALLOW = "Allow remote interaction"


def walk(node, depth=0):
    if node is None or depth > 30:
        return
    yield node
    for i in range(node.get_child_count()):
        yield from walk(node.get_child_at_index(i), depth + 1)


def has(node, state):
    return node.get_state_set().contains(state)


def press(node, name):
    action = node.get_action_iface()
    for i in range(action.get_n_actions() if action else 0):
        if action.get_action_name(i) == name:
            return action.do_action(i)
    return False


def dialog():
    """The consent dialog's frame, its texts, its buttons and its check box, if shown."""
    desktop = Atspi.get_desktop(0)
    for app_index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(app_index)
        if app is None:
            continue
        for frame in walk(app):
            try:
                if frame.get_role_name() != "frame":
                    continue
                texts, buttons, check = [], {}, None
                for node in walk(frame):
                    role, name = node.get_role_name(), node.get_name() or ""
                    if role == "label" and name:
                        texts.append(name)
                    elif role == "push button":
                        buttons[name.split()[-1] if name else ""] = node
                    elif role == "check box" and name == ALLOW:
                        check = node
                if WANT in buttons:
                    return frame.get_name(), texts, buttons, check
            except Exception:  # a node that went away while walking
                continue
    return None


Atspi.init()
deadline = time.monotonic() + LIMIT
last = "no dialog"
while time.monotonic() < deadline:
    found = dialog()
    if found is None:
        time.sleep(0.2)
        continue
    title, texts, buttons, check = found
    button = buttons[WANT]
    last = (f"dialog {title!r}: check box "
            f"{'absent' if check is None else has(check, Atspi.StateType.CHECKED)}, "
            f"{WANT} sensitive {has(button, Atspi.StateType.SENSITIVE)}")
    if WANT != "Cancel" and check is not None and not has(check, Atspi.StateType.CHECKED):
        press(check, "toggle")
        time.sleep(0.2)
        continue
    if not has(button, Atspi.StateType.SENSITIVE):
        time.sleep(0.2)
        continue
    print(f"dialog: {title}: " + " | ".join(texts))
    if press(button, "click"):
        print(f"pressed: {WANT}")
        sys.exit(0)
    time.sleep(0.2)
print(f"could not press {WANT!r}; last seen: {last}", file=sys.stderr)
sys.exit(1)
