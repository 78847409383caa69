#!/usr/bin/python3
# The tray of a headless KDE session, as far as the portal tests need it.
#   kde_tray.py watch         stands in for Plasma's StatusNotifierWatcher: KDE's portal
#                             backend registers its "Remote Desktop" item only where one
#                             runs. Prints "ready", then "item <bus name>" for each item.
#   kde_tray.py end <bus name> [seconds]
#                             presses "End" in that item's menu, as the user would in the
#                             tray. Prints "item: <title>" and "pressed: End"; exits 0
#                             once pressed, 1 when the item or its "End" was not found.
import sys
import time
import warnings

import gi

warnings.simplefilter("ignore", DeprecationWarning)
from gi.repository import Gio, GLib  # noqa: E402

WATCHER = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""


def watch(bus):
    items = []

    def call(conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            # An item names its bus name, or only its object path on the caller's.
            name = params.unpack()[0]
            items.append(sender if name.startswith("/") else name)
            print("item", items[-1], flush=True)
        invocation.return_value(None)

    def get(conn, sender, path, iface, prop):
        return {
            "RegisteredStatusNotifierItems": GLib.Variant("as", items),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0),
        }[prop]

    node = Gio.DBusNodeInfo.new_for_xml(WATCHER)
    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], call, get, None)
    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", 0,
                                   lambda *a: print("ready", flush=True), None)
    GLib.MainLoop().run()


def item_property(bus, name, prop):
    reply = bus.call_sync(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", prop)),
                          None, 0, 5000, None)
    return reply.unpack()[0]


def find_entry(layout, label):
    entry_id, props, children = layout
    if props.get("label", "").replace("&", "") == label:
        return entry_id
    for child in children:
        found = find_entry(child, label)
        if found is not None:
            return found
    return None


def end(bus, name, limit):
    deadline = time.monotonic() + limit
    last = "no item"
    while time.monotonic() < deadline:
        try:
            title = item_property(bus, name, "Title")
            menu = item_property(bus, name, "Menu")
            layout = bus.call_sync(name, menu, "com.canonical.dbusmenu", "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, ["label"])),
                                   None, 0, 5000, None).unpack()[1]
            entry = find_entry(layout, "End")
            if entry is not None:
                print(f"item: {title}", flush=True)
                bus.call_sync(name, menu, "com.canonical.dbusmenu", "Event",
                              GLib.Variant("(isvu)", (entry, "clicked", GLib.Variant("i", 0), 0)),
                              None, 0, 5000, None)
                print("pressed: End", flush=True)
                return 0
            last = f"item {title!r} has no End"
        except GLib.Error as e:
            last = e.message
        time.sleep(0.2)
    print(f"could not press End; last seen: {last}", file=sys.stderr)
    return 1


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
if len(sys.argv) > 1 and sys.argv[1] == "watch":
    watch(bus)
elif len(sys.argv) > 2 and sys.argv[1] == "end":
    sys.exit(end(bus, sys.argv[2], float(sys.argv[3]) if len(sys.argv) > 3 else 20.0))
else:
    print("usage: kde_tray.py watch | end <bus name> [seconds]", file=sys.stderr)
    sys.exit(2)
