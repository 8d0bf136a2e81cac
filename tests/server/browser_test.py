#!/usr/bin/python3
"""The parent's page of halvenor-server in a real browser.

Starts the server on a free loopback port, plays a child's computer through the agent's HTTP
protocol (registration, heartbeat, usage, an extension request, a clock change), and drives
headless Chromium through chromedriver as a parent would: a wrong password, then the right one,
the device card and its week, approving the request with other minutes than asked, a refused and
then an accepted daily limit, the clock-change event, a change without the page's CSRF token, a
phone-sized window, and signing out. What the page did is read back through the agent's own
protocol, since that is what the child's computer acts on. Pictures of each state go to
SCREENSHOT_DIR (server_*.png) for a person to look at.

usage: browser_test.py SERVER_BINARY SCREENSHOT_DIR

Needs Debian's chromium, chromium-driver and python3-selenium (scripts/setup.sh installs them),
and runs under Debian's /usr/bin/python3, whose packages those are. Exits 0 only when every check
passed; a missing browser, driver or Selenium is a failure, not a skip.
"""

import datetime
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.request

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
PASSWORD = "Parent-Browser-Test-1"

# Every wait is for a condition, bounded generously: CI shares two cores with other builds, and
# a sign-in runs Argon2id.
WAIT_SECONDS = 60
# The server starts by hashing the administrator password.
START_SECONDS = 60
STOP_SECONDS = 30

SERVICE_OFFSET = datetime.timedelta(hours=8)  # the service day runs on UTC+8
# A run that started this close to the end of a service day could see the day turn between the
# report of its usage and the page that shows it; such a run waits for the new day first.
DAY_TURN_MARGIN = datetime.timedelta(seconds=120)

DEVICE_NAME = "客厅电脑 (browser test)"
TARGET_USER = "xiaoming"
HARDWARE_ID = "browser-test-hardware-0001"
USED_TODAY = 75.0  # of the default 120 minutes: the bar stands at 62.5 %
USED_TWO_DAYS_AGO = 40.0
REQUESTED_MINUTES = 15
APPROVED_MINUTES = 25  # not what was asked, so the page must send what the parent typed
DEFAULT_LIMIT = 120
NEW_LIMIT = 150
REFUSED_LIMIT = "2000"  # over the field's 1440
TAMPER_DELTA = 3600


class CheckFailed(Exception):
    pass


checks_passed = 0


def check(condition, message):
    global checks_passed
    if not condition:
        raise CheckFailed(message)
    checks_passed += 1


def step(text):
    print(f"--- {text}", flush=True)


def service_day_now():
    return (datetime.datetime.now(datetime.timezone.utc) + SERVICE_OFFSET).date()


def wait_past_day_turn():
    now = datetime.datetime.now(datetime.timezone.utc) + SERVICE_OFFSET
    next_day = datetime.datetime.combine(now.date() + datetime.timedelta(days=1), datetime.time(),
                                         tzinfo=datetime.timezone.utc)
    if next_day - now < DAY_TURN_MARGIN:
        print(f"the service day turns in {(next_day - now).total_seconds():.0f} s; waiting for it")
        # Waiting on the wall clock itself, not on the machine: bounded by the margin.
        while service_day_now() == now.date():
            time.sleep(1)


# --- The server ---------------------------------------------------------------------------------

class Server:
    """halvenor-server on a free port of 127.0.0.1, with its output kept for a failure's report."""

    def __init__(self, binary, data_dir):
        environment = dict(os.environ)
        environment["HALVENOR_ADMIN_PASSWORD"] = PASSWORD
        self.lines = []
        self._announced = queue.Queue()
        self.stderr_file = tempfile.TemporaryFile(mode="w+b")
        try:
            self.process = subprocess.Popen(
                [binary, "--data", data_dir, "--listen", "127.0.0.1:0"],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.stderr_file,
                env=environment)
        except OSError as error:
            raise CheckFailed(f"cannot start {binary}: {error}")
        # The server logs to its standard output as it runs; a pipe nobody drains would stop it.
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        try:
            port = self._announced.get(timeout=START_SECONDS)
        except queue.Empty:
            port = None
        if port is None:
            self.process.kill()
            self.process.wait()
            raise CheckFailed("the server did not print 'Halvenor server listening on "
                              f"http://127.0.0.1:PORT/' within {START_SECONDS} s:\n{self.output()}")
        self.base = f"http://127.0.0.1:{port}"

    def _read(self):
        pattern = re.compile(r"^Halvenor server listening on http://127\.0\.0\.1:(\d+)/$")
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.lines.append(line)
            found = pattern.match(line)
            if found:
                self._announced.put(int(found.group(1)))
        self._announced.put(None)  # ended without the line

    def output(self):
        self.stderr_file.seek(0)
        errors = self.stderr_file.read().decode("utf-8", "replace")
        return "\n".join(["[server stdout]"] + self.lines[-60:] + ["[server stderr]", errors])

    def stop(self):
        """SIGTERM, then the exit code (None when it had to be killed)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=STOP_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            code = None
        self._reader.join(timeout=STOP_SECONDS)
        return code


# The server is on this machine: a proxy named in the environment must not carry its requests.
DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def call(base, method, path, body=None, hardware_id=None):
    """One JSON request; the status and the decoded answer (None when it is not JSON)."""
    data = None if body is None else json.dumps(body).encode("utf-8")
    request = urllib.request.Request(base + path, data=data, method=method)
    request.add_header("Accept", "application/json")
    if data is not None:
        request.add_header("Content-Type", "application/json")
    if hardware_id is not None:
        request.add_header("X-Hardware-ID", hardware_id)
    try:
        with DIRECT.open(request, timeout=WAIT_SECONDS) as response:
            status, text = response.status, response.read()
    except urllib.error.HTTPError as error:
        status, text = error.code, error.read()
    except OSError as error:  # refused, reset, timed out: the server is not answering
        raise CheckFailed(f"{method} {path} got no answer: {error}")
    try:
        return status, json.loads(text)
    except ValueError:
        return status, None


class Agent:
    """The child's computer, as far as the server sees it."""

    def __init__(self, base):
        self.base = base

    def send(self, method, path, body=None, identify=True):
        status, answer = call(self.base, method, path, body, HARDWARE_ID if identify else None)
        check(status == 200 and isinstance(answer, dict) and answer.get("code") == 0,
              f"agent {method} {path} {body!r}: HTTP {status} {answer!r}")
        return answer.get("data")

    def policy(self):
        return self.send("GET", "/api/agent/policy")

    def extension_status(self):
        return self.send("GET", "/api/agent/extension/status")


# --- The browser --------------------------------------------------------------------------------

def import_selenium():
    try:
        from selenium import webdriver  # noqa: F401
    except ImportError as error:
        raise CheckFailed(
            f"Selenium is missing for {sys.executable} ({error}); install Debian's "
            "python3-selenium (scripts/setup.sh) and run this test with /usr/bin/python3")
    for program, package in ((CHROMIUM, "chromium"), (CHROMEDRIVER, "chromium-driver")):
        if not os.access(program, os.X_OK):
            raise CheckFailed(f"{program} is missing; install Debian's {package} (scripts/setup.sh)")


def start_browser(profile_dir, driver_log):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--window-size=1280,1300",
                     "--lang=zh-CN", f"--user-data-dir={profile_dir}"):
        options.add_argument(argument)
    # The page's console, read back at the end.
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(CHROMEDRIVER, log_path=driver_log)
    return webdriver.Chrome(service=service, options=options)


class Page:
    def __init__(self, driver, base, screenshot_dir):
        self.driver = driver
        self.base = base
        self.screenshot_dir = screenshot_dir
        self.console = []
        self.console_readable = True

    def wait(self, condition, message):
        from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
        from selenium.webdriver.support.ui import WebDriverWait

        # A refresh of the overview may replace an element between finding and reading it.
        waiter = WebDriverWait(self.driver, WAIT_SECONDS, poll_frequency=0.2,
                               ignored_exceptions=(StaleElementReferenceException,))
        try:
            return waiter.until(lambda driver: condition())
        except TimeoutException:
            raise CheckFailed(f"waited {WAIT_SECONDS} s in vain: {message}")

    def js(self, script, *arguments):
        return self.driver.execute_script(script, *arguments)

    def fetch(self, path, init):
        """A fetch from inside the page; its status (0 when it failed to go out)."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch(arguments[0], arguments[1]).then((r) => done(r.status), () => done(0));",
            path, init)

    def shown(self, selector):
        return self.js(
            "const e = document.querySelector(arguments[0]);"
            "return Boolean(e) && e.getClientRects().length > 0 &&"
            " getComputedStyle(e).visibility !== 'hidden';", selector)

    def text(self, selector):
        return self.js("const e = document.querySelector(arguments[0]);"
                       "return e ? e.textContent.trim() : null;", selector)

    def click(self, selector):
        from selenium.common.exceptions import StaleElementReferenceException
        from selenium.webdriver.common.by import By

        def clicked():
            try:
                element = self.driver.find_element(By.CSS_SELECTOR, selector)
                if not element.is_displayed() or not element.is_enabled():
                    return False
                element.click()
                return True
            except StaleElementReferenceException:
                return False
        self.wait(clicked, f"{selector} to be shown and clickable")

    def type_into(self, selector, text):
        from selenium.webdriver.common.by import By

        element = self.driver.find_element(By.CSS_SELECTOR, selector)
        element.clear()
        element.send_keys(text)
        check(element.get_attribute("value") == text,
              f"{selector} holds {element.get_attribute('value')!r} after typing {text!r}")

    def screenshot(self, name):
        path = os.path.join(self.screenshot_dir, f"server_{name}.png")
        check(self.driver.save_screenshot(path), f"no screenshot written to {path}")
        print(f"screenshot: {path}")

    def collect_console(self):
        if not self.console_readable:
            return
        try:
            self.console.extend(self.driver.get_log("browser"))
        except Exception as error:  # a chromedriver without the log endpoint
            print(f"the browser's console cannot be read here ({error}); not checked")
            self.console_readable = False

    def device_card(self, device_id):
        """What the card of one device shows, read in one go, or None."""
        return self.js(r"""
            const card = [...document.querySelectorAll('#devices .device-card')]
              .find((c) => c.dataset.deviceId === arguments[0]);
            if (!card) return null;
            const text = (s) => { const e = card.querySelector(s); return e ? e.textContent.trim() : null; };
            const bar = card.querySelector('.usage-bar');
            const fill = card.querySelector('.usage-fill');
            const days = [...card.querySelectorAll('.week-chart > .week-day')].map((d) => ({
              day: d.dataset.day,
              minutes: Number(d.dataset.minutes),
              today: d.classList.contains('today'),
              value: d.querySelector('.week-value').textContent.trim(),
              barHeight: d.querySelector('.week-bar').getBoundingClientRect().height,
              trackHeight: d.querySelector('.week-track').getBoundingClientRect().height,
            }));
            return {
              online: card.dataset.online,
              overLimit: card.dataset.overLimit,
              name: text('.device-name'),
              user: text('.target-user'),
              connection: card.querySelector('.connection').className,
              heartbeat: text('.last-heartbeat'),
              usage: text('.usage-text'),
              used: bar && bar.dataset.usedMinutes,
              total: bar && bar.dataset.totalMinutes,
              percent: bar && bar.dataset.percent,
              fillRatio: bar && fill ? fill.getBoundingClientRect().width / bar.getBoundingClientRect().width : -1,
              dryRun: Boolean(card.querySelector('.badge-dry-run')),
              days,
            };""", device_id)


def expected_console_entry(entry, base):
    """The failed loads that the page meets by design: Chromium reports each answer of 400 or
    more as an error, even when the page expects it."""
    if entry.get("source") != "network":
        return False
    expected = [
        (f"{base}/api/parent/session", 401),  # the first look, before signing in
        (f"{base}/api/parent/login", 401),  # the wrong password
        (f"{base}/api/parent/devices/", 403),  # the change without the CSRF token
        (f"{base}/api/parent/overview", 401),  # the check that signing out ended the session
    ]
    message = entry.get("message", "")
    return any(message.startswith(url) and f"status of {status} " in message
               for url, status in expected)


# --- The run ------------------------------------------------------------------------------------

def run(server_binary, screenshot_dir, work_dir):
    import_selenium()
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    check(os.access(server_binary, os.X_OK), f"{server_binary} is not an executable")
    os.makedirs(screenshot_dir, exist_ok=True)
    for old in os.listdir(screenshot_dir):
        if old.startswith("server_") and old.endswith(".png"):
            os.remove(os.path.join(screenshot_dir, old))

    wait_past_day_turn()
    step("starting the server")
    server = Server(server_binary, os.path.join(work_dir, "data"))
    driver = None
    try:
        base = server.base
        print(f"server at {base}")
        agent = Agent(base)

        step("the agent registers and reports")
        registered = agent.send("POST", "/api/agent/register", {
            "device_name": DEVICE_NAME, "hardware_id": HARDWARE_ID, "target_username": TARGET_USER,
        }, identify=False)
        device_id = registered.get("device_id") if isinstance(registered, dict) else None
        check(isinstance(device_id, str) and re.fullmatch(r"[A-Za-z0-9_-]{1,64}", device_id),
              f"registration gave no usable device_id: {registered!r}")
        today = service_day_now()
        policy = agent.policy()
        check(policy.get("service_day") == today.isoformat(),
              f"the server's service day {policy.get('service_day')!r} is not today in UTC+8 "
              f"({today.isoformat()})")
        check(policy.get("daily_limit") == DEFAULT_LIMIT and policy.get("temp_extension_minutes") == 0,
              f"a new device's policy is not the default one: {policy!r}")
        two_days_ago = today - datetime.timedelta(days=2)
        agent.send("POST", "/api/agent/usage/report",
                   {"date": two_days_ago.isoformat(), "total_minutes": USED_TWO_DAYS_AGO})
        agent.send("POST", "/api/agent/usage/report",
                   {"date": today.isoformat(), "total_minutes": USED_TODAY})
        asked = agent.send("POST", "/api/agent/extension/request",
                           {"requested_minutes": REQUESTED_MINUTES})
        request_id = asked.get("request_id")
        check(isinstance(request_id, int), f"the extension request gave no request_id: {asked!r}")
        check(agent.extension_status().get("status") == "pending",
              "the new extension request is not pending")
        agent.send("POST", "/api/agent/abnormal/report", {
            "event_type": "time_tamper",
            "detail": json.dumps({"expected_time_diff": 60, "actual_time_diff": 60 + TAMPER_DELTA,
                                  "delta_seconds": TAMPER_DELTA}),
        })

        step("starting Chromium")
        driver = start_browser(os.path.join(work_dir, "profile"), os.path.join(work_dir, "chromedriver.log"))
        driver.set_script_timeout(WAIT_SECONDS)
        page = Page(driver, base, screenshot_dir)

        step("the login form")
        driver.get(base + "/")
        page.wait(lambda: page.shown("#login-form") and page.shown("#login-password"),
                  "the login form to show")
        check(not page.shown("#dashboard") and not page.shown("#logout"),
              "the dashboard or the sign-out button shows before signing in")
        check(page.js("return document.activeElement && document.activeElement.id") == "login-password",
              "the password field does not have the focus")
        page.screenshot("login")

        step("a wrong password")
        page.type_into("#login-password", "not-the-password")
        page.click("#login-submit")
        page.wait(lambda: page.text("#login-error") == "密码错误。",
                  f"'密码错误。' under the form (it says {page.text('#login-error')!r})")
        check(not page.shown("#dashboard"), "the dashboard shows after a wrong password")
        page.screenshot("login_error")

        step("the right password")
        # Sent now rather than at the start, so that the card is read well inside the 90 s in
        # which the server counts a device as online, however slowly Chromium started.
        agent.send("POST", "/api/agent/heartbeat", {
            "client_time": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
            .replace("+00:00", "Z"),
            "target_username": TARGET_USER,
        })
        page.type_into("#login-password", PASSWORD)
        driver.find_element(By.CSS_SELECTOR, "#login-password").send_keys(Keys.ENTER)
        page.wait(lambda: page.shown("#dashboard") and not page.shown("#login"),
                  "the dashboard to replace the login form")
        check(page.shown("#logout"), "no sign-out button on the dashboard")
        check(page.js("return document.querySelector('#login-password').value") == "",
              "the password stays in its field after signing in")
        check("halvenor_session" not in page.js("return document.cookie"),
              "the session cookie is readable by the page's scripts (not HttpOnly)")

        step("the device card")
        page.wait(lambda: page.device_card(device_id) is not None, "the device's card")
        card = page.device_card(device_id)
        check(card["name"] == DEVICE_NAME, f"the card names {card['name']!r}, not {DEVICE_NAME!r}")
        check(card["user"] == TARGET_USER, f"the card names the child {card['user']!r}")
        check(card["online"] == "true" and "online" in card["connection"].split(),
              f"a device that just sent a heartbeat is not shown online: {card!r}")
        check(card["heartbeat"].startswith("今天 "),
              f"the last heartbeat is not shown as today: {card['heartbeat']!r}")
        check(card["used"] == "75" and card["total"] == str(DEFAULT_LIMIT) and card["percent"] == "63",
              f"the usage bar does not show 75 of 120 minutes: used {card['used']}, "
              f"total {card['total']}, percent {card['percent']}")
        check(abs(card["fillRatio"] - USED_TODAY / DEFAULT_LIMIT) < 0.02,
              f"the usage bar is filled to {card['fillRatio']:.3f}, not {USED_TODAY / DEFAULT_LIMIT:.3f}")
        check(card["usage"].startswith("今日已用 1 小时 15 分钟 / 共 2 小时")
              and "剩余 45 分钟" in card["usage"],
              f"the usage text does not say 75 of 120 minutes, 45 left: {card['usage']!r}")
        check(card["overLimit"] == "false", "75 of 120 minutes is shown as over the limit")
        check(card["dryRun"], "a new device (dry-run by default) has no dry-run badge")

        step("the week chart")
        days = card["days"]
        check(len(days) == 7, f"the week chart has {len(days)} days, not 7")
        expected_days = [(today - datetime.timedelta(days=back)).isoformat() for back in range(6, -1, -1)]
        check([d["day"] for d in days] == expected_days,
              f"the week chart's days {[d['day'] for d in days]} are not {expected_days}")
        check([d["today"] for d in days] == [False] * 6 + [True],
              "only the last day of the week chart should be marked as today")
        minutes = [0] * 7
        minutes[4] = int(USED_TWO_DAYS_AGO)
        minutes[6] = int(USED_TODAY)
        check([d["minutes"] for d in days] == minutes and [d["value"] for d in days] == [str(m) for m in minutes],
              f"the week chart shows {[d['value'] for d in days]} minutes, not {minutes}")
        for index, entry in enumerate(days):
            # The tallest of the limit and the week's days fills the track: here the limit.
            wanted = minutes[index] / DEFAULT_LIMIT * entry["trackHeight"]
            check(entry["trackHeight"] > 0 and abs(entry["barHeight"] - wanted) <= 1.5,
                  f"the bar of {entry['day']} is {entry['barHeight']:.1f} px high, not {wanted:.1f}")

        step("the pending extension request")
        request_selector = f'#pending .pending-request[data-request-id="{request_id}"]'
        page.wait(lambda: page.shown(request_selector), "the pending extension request")
        check(page.text(f"{request_selector} .request-minutes") == str(REQUESTED_MINUTES),
              f"the request shows {page.text(request_selector + ' .request-minutes')!r} minutes")
        check(page.text(f"{request_selector} .request-device") == DEVICE_NAME,
              "the request does not name the device")
        check(page.js(f"return document.querySelector('{request_selector} .approve-minutes').value")
              == str(REQUESTED_MINUTES), "the minutes to approve do not start at the asked ones")
        check(not page.shown("#pending-empty"), "'no pending requests' shows beside a request")

        step("the clock-change event")
        event = page.js(r"""
            const item = document.querySelector('#events .event[data-event-type="time_tamper"]');
            if (!item) return null;
            const text = (s) => { const e = item.querySelector(s); return e ? e.textContent.trim() : null; };
            return { type: text('.event-type'), device: text('.event-device'), time: text('.event-time'),
                     summary: text('.event-summary'), detail: text('.event-detail') };""")
        check(event is not None, "the time_tamper event is not listed")
        check(event["type"] == "时间篡改" and event["device"] == DEVICE_NAME,
              f"the event does not say a clock change on {DEVICE_NAME}: {event!r}")
        check(event["summary"] == f"孩子电脑的时钟被改动了约 {TAMPER_DELTA} 秒。",
              f"the event's summary is {event['summary']!r}")
        check(event["time"].startswith("今天 ") and f'"delta_seconds": {TAMPER_DELTA}' in event["detail"],
              f"the event's time or detail is wrong: {event!r}")
        page.screenshot("dashboard")

        step("approving other minutes than asked")
        page.type_into(f"{request_selector} .approve-minutes", str(APPROVED_MINUTES))
        page.click(f"{request_selector} .approve")
        page.wait(lambda: not page.js(f"return Boolean(document.querySelector('{request_selector}'))")
                  and page.shown("#pending-empty"), "the approved request to leave the list")
        page.wait(lambda: page.text("#status").startswith(f"已批准 {DEVICE_NAME} 延长 {APPROVED_MINUTES} 分钟"),
                  f"the status line to tell of the approval (it says {page.text('#status')!r})")
        status = agent.extension_status()
        check(status == {"approved": True, "approved_minutes": APPROVED_MINUTES, "status": "approved"},
              f"the agent is told {status!r}, not an approval of {APPROVED_MINUTES} minutes")
        policy = agent.policy()
        check(policy.get("temp_extension_minutes") == APPROVED_MINUTES,
              f"the agent's policy gives {policy.get('temp_extension_minutes')!r} extra minutes, "
              f"not {APPROVED_MINUTES}")
        check(policy.get("remaining_minutes") == DEFAULT_LIMIT + APPROVED_MINUTES - USED_TODAY,
              f"the agent's policy leaves {policy.get('remaining_minutes')!r} minutes")
        page.wait(lambda: page.device_card(device_id)["total"] == str(DEFAULT_LIMIT + APPROVED_MINUTES),
                  "the card to count the approved minutes")
        card = page.device_card(device_id)
        check(f"（含批准的 {APPROVED_MINUTES} 分钟）" in card["usage"],
              f"the usage text does not mention the approved minutes: {card['usage']!r}")
        page.screenshot("after_approval")

        step("the policy form")
        page.click(f'#devices .edit-policy[data-device-id="{device_id}"]')
        page.wait(lambda: page.js("return document.querySelector('#policy-dialog').open"),
                  "the policy dialog to open")
        check(page.text("#policy-title") == f"修改策略 · {DEVICE_NAME}",
              f"the dialog's title is {page.text('#policy-title')!r}")
        check(page.js("return document.querySelector('#policy-daily-limit').value") == str(DEFAULT_LIMIT),
              "the daily limit field does not start at the device's limit")
        check(page.js("return document.querySelector('#policy-form').dataset.deviceId") == device_id,
              "the form is not for this device")
        page.screenshot("policy_form")

        # Counts the page's changes, so a refused value is seen to send none.
        page.js("""
            window.policyWrites = 0;
            const original = window.fetch;
            window.fetch = (...args) => {
              if (args[1] && args[1].method === 'PUT') window.policyWrites += 1;
              return original(...args);
            };""")

        step("a daily limit out of range")
        page.type_into("#policy-daily-limit", REFUSED_LIMIT)
        page.click("#policy-save")
        error_selector = '.field-error[data-error-for="policy-daily-limit"]'
        page.wait(lambda: page.text(error_selector) == "请输入 0 到 1440 之间的整数。",
                  f"the daily limit's error (it says {page.text(error_selector)!r})")
        check(page.js("return document.querySelector('#policy-daily-limit').getAttribute('aria-invalid')")
              == "true", "the refused field is not marked invalid")
        check(page.js("return document.querySelector('#policy-message').dataset.state") == "error",
              "the form's message does not say that something needs changing")
        check(page.js("return document.activeElement && document.activeElement.id") == "policy-daily-limit",
              "the focus is not on the refused field")
        check(page.js("return window.policyWrites") == 0, "a refused value was sent to the server")
        check(agent.policy().get("daily_limit") == DEFAULT_LIMIT,
              "the daily limit changed after a refused value")
        page.screenshot("policy_error")

        step("a new daily limit")
        page.type_into("#policy-daily-limit", str(NEW_LIMIT))
        page.click("#policy-save")
        page.wait(lambda: page.js("return document.querySelector('#policy-message').dataset.state") == "ok",
                  f"the form to say it saved (it says {page.text('#policy-message')!r})")
        check(page.text(error_selector) == "", "the daily limit's error stays after a good value")
        check(page.js("return window.policyWrites") == 1,
              f"saving sent {page.js('return window.policyWrites')} changes, not 1")
        policy = agent.policy()
        check(policy.get("daily_limit") == NEW_LIMIT,
              f"the agent's daily limit is {policy.get('daily_limit')!r}, not {NEW_LIMIT}")
        check(policy.get("temp_extension_minutes") == APPROVED_MINUTES,
              "saving the policy lost the approved minutes")
        page.click("#policy-cancel")
        page.wait(lambda: not page.js("return document.querySelector('#policy-dialog').open"),
                  "the policy dialog to close")
        page.wait(lambda: page.device_card(device_id)["total"] == str(NEW_LIMIT + APPROVED_MINUTES),
                  "the card to show the new limit")

        step("a change without the CSRF token")
        policy_path = f"/api/parent/devices/{device_id}/policy"
        refused = page.fetch(policy_path, {
            "method": "PUT", "body": '{"daily_limit":1}',
            "headers": {"Content-Type": "application/json"}, "credentials": "same-origin"})
        check(refused == 403, f"a change without the CSRF token got HTTP {refused}, not 403")
        check(agent.policy().get("daily_limit") == NEW_LIMIT,
              "a change without the CSRF token changed the daily limit")
        # The same request with the page's token goes through: the token alone made the difference.
        token = page.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch('/api/parent/session', {credentials: 'same-origin'})"
            ".then((r) => r.json()).then((j) => done(j.data.csrf_token), () => done(null));")
        check(isinstance(token, str) and token, "the signed-in page's session has no CSRF token")
        accepted = page.fetch(policy_path, {
            "method": "PUT", "body": json.dumps({"daily_limit": NEW_LIMIT}),
            "headers": {"Content-Type": "application/json", "X-CSRF-Token": token},
            "credentials": "same-origin"})
        check(accepted == 200, f"the same change with the CSRF token got HTTP {accepted}, not 200")
        check(agent.policy().get("daily_limit") == NEW_LIMIT, "the daily limit moved")

        step("a phone-sized window")
        second = agent.send("POST", "/api/agent/extension/request", {"requested_minutes": 30})
        second_id = second.get("request_id")
        driver.set_window_size(390, 844)
        driver.refresh()
        second_selector = f'#pending .pending-request[data-request-id="{second_id}"]'
        page.wait(lambda: page.shown("#dashboard") and page.device_card(device_id) is not None
                  and page.shown(second_selector),
                  "the dashboard with its card and the new request after reloading on a phone")
        width = page.js("return window.innerWidth")
        check(width <= 400, f"the window is {width} px wide, not a phone's 390")
        overflow = page.js("return [document.documentElement.scrollWidth, window.innerWidth]")
        check(overflow[0] <= overflow[1],
              f"the phone-sized page is {overflow[0]} px wide in a {overflow[1]} px window")
        sticking_out = page.js("""
            return [...document.querySelectorAll('body *')]
              .filter((e) => e.getClientRects().length && e.getBoundingClientRect().right > window.innerWidth + 0.5)
              .map((e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
                          (e.className ? '.' + String(e.className).split(' ').join('.') : ''))
              .slice(0, 10);""")
        check(sticking_out == [], f"these stick out past the phone's right edge: {sticking_out}")
        page.screenshot("phone_dashboard")

        step("the policy form on a phone")
        page.click(f'#devices .edit-policy[data-device-id="{device_id}"]')
        page.wait(lambda: page.js("return document.querySelector('#policy-dialog').open"),
                  "the policy dialog to open on a phone")
        inside = page.js("""
            const dialog = document.querySelector('#policy-dialog');
            const box = dialog.getBoundingClientRect();
            return [dialog.scrollWidth, dialog.clientWidth, box.left, box.right, window.innerWidth];""")
        check(inside[0] <= inside[1] and inside[2] >= 0 and inside[3] <= inside[4] + 0.5,
              f"the policy dialog does not fit the phone (scroll, client, left, right, window): {inside}")
        page.screenshot("phone_policy_form")
        page.click("#policy-cancel")
        page.wait(lambda: not page.js("return document.querySelector('#policy-dialog').open"),
                  "the policy dialog to close on a phone")

        step("denying the second request on a phone")
        page.click(f"{second_selector} .deny")
        page.wait(lambda: page.shown("#pending-empty"), "the denied request to leave the list")
        status = agent.extension_status()
        check(status.get("status") == "denied" and status.get("approved") is False,
              f"the agent is told {status!r} after the denial")
        check(agent.policy().get("temp_extension_minutes") == APPROVED_MINUTES,
              "denying the second request changed the approved minutes")
        driver.set_window_size(1280, 1300)

        step("signing out")
        page.click("#logout")
        page.wait(lambda: page.shown("#login-form") and not page.shown("#dashboard"),
                  "the login form after signing out")
        check(not page.shown("#logout"), "the sign-out button stays after signing out")
        check(page.js("return document.querySelectorAll('#devices .device-card').length") == 0,
              "the device cards stay in the page after signing out")
        after = page.fetch("/api/parent/overview", {"credentials": "same-origin"})
        check(after == 401, f"the overview answers HTTP {after} after signing out, not 401")

        step("the browser's console")
        page.collect_console()
        if page.console_readable:
            unexpected = [entry for entry in page.console
                          if entry.get("level") == "SEVERE" and not expected_console_entry(entry, base)]
            check(unexpected == [], "errors in the browser's console:\n" +
                  "\n".join(f"  {entry.get('source')}: {entry.get('message')}" for entry in unexpected))
            for entry in page.console:
                print(f"console: {entry.get('level')} {entry.get('source')}: {entry.get('message')}")

        driver.quit()
        driver = None
        step("stopping the server")
        code = server.stop()
        check(code == 0, f"the server ended with {code} on SIGTERM, not 0:\n{server.output()}")
    except BaseException:
        if driver is not None:
            try:
                driver.save_screenshot(os.path.join(screenshot_dir, "server_failure.png"))
                print("the page at the failure: " + os.path.join(screenshot_dir, "server_failure.png"))
                for entry in driver.get_log("browser"):
                    print(f"console: {entry.get('level')} {entry.get('message')}")
            except Exception:
                pass
        print(server.output())
        driver_log = os.path.join(work_dir, "chromedriver.log")
        if os.path.exists(driver_log):
            with open(driver_log, errors="replace") as log:
                print("[chromedriver log, last lines]\n" + "".join(log.readlines()[-40:]))
        raise
    finally:
        if driver is not None:
            try:
                driver.quit()
            except Exception:
                pass
        server.stop()


def main(arguments):
    if len(arguments) != 2:
        print("usage: browser_test.py SERVER_BINARY SCREENSHOT_DIR", file=sys.stderr)
        return 2
    started = time.monotonic()
    work_dir = tempfile.mkdtemp(prefix="halvenor-browser-test-")
    try:
        run(os.path.abspath(arguments[0]), os.path.abspath(arguments[1]), work_dir)
    except CheckFailed as failure:
        print(f"FAILED after {checks_passed} checks: {failure}", file=sys.stderr)
        return 1
    except Exception:
        traceback.print_exc()
        print(f"FAILED after {checks_passed} checks: the test itself broke", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)
    print(f"all {checks_passed} checks passed in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
