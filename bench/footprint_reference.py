#!/usr/bin/python3
"""The agent's steady work, written the plain way in Python, for bench/footprint.sh to measure
beside the agent.

Five loops on threads (lock check, usage monitor, policy and heartbeat, clock check, extension
status), an offline cache in SQLite, small JSON state files written through a temporary file and
a rename, and a tkinter overlay window updated once a second on the main thread. It talks to the
same stand-in backend as the agent and never locks anything: the policy is dry-run, and a lock
would only be logged.

  footprint_reference.py --backend URL --state-dir DIR [--remind-before MINUTES]

It runs until SIGINT or SIGTERM and then ends with status 0.
"""

import argparse
import datetime
import json
import logging
import os
import pwd
import signal
import sqlite3
import sys
import threading
import time
import tkinter as tk
import urllib.error
import urllib.request

LOCK_INTERVAL = 5
MONITOR_INTERVAL = 10
POLICY_INTERVAL = 10
HEARTBEAT_INTERVAL = 30
DETECTOR_INTERVAL = 60
EXTENSION_INTERVAL = 30
REPORT_INTERVAL = 120
HTTP_TIMEOUT = 10
MAX_ANSWER_BYTES = 1 << 20
TAMPER_TOLERANCE = 120

COLOR_NORMAL = "#34D399"
COLOR_WARNING = "#F59E0B"
COLOR_DANGER = "#F43F5E"
BG_COLOR = "#1E293B"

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


def lock_loop(state, stop):
    while not stop.wait(LOCK_INTERVAL):
        snapshot = state.snapshot()
        if should_lock(snapshot):
            log.warning("Lock condition met; the workstation would be locked")
        elif snapshot["is_over_limit"] or not snapshot["is_in_allowed_period"]:
            log.info("Dry run: the workstation would be locked")


def monitor_loop(state, stop, backend, cache, state_dir):
    usage_file = os.path.join(state_dir, "usage_state.json")
    last = time.monotonic()
    while not stop.wait(MONITOR_INTERVAL):
        now = time.monotonic()
        user = pwd.getpwuid(os.getuid()).pw_name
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


def heartbeat_loop(state, stop, backend, cache, state_dir):
    policy_file = os.path.join(state_dir, "policy_cache.json")
    registration = {"hardware_id": backend.hardware_id}
    registered = backend.exchange("POST", "/api/agent/register", registration)
    if registered is not None:
        with state.lock:
            state.device_id = str(registered.get("data", {}).get("device_id", ""))
    since_heartbeat = HEARTBEAT_INTERVAL
    while True:
        policy = backend.exchange("GET", "/api/agent/policy")
        data = policy.get("data") if policy is not None else None
        if isinstance(data, dict):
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
        if since_heartbeat >= HEARTBEAT_INTERVAL:
            since_heartbeat = 0
            beat = {"client_time": utc_now()}
            if backend.exchange("POST", "/api/agent/heartbeat", beat) is None:
                cache.store("heartbeat", beat)
        if stop.wait(POLICY_INTERVAL):
            return
        since_heartbeat += POLICY_INTERVAL


def detector_loop(state, stop):
    wall = time.time()
    steady = time.monotonic()
    while not stop.wait(DETECTOR_INTERVAL):
        wall_now = time.time()
        steady_now = time.monotonic()
        drift = (wall_now - wall) - (steady_now - steady)
        wall, steady = wall_now, steady_now
        if abs(drift) > TAMPER_TOLERANCE:
            log.warning("Clock moved by %.0f s", drift)
            with state.lock:
                state.tamper_detected = True


def extension_loop(state, stop, backend):
    while not stop.wait(EXTENSION_INTERVAL):
        with state.lock:
            waiting = state.extension_requested
        if waiting:
            status = backend.exchange("GET", "/api/agent/extension/status")
            if status is not None and status.get("data", {}).get("approved"):
                with state.lock:
                    state.extension_requested = False


class Overlay:
    """A small always-on-top window near the bottom-right corner, redrawn once a second."""

    def __init__(self, state, stop):
        self.state = state
        self.stop = stop
        self.root = tk.Tk()
        self.root.title("Reference overlay")
        self.root.overrideredirect(True)
        self.root.attributes("-topmost", True)
        self.root.configure(bg=BG_COLOR)
        width, height = 220, 60
        x = self.root.winfo_screenwidth() - width - 20
        y = self.root.winfo_screenheight() - height - 60
        self.root.geometry(f"{width}x{height}+{x}+{y}")
        self.label = tk.Label(
            self.root, text="", font=("Arial", 14, "bold"), fg=COLOR_NORMAL, bg=BG_COLOR
        )
        self.label.pack(expand=True, fill="both")
        self.root.withdraw()
        self.visible = False

    def update(self):
        if self.stop.is_set():
            self.root.destroy()
            return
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
        else:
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
        self.root.after(1000, self.update)

    def run(self):
        self.root.after(0, self.update)
        self.root.mainloop()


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
    log.info("Reference agent started")
    Overlay(state, stop).run()
    stop.set()
    for worker in workers:
        worker.join()
    log.info("Reference agent stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
