#!/usr/bin/python3
"""The agent's steady work, written the plain way in Python, for bench/footprint.sh to measure
beside the agent.

Five loops on threads (lock check, usage monitor, policy and heartbeat, clock check, extension
status), an offline cache in SQLite, small JSON state files written through a temporary file and
a rename, a tkinter overlay window updated once a second on the main thread, and the tray icon:
a StatusNotifierItem exported with GIO on the session bus, its menu through libdbusmenu-glib,
registered with the desktop's tray host, its tooltip refreshed every 30 s, and a greeting
notification 3 s after the start, all on a GLib main loop of its own thread. It talks to the
same stand-in backend as the agent and never locks anything: the policy is dry-run, and a lock
would only be logged. Without a session bus it logs a warning and runs without the icon.

  footprint_reference.py --backend URL --state-dir DIR [--remind-before MINUTES]

It runs until SIGINT or SIGTERM and then ends with status 0.
"""

import argparse
import ctypes
import datetime
import json
import logging
import math
import os
import pwd
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import tkinter as tk
import urllib.error
import urllib.request

import gi

gi.require_version("Gio", "2.0")
gi.require_version("Dbusmenu", "0.4")
from gi.repository import Dbusmenu, Gio, GLib  # noqa: E402

# The agent's own intervals, in seconds: the lock guardian's check, the usage monitor's pass, the
# policy pass and the heartbeat (the first pass after POLICY_INTERVAL), the clock check and the
# extension poll, each after its first wait, and the usage report.
LOCK_INTERVAL = 2
MONITOR_INTERVAL = 10
POLICY_INTERVAL = 10
HEARTBEAT_INTERVAL = 30
DETECTOR_FIRST_WAIT = 60
DETECTOR_INTERVAL = 300
EXTENSION_FIRST_WAIT = 60
EXTENSION_INTERVAL = 30
REPORT_INTERVAL = 120
HTTP_TIMEOUT = 10
MAX_ANSWER_BYTES = 1 << 20
TAMPER_TOLERANCE = 120
WHOAMI_TIMEOUT = 5
IDLE_THRESHOLD = 180

# The agent overlay's look: the same window, widgets, fonts and colours.
WINDOW_WIDTH = 300
WINDOW_HEIGHT = 90
MARGIN_RIGHT = 24
MARGIN_BOTTOM = 80
ALPHA = 0.92
COLOR_NORMAL = "#4ADE80"
COLOR_WARNING = "#FBBF24"
COLOR_DANGER = "#FB7185"
BG_COLOR = "#0F172A"

# The tray: the agent's refresh and greeting times, and its icon, an indigo clock of 64 x 64
# pixels whose edge pixels get their alpha from 8 x 8 samples each.
TOOLTIP_INTERVAL = 30
GREETING_DELAY_MS = 3000
ICON_SIZE = 64
ICON_SAMPLES = 8
ICON_RGB = (0x4F, 0x46, 0xE5)
ITEM_PATH = "/StatusNotifierItem"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_PATH = "/MenuBar"
WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
NOTIFICATIONS_NAME = "org.freedesktop.Notifications"
NOTIFICATIONS_PATH = "/org/freedesktop/Notifications"

# What hosts read of the item. Hosts call the methods on a click; with ItemIsMenu they open the
# menu instead, so the methods have nothing to do.
ITEM_XML = """<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate">
      <arg type="i" direction="in"/><arg type="i" direction="in"/>
    </method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s"/></signal>
  </interface>
</node>"""

log = logging.getLogger("Reference")


class State:
    """The policy and the counters, shared by every thread under one lock."""

    def __init__(self, remind_before):
        self.lock = threading.Lock()
        self.dry_run = True
        self.is_in_allowed_period = True
        self.is_over_limit = False
        self.remaining_minutes = 0
        self.daily_limit = 120
        self.remind_before = remind_before
        self.tamper_detected = False
        self.total_seconds = 0.0
        self.last_report_seconds = 0.0
        self.extension_requested = False
        self.device_id = ""

    def snapshot(self):
        with self.lock:
            return {
                "dry_run": self.dry_run,
                "is_in_allowed_period": self.is_in_allowed_period,
                "is_over_limit": self.is_over_limit,
                "remaining_minutes": self.remaining_minutes,
                "tamper_detected": self.tamper_detected,
            }


def write_json_atomically(path, data):
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as out:
        json.dump(data, out, ensure_ascii=False)
        out.flush()
        os.fsync(out.fileno())
    os.replace(temporary, path)


class Backend:
    def __init__(self, url, hardware_id):
        self.url = url.rstrip("/")
        self.hardware_id = hardware_id

    def exchange(self, method, path, body=None):
        """The answer's JSON, or None when the backend cannot be reached or says no."""
        data = None if body is None else json.dumps(body).encode("utf-8")
        request = urllib.request.Request(self.url + path, data=data, method=method)
        request.add_header("X-Hardware-ID", self.hardware_id)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=HTTP_TIMEOUT) as answer:
                text = answer.read(MAX_ANSWER_BYTES + 1)
                if answer.status != 200 or len(text) > MAX_ANSWER_BYTES:
                    return None
                parsed = json.loads(text.decode("utf-8"))
                return parsed if isinstance(parsed, dict) else None
        except (urllib.error.URLError, OSError, ValueError) as error:
            log.warning("%s %s failed: %s", method, path, error)
            return None


class Cache:
    """Requests that could not reach the backend; every operation opens its own connection."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        with self.lock, sqlite3.connect(self.path) as db:
            db.execute(
                "CREATE TABLE IF NOT EXISTS cached_requests ("
                "id INTEGER PRIMARY KEY AUTOINCREMENT, endpoint TEXT NOT NULL, "
                "payload TEXT NOT NULL, created_at TEXT NOT NULL)"
            )

    def store(self, endpoint, payload):
        with self.lock:
            db = sqlite3.connect(self.path)
            try:
                with db:
                    db.execute(
                        "INSERT INTO cached_requests (endpoint, payload, created_at) "
                        "VALUES (?, ?, ?)",
                        (endpoint, json.dumps(payload), utc_now()),
                    )
            finally:
                db.close()

    def pending(self):
        with self.lock:
            db = sqlite3.connect(self.path)
            try:
                return db.execute(
                    "SELECT id, endpoint, payload FROM cached_requests ORDER BY created_at"
                ).fetchall()
            finally:
                db.close()

    def remove(self, row_id):
        with self.lock:
            db = sqlite3.connect(self.path)
            try:
                with db:
                    db.execute("DELETE FROM cached_requests WHERE id = ?", (row_id,))
            finally:
                db.close()


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat()


def service_day():
    return (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=8)).strftime(
        "%Y-%m-%d"
    )


def should_lock(snapshot):
    if snapshot["dry_run"]:
        return False
    return (
        snapshot["tamper_detected"]
        or not snapshot["is_in_allowed_period"]
        or snapshot["is_over_limit"]
    )


# The lock check and the usage monitor make their first pass at once, as the agent's do.
def lock_loop(state, stop):
    while True:
        snapshot = state.snapshot()
        if should_lock(snapshot):
            log.warning("Lock condition met; the workstation would be locked")
        elif snapshot["is_over_limit"] or not snapshot["is_in_allowed_period"]:
            log.info("Dry run: the workstation would be locked")
        if stop.wait(LOCK_INTERVAL):
            return


class XScreenSaverInfo(ctypes.Structure):
    _fields_ = [
        ("window", ctypes.c_ulong),
        ("state", ctypes.c_int),
        ("kind", ctypes.c_int),
        ("til_or_since", ctypes.c_ulong),
        ("idle", ctypes.c_ulong),
        ("event_mask", ctypes.c_ulong),
    ]


class InputClock:
    """How long the user has not touched keyboard or mouse, asked of X on a connection of its own
    for every question; past the idle threshold, whether a window is in front (the agent's
    full-screen check)."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xss = ctypes.CDLL("libXss.so.1")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.x11.XInternAtom.restype = ctypes.c_ulong
        self.x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x11.XGetWindowProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
            ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p),
        ]
        self.xss.XScreenSaverQueryExtension.argtypes = [
            ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)
        ]
        self.xss.XScreenSaverAllocInfo.restype = ctypes.POINTER(XScreenSaverInfo)
        self.xss.XScreenSaverQueryInfo.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XScreenSaverInfo)
        ]

    def idle_seconds(self):
        display = self.x11.XOpenDisplay(None)
        if not display:
            return 0.0
        try:
            events, errors = ctypes.c_int(), ctypes.c_int()
            if not self.xss.XScreenSaverQueryExtension(display, events, errors):
                return 0.0
            info = self.xss.XScreenSaverAllocInfo()
            try:
                root = self.x11.XDefaultRootWindow(display)
                if not self.xss.XScreenSaverQueryInfo(display, root, info):
                    return 0.0
                return info.contents.idle / 1000.0
            finally:
                self.x11.XFree(info)
        finally:
            self.x11.XCloseDisplay(display)

    def window_in_front(self):
        display = self.x11.XOpenDisplay(None)
        if not display:
            return False
        try:
            atom = self.x11.XInternAtom(display, b"_NET_ACTIVE_WINDOW", 0)
            kind, size_format = ctypes.c_ulong(), ctypes.c_int()
            count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
            root = self.x11.XDefaultRootWindow(display)
            status = self.x11.XGetWindowProperty(
                display, root, atom, 0, 1, 0, 33, kind, size_format, count, after, data
            )
            if data:
                self.x11.XFree(data)
            return status == 0 and count.value == 1
        finally:
            self.x11.XCloseDisplay(display)


def current_user():
    """The agent asks whoami on every pass, in a child process, and so does this."""
    try:
        done = subprocess.run(
            ["whoami"], capture_output=True, text=True, timeout=WHOAMI_TIMEOUT, check=False
        )
        return done.stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return ""


def monitor_loop(state, stop, backend, cache, state_dir):
    clock = InputClock()
    usage_file = os.path.join(state_dir, "usage_state.json")
    last = time.monotonic()
    while True:
        now = time.monotonic()
        user = current_user() or pwd.getpwuid(os.getuid()).pw_name
        if clock.idle_seconds() > IDLE_THRESHOLD:
            clock.window_in_front()
        snapshot = state.snapshot()
        with state.lock:
            if snapshot["is_in_allowed_period"] and not snapshot["is_over_limit"]:
                state.total_seconds += now - last
            total = state.total_seconds
            due = total - state.last_report_seconds >= REPORT_INTERVAL
        last = now
        write_json_atomically(
            usage_file,
            {"date": service_day(), "total_seconds": total, "user": user, "saved_at": utc_now()},
        )
        if due:
            report = {"date": service_day(), "total_minutes": round(total / 60, 2)}
            if backend.exchange("POST", "/api/agent/usage/report", report) is not None:
                with state.lock:
                    state.last_report_seconds = total
            else:
                cache.store("usage/report", report)
        for row_id, endpoint, payload in cache.pending():
            if backend.exchange("POST", "/api/agent/" + endpoint, json.loads(payload)) is None:
                break
            cache.remove(row_id)
        if stop.wait(MONITOR_INTERVAL):
            return


def policy_pass(state, backend, policy_file):
    policy = backend.exchange("GET", "/api/agent/policy")
    data = policy.get("data") if policy is not None else None
    if not isinstance(data, dict):
        return
    with state.lock:
        state.dry_run = bool(data.get("dry_run", True))
        state.is_in_allowed_period = bool(data.get("is_in_allowed_period", True))
        state.is_over_limit = bool(data.get("is_over_limit", False))
        remaining = data.get("remaining_minutes")
        if isinstance(remaining, (int, float)) and not isinstance(remaining, bool):
            state.remaining_minutes = remaining
        limit = data.get("daily_limit")
        if isinstance(limit, (int, float)) and not isinstance(limit, bool):
            state.daily_limit = limit
        saved = dict(data)
        saved["remind_before_minutes"] = state.remind_before
        saved["cached_at"] = utc_now()
    write_json_atomically(policy_file, saved)


def first_synchronisation(state, backend, state_dir):
    """Registration and the first policy, before any loop starts, as the agent does."""
    registration = {"hardware_id": backend.hardware_id}
    registered = backend.exchange("POST", "/api/agent/register", registration)
    if registered is not None:
        with state.lock:
            state.device_id = str(registered.get("data", {}).get("device_id", ""))
    policy_pass(state, backend, os.path.join(state_dir, "policy_cache.json"))


def heartbeat_loop(state, stop, backend, cache, state_dir):
    policy_file = os.path.join(state_dir, "policy_cache.json")
    # The first pass, POLICY_INTERVAL after the start, sends the first heartbeat.
    since_heartbeat = HEARTBEAT_INTERVAL
    while not stop.wait(POLICY_INTERVAL):
        if since_heartbeat >= HEARTBEAT_INTERVAL:
            since_heartbeat = 0
            beat = {"client_time": utc_now()}
            if backend.exchange("POST", "/api/agent/heartbeat", beat) is None:
                cache.store("heartbeat", beat)
        since_heartbeat += POLICY_INTERVAL
        policy_pass(state, backend, policy_file)


def detector_loop(state, stop):
    wall = time.time()
    steady = time.monotonic()
    wait = DETECTOR_FIRST_WAIT
    while not stop.wait(wait):
        wait = DETECTOR_INTERVAL
        wall_now = time.time()
        steady_now = time.monotonic()
        drift = (wall_now - wall) - (steady_now - steady)
        wall, steady = wall_now, steady_now
        if abs(drift) > TAMPER_TOLERANCE:
            log.warning("Clock moved by %.0f s", drift)
            with state.lock:
                state.tamper_detected = True


def extension_loop(state, stop, backend):
    wait = EXTENSION_FIRST_WAIT
    while not stop.wait(wait):
        wait = EXTENSION_INTERVAL
        with state.lock:
            waiting = state.extension_requested
        if waiting:
            status = backend.exchange("GET", "/api/agent/extension/status")
            if status is not None and status.get("data", {}).get("approved"):
                with state.lock:
                    state.extension_requested = False


class Overlay:
    """The agent's overlay window, drawn the plain tkinter way: near the bottom-right corner,
    always on top, a label with the minutes left, a pause button, a drag hint and an extension
    button that is packed only in the last five minutes; redrawn once a second."""

    def __init__(self, state, stop):
        self.state = state
        self.stop = stop
        self.paused = False
        self.root = tk.Tk()
        self.root.title("Halvenor")
        self.root.overrideredirect(True)
        self.root.attributes("-topmost", True, "-alpha", ALPHA)
        # Tk on X11 applies -alpha only once the window is mapped, as in the agent.
        self.root.bind("<Map>", self.on_map)
        self.root.configure(bg=BG_COLOR)
        x = self.root.winfo_screenwidth() - WINDOW_WIDTH - MARGIN_RIGHT
        y = self.root.winfo_screenheight() - WINDOW_HEIGHT - MARGIN_BOTTOM
        self.root.geometry(f"{WINDOW_WIDTH}x{WINDOW_HEIGHT}+{x}+{y}")
        self.label = tk.Label(
            self.root, text="Halvenor", font=("Segoe UI", 20, "bold"), fg=COLOR_NORMAL, bg=BG_COLOR
        )
        self.label.pack(expand=True, fill="both")
        self.pause_button = tk.Button(
            self.root,
            text="⏸ 暂停计时",
            font=("Arial", 9),
            bg="#475569",
            fg="#F8FAFC",
            activebackground="#64748B",
            relief="flat",
            borderwidth=1,
            cursor="hand2",
            command=self.toggle_pause,
        )
        self.pause_button.place(relx=1.0, rely=0.0, anchor="ne", x=-4, y=4)
        self.ext_button = tk.Button(
            self.root,
            text="申请延长 15 分钟",
            font=("Arial", 11, "bold"),
            bg="#F59E0B",
            fg="#000000",
            activebackground="#D97706",
            relief="raised",
            borderwidth=2,
            cursor="hand2",
        )
        self.drag_hint = tk.Label(
            self.root, text="↕ 可拖拽", font=("Arial", 7), fg="#64748B", bg=BG_COLOR
        )
        self.drag_hint.place(relx=1.0, rely=1.0, anchor="se", x=-4, y=-2)
        for widget in (self.label, self.drag_hint):
            widget.bind("<Button-1>", self.start_move)
            widget.bind("<B1-Motion>", self.on_move)
        self.drag = (0, 0)
        self.visible = True

    def on_map(self, event):
        if event.widget is self.root:
            self.root.attributes("-alpha", ALPHA)

    def toggle_pause(self):
        self.paused = not self.paused
        self.pause_button.configure(text="▶ 已暂停" if self.paused else "⏸ 暂停计时")

    def start_move(self, event):
        self.drag = (event.x, event.y)

    def on_move(self, event):
        x = self.root.winfo_x() + event.x - self.drag[0]
        y = self.root.winfo_y() + event.y - self.drag[1]
        self.root.geometry(f"+{x}+{y}")

    def update(self):
        if self.stop.is_set():
            self.root.destroy()
            return
        if self.paused:
            self.label.configure(text="已暂停 — 不计时", fg="#94A3B8")
        else:
            self.display()
        self.root.after(1000, self.update)

    def display(self):
        snapshot = self.state.snapshot()
        remaining = max(0, snapshot["remaining_minutes"])
        show = (
            snapshot["is_over_limit"]
            or not snapshot["is_in_allowed_period"]
            or remaining <= max(1, self.state.remind_before)
        )
        if not show:
            if self.visible:
                self.root.withdraw()
                self.visible = False
            return
        if not self.visible:
            self.root.deiconify()
            self.visible = True
        if remaining > 0:
            text = f"剩余 {int(remaining)} 分钟"
        else:
            text = "时间已到 — 即将锁屏"
        if remaining <= 1:
            colour = COLOR_DANGER
        elif remaining <= 5:
            colour = COLOR_WARNING
        else:
            colour = COLOR_NORMAL
        self.label.configure(text=text, fg=colour)
        if remaining <= 5:
            if not self.ext_button.winfo_ismapped():
                self.ext_button.pack(before=self.label, pady=(4, 0))
        elif self.ext_button.winfo_ismapped():
            self.ext_button.pack_forget()

    def run(self):
        # The first pass runs before the loop, as the agent's runs when its window is made.
        self.update()
        self.root.mainloop()


def on_clock(x, y):
    """Whether the point (x, y), in pixels from the top-left corner, lies on the clock: a ring
    four pixels wide in the box (2, 2)-(62, 62), a hand up to row 12, a hand right to column 52
    and a dot in the middle."""
    centre = ICON_SIZE // 2
    distance = math.hypot(x - centre - 0.5, y - centre - 0.5)
    outer = (62 - 2 + 1) / 2
    if outer - 4 <= distance <= outer:
        return True
    if centre - 1 <= x < centre + 2 and 12 <= y < centre + 1:
        return True
    if centre <= x < ICON_SIZE - 12 + 1 and centre - 1 <= y < centre + 1:
        return True
    return distance <= (35 - 29 + 1) / 2


def draw_icon():
    """The icon as the item sends it: alpha, red, green, blue per pixel, rows from the top."""
    pixels = bytearray(ICON_SIZE * ICON_SIZE * 4)
    offsets = [(sample + 0.5) / ICON_SAMPLES for sample in range(ICON_SAMPLES)]
    for row in range(ICON_SIZE):
        for column in range(ICON_SIZE):
            covered = sum(
                on_clock(column + dx, row + dy) for dy in offsets for dx in offsets
            )
            if covered:
                at = (row * ICON_SIZE + column) * 4
                alpha = (covered * 255 + ICON_SAMPLES**2 // 2) // ICON_SAMPLES**2
                pixels[at : at + 4] = bytes((alpha, *ICON_RGB))
    return bytes(pixels)


def tooltip_text(snapshot):
    remaining = snapshot["remaining_minutes"]
    if not isinstance(remaining, (int, float)) or not math.isfinite(remaining):
        return "Halvenor"
    mark = " [调试]" if snapshot["dry_run"] else ""
    if snapshot["is_over_limit"]:
        return f"Halvenor 已超限{mark} — 锁屏中"
    if snapshot["is_in_allowed_period"]:
        return f"Halvenor 剩余 {round(remaining)} 分钟{mark}"
    return f"Halvenor 时段外{mark}"


class Tray:
    """The icon in the desktop's notification area. GIO answers the host's questions on the
    GLib main loop, which runs on a thread of its own because the main thread belongs to Tk;
    other threads only hand work to that loop (GLib.idle_add), never touch the bus objects."""

    def __init__(self, state, stop):
        self.state = state
        self.stop = stop
        self.loop = GLib.MainLoop()
        self.threads = []
        self.tooltip = tooltip_text(state.snapshot())
        self.bus = None
        self.name = f"org.kde.StatusNotifierItem-{os.getpid()}-1"
        self.name_owned = False
        self.host_present = False

    def start(self):
        """Exports the icon and starts its loop and its refresher; False, after a warning, when
        there is no session bus."""
        try:
            self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        except GLib.Error as error:
            log.warning("Tray icon unavailable, going on without it: %s", error.message)
            return False
        # GIO's default is to end the whole process with SIGTERM when the bus goes away; the
        # program must outlive a restarting session.
        self.bus.set_exit_on_close(False)
        # Made once: the host reads the same picture at every registration.
        self.pixmaps = GLib.Variant("a(iiay)", [(ICON_SIZE, ICON_SIZE, draw_icon())])
        node = Gio.DBusNodeInfo.new_for_xml(ITEM_XML)
        self.bus.register_object(
            ITEM_PATH, node.interfaces[0], self.on_method_call, self.on_get_property, None
        )
        self.menu_root, self.menu_server = self.build_menu()
        Gio.bus_own_name_on_connection(
            self.bus, self.name, Gio.BusNameOwnerFlags.NONE, self.on_name_acquired, None
        )
        Gio.bus_watch_name_on_connection(
            self.bus, WATCHER_NAME, Gio.BusNameWatcherFlags.NONE,
            self.on_watcher_appeared, self.on_watcher_vanished,
        )
        GLib.timeout_add(GREETING_DELAY_MS, self.greet)
        self.threads = [
            threading.Thread(target=self.loop.run, name="tray-loop"),
            threading.Thread(target=self.refresh_tooltips, name="tray-tooltip"),
        ]
        for thread in self.threads:
            thread.start()
        return True

    def close(self):
        """After stop is set: ends the loop and waits for both threads."""
        GLib.idle_add(self.loop.quit)
        for thread in self.threads:
            thread.join()

    def build_menu(self):
        root = Dbusmenu.Menuitem.new_with_id(0)
        entries = [
            ("检查更新", "[update] The update check is not available in this version yet"),
            ("提醒设置", "Tray: the reminder settings were asked for"),
            ("管理员设置", "Tray: the administrator settings were asked for"),
            (None, None),
            ("关于", "Tray: About was asked for"),
        ]
        for number, (label, message) in enumerate(entries, start=1):
            item = Dbusmenu.Menuitem.new_with_id(number)
            if label is None:
                item.property_set(Dbusmenu.MENUITEM_PROP_TYPE, Dbusmenu.CLIENT_TYPES_SEPARATOR)
            else:
                item.property_set(Dbusmenu.MENUITEM_PROP_LABEL, label)
                # Nothing clicks during a benchmark run, so the entries only say they were
                # chosen instead of opening the agent's dialogs.
                item.connect(
                    Dbusmenu.MENUITEM_SIGNAL_ITEM_ACTIVATED,
                    lambda _item, _time, message=message: log.info(message),
                )
            root.child_append(item)
        server = Dbusmenu.Server.new(MENU_PATH)
        server.set_root(root)
        return root, server

    # What follows runs on the loop's thread.

    def on_method_call(self, _bus, _sender, _path, _interface, _method, _arguments, invocation):
        invocation.return_value(None)

    def on_get_property(self, _bus, _sender, _path, _interface, name):
        if name == "Category":
            return GLib.Variant("s", "ApplicationStatus")
        if name in ("Id", "Title"):
            return GLib.Variant("s", "halvenor")
        if name == "Status":
            return GLib.Variant("s", "Active")
        if name == "IconName":
            return GLib.Variant("s", "")
        if name == "IconPixmap":
            return self.pixmaps
        if name == "ToolTip":
            return GLib.Variant("(sa(iiay)ss)", ("", [], self.tooltip, ""))
        if name == "ItemIsMenu":
            return GLib.Variant("b", True)
        if name == "Menu":
            return GLib.Variant("o", MENU_PATH)
        return None

    def register_with_host(self):
        if self.name_owned and self.host_present:
            self.bus.call(
                WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
                GLib.Variant("(s)", (self.name,)), None, Gio.DBusCallFlags.NONE, -1, None,
                self.on_registered,
            )

    def on_registered(self, bus, result):
        try:
            bus.call_finish(result)
        except GLib.Error as error:
            log.warning("The tray host did not take the icon: %s", error.message)

    def on_name_acquired(self, _bus, _name):
        self.name_owned = True
        self.register_with_host()

    def on_watcher_appeared(self, _bus, _name, _owner):
        self.host_present = True
        log.info("A tray host is on the session bus; the icon registers with it.")
        self.register_with_host()

    def on_watcher_vanished(self, _bus, _name):
        if self.host_present:
            log.info("The tray host went away; the icon waits for it to come back.")
        else:
            log.warning("No tray host (%s) on the session bus; the icon waits for one.",
                        WATCHER_NAME)
        self.host_present = False

    def announce_tooltip(self):
        self.bus.emit_signal(None, ITEM_PATH, ITEM_INTERFACE, "NewToolTip", None)
        return GLib.SOURCE_REMOVE

    def greet(self):
        self.bus.call(
            NOTIFICATIONS_NAME, NOTIFICATIONS_PATH, NOTIFICATIONS_NAME, "Notify",
            GLib.Variant(
                "(susssasa{sv}i)", ("Halvenor", 0, "", "已启动", "Halvenor 正在守护", [], {}, -1)
            ),
            GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None, self.on_greeted,
        )
        return GLib.SOURCE_REMOVE

    def on_greeted(self, bus, result):
        try:
            bus.call_finish(result)
        except GLib.Error as error:
            log.warning("Startup notification failed: %s", error.message)

    # The refresher's own thread: the text is made here, the signal sent by the loop.
    def refresh_tooltips(self):
        while not self.stop.wait(TOOLTIP_INTERVAL):
            self.tooltip = tooltip_text(self.state.snapshot())
            GLib.idle_add(self.announce_tooltip)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--backend", required=True)
    parser.add_argument("--state-dir", required=True)
    parser.add_argument(
        "--remind-before", type=int, default=5, choices=range(1, 31), metavar="1..30"
    )
    arguments = parser.parse_args()
    if not arguments.backend.startswith(("http://", "https://")):
        parser.error("--backend must be an http:// or https:// address")

    state_dir = arguments.state_dir
    os.makedirs(os.path.join(state_dir, "logs"), exist_ok=True)
    logging.basicConfig(
        level=logging.INFO,
        format="%(asctime)s [%(levelname)s] %(name)s: %(message)s",
        handlers=[
            logging.FileHandler(os.path.join(state_dir, "logs", "agent.log"), encoding="utf-8"),
            logging.StreamHandler(sys.stdout),
        ],
    )

    stop = threading.Event()
    state = State(arguments.remind_before)
    backend = Backend(arguments.backend, "reference-" + str(os.getpid()))
    cache = Cache(os.path.join(state_dir, "cache.db"))
    # Python runs signal handlers on the main thread between bytecodes; the overlay's timer
    # returns there every second, so the stop is seen within a second.
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())

    first_synchronisation(state, backend, state_dir)
    workers = [
        threading.Thread(target=lock_loop, args=(state, stop), name="lock"),
        threading.Thread(
            target=monitor_loop, args=(state, stop, backend, cache, state_dir), name="monitor"
        ),
        threading.Thread(
            target=heartbeat_loop, args=(state, stop, backend, cache, state_dir), name="heartbeat"
        ),
        threading.Thread(target=detector_loop, args=(state, stop), name="detector"),
        threading.Thread(target=extension_loop, args=(state, stop, backend), name="extension"),
    ]
    for worker in workers:
        worker.start()
    tray = Tray(state, stop)
    tray_up = tray.start()
    log.info("Reference agent started")
    Overlay(state, stop).run()
    stop.set()
    if tray_up:
        tray.close()
    for worker in workers:
        worker.join()
    log.info("Reference agent stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
