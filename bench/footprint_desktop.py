#!/usr/bin/python3
"""The desktop's side of the tray, for bench/footprint.sh: the tray host's watcher
(org.kde.StatusNotifierWatcher) and the notification service (org.freedesktop.Notifications) on
the private session bus the benchmark starts, so that both measured programs really register
their icons and really have their notifications delivered.

It does what a panel does with an item that registers: reads all its properties, fetches its
menu's layout and reads the tooltip again on every NewToolTip. Both programs thus answer the same
questions, and what they answered is written to the log for the reader of the benchmark.

  footprint_desktop.py LOG

It prints "ready" once it owns both names, and runs until SIGINT, SIGTERM or the bus goes away.
"""

import hashlib
import signal
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
NOTIFICATIONS_NAME = "org.freedesktop.Notifications"
NOTIFICATIONS_PATH = "/org/freedesktop/Notifications"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"
# Items that register with a bus name are found at this path, as hosts assume.
DEFAULT_ITEM_PATH = "/StatusNotifierItem"

INTERFACES_XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg name="capabilities" type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/>
      <arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/>
      <arg name="spec_version" type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <signal name="NotificationClosed">
      <arg name="id" type="u"/><arg name="reason" type="u"/>
    </signal>
    <signal name="ActionInvoked"><arg name="id" type="u"/><arg name="action_key" type="s"/></signal>
  </interface>
</node>"""


class Desktop:
    def __init__(self, bus, log_path):
        self.bus = bus
        self.log_file = open(log_path, "a", encoding="utf-8", buffering=1)
        self.started = time.monotonic()
        # Registered service string -> (bus name, object path), in registration order.
        self.items = {}
        self.watches = {}
        self.next_notification = 1
        self.names_owned = 0
        self.loop = GLib.MainLoop()
        self.failed = False

    def log(self, text):
        self.log_file.write(f"{time.monotonic() - self.started:7.2f} s  {text}\n")

    def log_from(self, sender, text):
        """Logs `text` after the sender's process id, which tells the benchmark whose it was."""
        def logged(bus, result):
            try:
                (pid,) = bus.call_finish(result).unpack()
            except GLib.Error:
                pid = "?"
            self.log(f"pid {pid}: {text}")
        self.bus.call(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", GLib.Variant("(s)", (sender,)),
            GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None, logged,
        )

    # --- the watcher ---

    def register_item(self, sender, service):
        # An item names either its bus name or, registering from its unique name, an object path.
        if service.startswith("/"):
            bus_name, path = sender, service
        else:
            bus_name, path = service, DEFAULT_ITEM_PATH
        key = bus_name + path
        new = key not in self.items
        self.items[key] = (bus_name, path)
        self.log_from(sender, f"item registered: {service!r} from {sender} ({bus_name} {path})")
        if new:
            # The item leaves the list when its owner leaves the bus, as with a real watcher.
            self.watches[key] = Gio.bus_watch_name_on_connection(
                self.bus, bus_name, Gio.BusNameWatcherFlags.NONE, None,
                lambda _bus, _name: self.item_gone(key),
            )
            self.bus.signal_subscribe(
                bus_name, ITEM_INTERFACE, "NewToolTip", path, None,
                Gio.DBusSignalFlags.NONE,
                lambda *_: self.read_tooltip(bus_name, path),
            )
        self.bus.emit_signal(None, WATCHER_PATH, WATCHER_NAME, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (key,)))
        self.read_item(bus_name, path)

    def item_gone(self, key):
        if key in self.items:
            del self.items[key]
            Gio.bus_unwatch_name(self.watches.pop(key))
            self.log(f"item gone: {key}")
            self.bus.emit_signal(None, WATCHER_PATH, WATCHER_NAME,
                                 "StatusNotifierItemUnregistered", GLib.Variant("(s)", (key,)))

    def read_item(self, bus_name, path):
        self.bus.call(
            bus_name, path, "org.freedesktop.DBus.Properties", "GetAll",
            GLib.Variant("(s)", (ITEM_INTERFACE,)), GLib.VariantType("(a{sv})"),
            Gio.DBusCallFlags.NONE, 5000, None,
            lambda bus, result: self.item_read(bus, result, bus_name),
        )

    def item_read(self, bus, result, bus_name):
        try:
            (properties,) = bus.call_finish(result).unpack()
        except GLib.Error as error:
            self.log(f"  {bus_name}: its properties could not be read: {error.message}")
            return
        pictures = properties.get("IconPixmap", [])
        # The digest shows at a glance whether both programs send the same picture.
        sizes = ", ".join(
            f"{w}x{h} ({len(data)} bytes, sha256 {hashlib.sha256(bytes(data)).hexdigest()[:12]})"
            for w, h, data in pictures
        ) or "none"
        tooltip = properties.get("ToolTip", ("", [], "", ""))
        self.log(
            f"  {bus_name}: Id {properties.get('Id')!r}, Title {properties.get('Title')!r}, "
            f"Status {properties.get('Status')!r}, IconPixmap {sizes}, "
            f"ToolTip {tooltip[2]!r}, Menu {properties.get('Menu')!r}"
        )
        menu = properties.get("Menu")
        if menu:
            self.bus.call(
                bus_name, menu, MENU_INTERFACE, "GetLayout",
                GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None,
                lambda bus, result: self.menu_read(bus, result, bus_name),
            )

    def menu_read(self, bus, result, bus_name):
        try:
            _revision, (_id, _properties, children) = bus.call_finish(result).unpack()
        except GLib.Error as error:
            self.log(f"  {bus_name}: its menu could not be read: {error.message}")
            return
        entries = []
        for _child_id, child_properties, _grandchildren in children:
            if child_properties.get("type") == "separator":
                entries.append("---")
            else:
                entries.append(child_properties.get("label", "?"))
        self.log(f"  {bus_name}: menu {entries}")

    def read_tooltip(self, bus_name, path):
        self.bus.call(
            bus_name, path, "org.freedesktop.DBus.Properties", "Get",
            GLib.Variant("(ss)", (ITEM_INTERFACE, "ToolTip")), GLib.VariantType("(v)"),
            Gio.DBusCallFlags.NONE, 5000, None,
            lambda bus, result: self.tooltip_read(bus, result, bus_name),
        )

    def tooltip_read(self, bus, result, bus_name):
        try:
            (tooltip,) = bus.call_finish(result).unpack()
        except GLib.Error as error:
            self.log(f"  {bus_name}: NewToolTip, but the tooltip could not be read: "
                     f"{error.message}")
            return
        self.log(f"  {bus_name}: NewToolTip, now {tooltip[2]!r}")

    # --- the bus side ---

    def on_method_call(self, _bus, sender, _path, interface, method, parameters, invocation):
        arguments = parameters.unpack()
        if interface == WATCHER_NAME and method == "RegisterStatusNotifierItem":
            invocation.return_value(None)
            self.register_item(sender, arguments[0])
        elif interface == WATCHER_NAME and method == "RegisterStatusNotifierHost":
            self.log(f"host registered: {arguments[0]!r} from {sender}")
            invocation.return_value(None)
        elif method == "Notify":
            app, replaces, _icon, summary, body, actions, hints, expire = arguments
            number = replaces or self.next_notification
            if not replaces:
                self.next_notification += 1
            self.log_from(
                sender,
                f"notification {number} from {sender}: app {app!r}, summary {summary!r}, "
                f"body {body!r}, actions {actions}, hints {sorted(hints)}, expire {expire}",
            )
            invocation.return_value(GLib.Variant("(u)", (number,)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(
                GLib.Variant("(ssss)", ("footprint-desktop", "Halvenor", "1", "1.2"))
            )
        elif method == "CloseNotification":
            invocation.return_value(None)
            self.bus.emit_signal(sender, NOTIFICATIONS_PATH, NOTIFICATIONS_NAME,
                                 "NotificationClosed", GLib.Variant("(uu)", (arguments[0], 3)))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_get_property(self, _bus, _sender, _path, _interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", list(self.items))
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def on_name_acquired(self, _bus, name):
        self.log(f"owns {name}")
        self.names_owned += 1
        if self.names_owned == 2:
            print("ready", flush=True)

    def on_name_lost(self, _bus, name):
        # Another owner, or no bus: either way the benchmark's figures would not mean what they
        # say, so this ends and the script reports it.
        self.log(f"could not own {name}")
        self.failed = True
        self.loop.quit()


def main():
    if len(sys.argv) != 2:
        print(__doc__.split("\n\n")[-2], file=sys.stderr)
        return 2
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    desktop = Desktop(bus, sys.argv[1])
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACES_XML)
    for path, interface in ((WATCHER_PATH, node.interfaces[0]),
                            (NOTIFICATIONS_PATH, node.interfaces[1])):
        bus.register_object(path, interface, desktop.on_method_call, desktop.on_get_property,
                            None)
    loop = desktop.loop
    for number in (signal.SIGINT, signal.SIGTERM):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, number, lambda *_: loop.quit() or False)
    for name in (WATCHER_NAME, NOTIFICATIONS_NAME):
        Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                       desktop.on_name_acquired, desktop.on_name_lost)
    loop.run()
    desktop.log(f"stopped; items still registered: {list(desktop.items)}")
    return 1 if desktop.failed else 0


if __name__ == "__main__":
    sys.exit(main())
