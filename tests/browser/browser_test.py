#!/usr/bin/python3
"""The status page in headless Chromium, driven through WebDriver.

First the page served by the demo's lighttpd configuration, already running at BASE_URL in
front of the built program and a private bus (BUS). This test runs the stream simulator itself,
one at a time, and stops each one it started by its PID; the fixture it edits lives in WORK_DIR.

Then the page at /streams/ of each device server given as an argument, over HTTPS with its
login, its streams those of examples/streams.json. A second Chromium, started by this test,
trusts the test's certificate by its key (CERTIFICATE_SPKI) and has its login prompts answered
through DevTools (devtools.py).

Environment: BASE_URL (http://127.0.0.1:PORT), BUS, SIMULATOR, EXAMPLES (examples/streams.json),
WORK_DIR, SCREENSHOT (where the page's screenshot is written); for the device servers
DEVICE_DIR and STREAM_STATUS_BUS (for tests/device/client.py), CERTIFICATE_SPKI, TEST_USER,
TEST_PASSWORD.
Routes the stage adds: /locked/streams/ (the page, with an API that answers 401) and
/plain/streams/ (the page, with no API behind it: the server's own 404 page).
Arguments: NAME=LOGIN:HTTPS_PORT:USERS_FILE per device server, LOGIN "digest" or "basic".
"""
import contextlib
import copy
import glob
import json
import os
import selectors
import signal
import subprocess
import sys
import time
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import devtools

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "device"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import checks  # noqa: E402
from checks import check  # noqa: E402
from chromium import LoopbackService, chromium_flags  # noqa: E402

BASE = os.environ["BASE_URL"]
BUS = os.environ["BUS"]
SIMULATOR = os.environ["SIMULATOR"]
WORK_DIR = os.environ["WORK_DIR"]
FIXTURE = os.path.join(WORK_DIR, "browser-streams.json")
with open(os.environ["EXAMPLES"]) as f:
    EXAMPLES = json.load(f)

POLL_S = 2.0  # the page's poll interval
ABSENT = "—"
USER = os.environ.get("TEST_USER", "operator")
PASSWORD = os.environ.get("TEST_PASSWORD", "")
HOSTILE_AGENT = "<img src=x onerror=alert(1)>"
HOSTILE_OPTIONS = {"<b>note</b>": "<script>alert(2)</script>", "x": '"><svg onload=alert(3)>'}

# ---- The simulator ----


class Simulator:
    """One simulator process on the private bus; stopped by its PID."""

    def __init__(self, *args):
        self.process = subprocess.Popen(
            [SIMULATOR, "--address", BUS, *args, FIXTURE], stdout=subprocess.PIPE
        )
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.process.stdout, selectors.EVENT_READ)
        self.pending = b""
        line = self.line(60)
        if "ready" not in line:
            raise RuntimeError(f"the simulator did not start: {line!r}")

    def line(self, timeout):
        """The next line the simulator prints, or '' after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not self.selector.select(left):
                return ""
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                return ""
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()

    def reload(self):
        self.process.send_signal(signal.SIGHUP)
        line = self.line(10)
        if "reloaded" not in line:
            raise RuntimeError(f"the simulator did not reload: {line!r}")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.selector.close()
        self.process.stdout.close()


def replace_file(path, content):
    """Replaces the file at once, readable by all (the web server's user reads users files)."""
    with open(path + ".new", "w") as f:
        f.write(content)
    os.chmod(path + ".new", 0o644)
    os.replace(path + ".new", path)


def write_fixture(fixture):
    replace_file(FIXTURE, json.dumps(fixture))


def stream(name, **properties):
    return {"name": name, "properties": properties}


def changed_fixture(fixture):
    """One stream removed (id 3), one state changed (id 1), and one added (id 66) whose client
    chose markup for its texts."""
    fixture = copy.deepcopy(fixture)
    fixture["streams"] = [s for s in fixture["streams"] if s["properties"].get("id") != 3]
    fixture["streams"][0]["properties"]["state"] = "PAUSED"
    fixture["streams"].append(
        stream(
            "hostile_1",
            destination_address="2001:db8::7",
            destination_port=5020,
            direction="OUTGOING",
            id=66,
            media="VIDEO",
            mime="video/x-h265",
            options=HOSTILE_OPTIONS,
            path="/media/<i>clip</i>&amp;",
            source_port=50020,
            # A fixture text in <...> is GVariant text: the markup goes in as a string literal.
            user_agent=f"<'{HOSTILE_AGENT}'>",
        )
    )
    return fixture


# ---- The API, asked directly ----


def api_streams():
    body = json.dumps({"apiVersion": "1.0", "method": "getAllStreams"}).encode()
    request = urllib.request.Request(f"{BASE}/api/stream-status.cgi", data=body, method="POST")
    with urllib.request.urlopen(request, timeout=30) as response:
        return json.load(response)["data"]["streams"]


def text(value):
    return ABSENT if value is None else str(value)


def yes_no(value):
    return ("yes" if value else "no") if isinstance(value, bool) else ABSENT


def endpoint(address, port):
    host = "?" if address is None else f"[{address}]" if ":" in address else address
    return host if port is None else f"{host}:{port}"


def expected_row(s):
    """The texts the page's columns should show for one stream of the API's answer."""
    options = s.get("options")
    return [
        text(s.get("id")),
        text(s.get("media")),
        text(s.get("direction")),
        text(s.get("state")),
        f"{endpoint(s.get('source_address'), s.get('source_port'))}\u00a0→ "
        f"{endpoint(s.get('destination_address'), s.get('destination_port'))}",
        text(s.get("transport_protocol")),
        yes_no(s.get("multicast")),
        yes_no(s.get("encrypted")),
        text(s.get("mime")),
        text(s.get("path")),
        text(s.get("user_agent")),
        ", ".join(f"{k}={v}" for k, v in options.items()) if options else ABSENT,
    ]


def expected_rows(streams, key, descending=False):
    """The rows in the order the page sorts by `key` (the API's order among equals)."""
    ordered = sorted(streams, key=key, reverse=descending)  # stable, reversed or not
    return [expected_row(s) for s in ordered]


def expected_summary(streams):
    def counted(field):
        counts = {}
        for s in streams:
            counts[text(s.get(field))] = counts.get(text(s.get(field)), 0) + 1
        return ", ".join(f"{n} {value}" for value, n in sorted(counts.items()))

    n = len(streams)
    return f"{n} {'stream' if n == 1 else 'streams'} · {counted('media')} · {counted('direction')}"


# ---- The page ----


# The status page's table fits this window; its screenshot is taken in it.
WINDOW = "1440,480"


def browser():
    profile = os.path.join(WORK_DIR, "chromium-profile")
    os.makedirs(profile)
    # Headless Chromium has nobody to answer a login prompt, and a fetch waits on one forever:
    # with Basic not among its schemes, a Basic challenge reaches the page as the 401 that a
    # user who cancels the prompt would leave it with.
    with open(os.path.join(profile, "Local State"), "w") as f:
        json.dump({"auth": {"schemes": "digest,ntlm,negotiate"}}, f)
    options = webdriver.ChromeOptions()
    for flag in chromium_flags(profile, WINDOW):
        options.add_argument(flag)
    # The driver talks to Chromium over a pipe: over TCP it would look for "localhost" too.
    options.add_argument("--remote-debugging-pipe")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    service = LoopbackService(
        executable_path="/usr/bin/chromedriver",
        log_path=os.path.join(WORK_DIR, "chromedriver.log"),
    )
    return webdriver.Chrome(service=service, options=options)


def devtools_port(profile):
    """The port Chromium wrote into its profile, once the file holds both its lines (port and
    path); '' before."""
    with contextlib.suppress(FileNotFoundError):
        with open(os.path.join(profile, "DevToolsActivePort")) as f:
            port, newline, _ = f.read().partition("\n")
        return port if newline else ""
    return ""


class DeviceBrowser:
    """Chromium for the device servers, started here with its DevTools on a free loopback port
    and the driver attached to it at 127.0.0.1 (the driver's own start would reach it at
    "localhost", which a fresh root cannot resolve); every login prompt goes to `prompts`.
    It trusts the test's certificate by its key, and no other certificate error."""

    def __init__(self):
        profile = os.path.join(WORK_DIR, "chromium-device-profile")
        os.makedirs(profile)
        log = open(os.path.join(WORK_DIR, "chromium-device.log"), "w")
        self.process = subprocess.Popen(
            ["/usr/bin/chromium", *chromium_flags(profile, WINDOW),
             "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
             f"--ignore-certificate-errors-spki-list={os.environ['CERTIFICATE_SPKI']}",
             "about:blank"],
            stdout=log, stderr=log, start_new_session=True,
        )
        log.close()
        self.driver = None
        self.prompts = None
        try:
            port = wait_for(lambda: devtools_port(profile), 30)
            if not port:
                raise RuntimeError("Chromium did not open its DevTools port")
            options = webdriver.ChromeOptions()
            options.debugger_address = f"127.0.0.1:{port}"
            service = LoopbackService(
                executable_path="/usr/bin/chromedriver",
                log_path=os.path.join(WORK_DIR, "chromedriver-device.log"),
            )
            self.driver = webdriver.Chrome(service=service, options=options)
            self.prompts = devtools.LoginPrompts(
                self.driver.capabilities["goog:chromeOptions"]["debuggerAddress"]
            )
        except Exception:
            self.stop()
            raise

    def stop(self):
        if self.driver is not None:
            self.driver.quit()  # the driver's session; the browser is this test's to stop
        if self.prompts is not None:
            self.prompts.close()
        # Chromium and its helpers, the process group it leads, until none of them runs.
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.process.pid, sig)
            if wait_for(lambda: not group_running(self.process.pid), 10, step=0.1):
                break
        self.process.wait()


def group_running(group):
    """True while a process of the group runs (a zombie has exited and does not count)."""
    for stat_file in glob.glob("/proc/[0-9]*/stat"):
        with contextlib.suppress(OSError):
            with open(stat_file) as f:
                fields = f.read().rpartition(")")[2].split()
            if fields[0] != "Z" and int(fields[2]) == group:
                return True
    return False


def table_rows(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('#streams tbody tr')]"
        ".map(tr => [...tr.cells].map(td => td.textContent));"
    )


def element_text(driver, element_id):
    return driver.execute_script(
        "const e = document.getElementById(arguments[0]); return e.hidden ? '' : e.textContent;",
        element_id,
    )


def wait_for(condition, timeout, step=0.05):
    """Polls `condition` until it is true or `timeout` seconds have passed; its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def click_heading(driver, label):
    driver.find_element(By.XPATH, f"//thead//button[normalize-space()='{label}']").click()


def severe_console_entries(driver):
    return [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]


# Every URL the test's pages requested so far, themselves included (not the browser's own pages).
requested = []


def new_requests(driver):
    """The URLs the test's pages requested since the last look; kept in `requested` too."""
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message.get("method") != "Network.requestWillBeSent":
            continue
        params = message["params"]
        if params.get("documentURL", "").startswith(BASE + "/"):
            urls.append(params["request"]["url"])
    requested.extend(urls)
    return urls


# ---- The cases ----


LAPTOP_WIDTH = 1280
# The headings whose column does not end inside the table's box, and whether the table scrolls
# sideways; neither when every column shows whole.
CUT_OFF_HEADINGS = """
const box = document.querySelector('.scroll');
const right = box.getBoundingClientRect().right;
const cut = [...document.querySelectorAll('#streams thead th')]
  .filter((th) => th.getBoundingClientRect().right > right + 0.5).map((th) => th.textContent);
if (box.scrollWidth > box.clientWidth) cut.push(`${box.scrollWidth - box.clientWidth} px to scroll`);
return cut;
"""


def case_first_load(driver, screenshot):
    """The table shows exactly what the API answers, in the chosen order; the summary fits."""
    driver.get(f"{BASE}/")
    streams = api_streams()
    by_id = expected_rows(streams, key=lambda s: s["id"])
    check(wait_for(lambda: table_rows(driver) == by_id, 10), f"rows by id: {table_rows(driver)}")
    check(element_text(driver, "summary") == expected_summary(streams),
          f"summary: {element_text(driver, 'summary')!r}")
    check(element_text(driver, "updated").startswith("Last answer "),
          f"time of the last answer: {element_text(driver, 'updated')!r}")
    # A laptop's 1280 pixels show every column whole, with nothing to scroll sideways; the
    # picture is the whole page at that width, the window grown to the page's height.
    driver.set_window_size(LAPTOP_WIDTH, 480)
    cut_off = driver.execute_script(CUT_OFF_HEADINGS)
    check(cut_off == [], f"columns cut off at {LAPTOP_WIDTH} px: {cut_off}")
    chrome = driver.execute_script("return window.outerHeight - window.innerHeight;")
    height = driver.execute_script("return document.documentElement.scrollHeight;")
    driver.set_window_size(LAPTOP_WIDTH, height + chrome + 16)
    driver.save_screenshot(screenshot)

    click_heading(driver, "ID")
    check(table_rows(driver) == expected_rows(streams, key=lambda s: s["id"], descending=True),
          "rows by id, descending")
    click_heading(driver, "User agent")
    check(table_rows(driver) == expected_rows(streams, key=lambda s: s["user_agent"]),
          f"rows by user agent: {[r[10] for r in table_rows(driver)]}")
    sorted_heading = driver.execute_script(
        "return [...document.querySelectorAll('thead th[aria-sort]')]"
        ".map(th => [th.textContent, th.getAttribute('aria-sort')]);"
    )
    check(sorted_heading == [["User agent", "ascending"]], f"aria-sort: {sorted_heading}")
    click_heading(driver, "ID")

    # Where a device serves it: the page finds the API from /streams/ as well.
    driver.get(f"{BASE}/streams/")
    check(wait_for(lambda: table_rows(driver) == by_id, 10), "rows at /streams/")
    driver.get(f"{BASE}/")
    check(wait_for(lambda: table_rows(driver) == by_id, 10), "rows at / again")
    return streams


def emulate_scheme(driver, scheme):
    driver.execute_cdp_cmd(
        "Emulation.setEmulatedMedia",
        {"features": [{"name": "prefers-color-scheme", "value": scheme}]},
    )


def case_phone_dark_keyboard(driver):
    """The browser's colour preference followed; a phone's width read without sideways
    scrolling, each value labelled; sorting and pausing from the keyboard."""
    background = "return getComputedStyle(document.body).backgroundColor;"
    emulate_scheme(driver, "dark")
    check(driver.execute_script(background) == "rgb(13, 17, 23)", "dark when the browser prefers it")
    emulate_scheme(driver, "light")
    check(driver.execute_script(background) == "rgb(255, 255, 255)", "light when the browser prefers it")

    driver.execute_cdp_cmd(
        "Emulation.setDeviceMetricsOverride",
        {"width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True},
    )
    try:
        sideways = driver.execute_script(
            "const root = document.documentElement; return root.scrollWidth - root.clientWidth;"
        )
        check(sideways <= 0, f"a phone's width scrolls sideways by {sideways} px")
        label = driver.execute_script(
            "return getComputedStyle(document.querySelector('#streams tbody td'), '::before').content;"
        )
        check(label == '"ID: "', f"a card labels its values: {label}")
    finally:
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    sort_of_id = "return document.querySelector('thead th[data-column=\"id\"]').getAttribute('aria-sort');"
    driver.execute_script("document.getElementById('pause').focus();")
    keys = ActionChains(driver)
    keys.send_keys(Keys.SPACE).perform()
    check(driver.find_element(By.ID, "pause").get_attribute("aria-pressed") == "true", "Space pauses")
    keys.send_keys(Keys.SPACE).perform()
    check(driver.find_element(By.ID, "pause").get_attribute("aria-pressed") == "false", "Space resumes")
    keys.send_keys(Keys.TAB).send_keys(Keys.ENTER).perform()
    focused = driver.execute_script("return document.activeElement.textContent;")
    check(focused == "ID" and driver.execute_script(sort_of_id) == "descending",
          f"Tab reaches the first heading ({focused!r}) and Enter sorts by it")
    keys.send_keys(Keys.ENTER).perform()
    check(driver.execute_script(sort_of_id) == "ascending", "Enter again sorts the other way")


def api_requests(driver):
    """How many API requests the test's pages made since the last look at the log."""
    return sum(1 for u in new_requests(driver) if u.endswith("/api/stream-status.cgi"))


def case_hidden_tab(driver):
    """No polling while the page's tab is hidden behind another; polling again once shown."""
    page_tab = driver.current_window_handle
    api_requests(driver)
    driver.switch_to.new_window("tab")
    try:
        time.sleep(0.5)  # an answer on its way when the tab went behind
        api_requests(driver)
        time.sleep(3 * POLL_S)
        behind = api_requests(driver)
        check(behind == 0, f"{behind} requests while the tab was hidden")
    finally:
        driver.close()
        driver.switch_to.window(page_tab)
    state = driver.execute_script("return document.visibilityState;")
    check(state == "visible", f"the page's tab shown again: {state}")
    check(wait_for(lambda: api_requests(driver) > 0, POLL_S), "polling again once shown")


def case_markup_is_text(driver):
    """Texts a client chose are shown literally; no element is made from them, nothing runs."""
    hostile = [r for r in table_rows(driver) if r[0] == "66"]
    if check(len(hostile) == 1, "the stream with markup in its texts is shown"):
        check(hostile[0][10] == HOSTILE_AGENT, f"user agent shown as text: {hostile[0][10]!r}")
        check(hostile[0][9] == "/media/<i>clip</i>&amp;", f"path shown as text: {hostile[0][9]!r}")
        options = ", ".join(f"{k}={v}" for k, v in HOSTILE_OPTIONS.items())
        check(hostile[0][11] == options, f"options shown as text: {hostile[0][11]!r}")
    made = driver.execute_script(
        "return document.querySelectorAll('#streams tbody *:not(tr):not(td)').length;"
    )
    check(made == 0, f"elements made from stream texts: {made}")
    try:
        driver.switch_to.alert
        check(False, "an alert ran")
    except NoAlertPresentException:
        pass


def case_empty_text(driver, simulator, fixture):
    """A text the service reports empty is an empty cell, not the mark of a value it left out;
    the table as before once the fixture is."""
    emptied = copy.deepcopy(fixture)
    properties = next(s for s in emptied["streams"] if s["properties"].get("id") == 4)["properties"]
    properties["path"] = ""
    properties["user_agent"] = ""
    write_fixture(emptied)
    simulator.reload()
    try:
        streams = api_streams()
        emptied_stream = next(s for s in streams if s["id"] == 4)
        check(emptied_stream.get("path") == "" and emptied_stream.get("user_agent") == "",
              f"the API reports the empty texts: {emptied_stream}")
        want = expected_rows(streams, key=lambda s: s["id"])
        check(wait_for(lambda: table_rows(driver) == want, 2 * POLL_S + 0.5),
              f"empty texts shown as empty cells: {table_rows(driver)}")
    finally:
        write_fixture(fixture)
        simulator.reload()
    want = expected_rows(api_streams(), key=lambda s: s["id"])
    check(wait_for(lambda: table_rows(driver) == want, 2 * POLL_S + 0.5),
          f"the table as before once the texts are back: {table_rows(driver)}")


def case_fixture_change(driver, simulator, fixture):
    """After an edit and SIGHUP the table follows within two poll intervals, rows kept."""
    driver.execute_script(
        "for (const tr of document.querySelectorAll('#streams tbody tr')) tr.dataset.before = '1';"
    )
    fixture = changed_fixture(fixture)
    write_fixture(fixture)
    sent = time.monotonic()
    simulator.reload()
    streams = api_streams()
    want = expected_rows(streams, key=lambda s: s["id"])
    check(sorted(s["id"] for s in streams) == [1, 2, 4, 66], f"the API after the change: {streams}")
    followed = wait_for(lambda: table_rows(driver) == want, 2 * POLL_S + 0.5)
    took = time.monotonic() - sent
    check(followed, f"the table did not follow the change: {table_rows(driver)}")
    print(f"the table followed the edited fixture {took:.1f} s after SIGHUP")
    kept = driver.execute_script(
        "return [...document.querySelectorAll('#streams tbody tr')]"
        ".map(tr => [tr.cells[0].textContent, tr.dataset.before === '1']);"
    )
    check(kept == [["1", True], ["2", True], ["4", True], ["66", False]],
          f"rows kept across answers (id, same element): {kept}")
    check(element_text(driver, "summary") == expected_summary(streams), "summary after the change")
    return fixture


def stale_marked(driver):
    return driver.execute_script("return document.getElementById('streams').classList.contains('stale');")


def case_connection_lost(driver, rows):
    """No answer at all: said so, the last rows kept and marked stale, until answers return."""
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": ["*/api/stream-status.cgi"]})
    try:
        shown = wait_for(lambda: element_text(driver, "problem").startswith("Connection lost"),
                         2 * POLL_S + 1)
        check(shown, f"a lost connection shown: {element_text(driver, 'problem')!r}")
        check(table_rows(driver) == rows and stale_marked(driver), "rows kept, marked stale")
    finally:
        driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": []})
    fresh = wait_for(lambda: not stale_marked(driver) and element_text(driver, "problem") == "",
                     2 * POLL_S + 1)
    check(fresh and table_rows(driver) == rows, "fresh again once answers return")


def case_one_id_twice(driver, simulator, fixture):
    """Two streams with one id: both shown, told apart by their order; the others' rows kept."""
    driver.execute_script(
        "for (const tr of document.querySelectorAll('#streams tbody tr')) tr.dataset.before = '2';"
    )
    twice = copy.deepcopy(fixture)
    copy_of_2 = copy.deepcopy(next(s for s in twice["streams"] if s["properties"]["id"] == 2))
    copy_of_2["name"] = "video_out_2"
    copy_of_2["properties"]["path"] = "/media/second.h264"
    twice["streams"].append(copy_of_2)
    write_fixture(twice)
    simulator.reload()
    streams = api_streams()
    want = expected_rows(streams, key=lambda s: s["id"])
    check([r[0] for r in want].count("2") == 2, f"the API gives both streams with id 2: {want}")
    check(wait_for(lambda: table_rows(driver) == want, 2 * POLL_S + 0.5),
          f"both streams with id 2 shown: {table_rows(driver)}")
    keys = driver.execute_script(
        "return [...document.querySelectorAll('#streams tbody tr')]"
        ".map(tr => [tr.dataset.key, tr.dataset.before === '2']);"
    )
    check(keys == [["1#0", True], ["2#0", True], ["2#1", False], ["4#0", True], ["66#0", True]],
          f"rows keyed by id and position among equals: {keys}")
    return want


# Pause and resume: the page asks at once instead of at its next poll.
POLL_NOW = "const b = document.getElementById('pause'); b.click(); b.click();"
SORT_BY_ID = "document.querySelector('thead th[data-column=\"id\"] button').click();"
PAUSE = "document.getElementById('pause').click();"

# Faults of the page's own making: each injected into the running page, met, then taken back.
PAGE_FAULTS = {
    # A request the browser refuses to make, as it refuses a URL that carries a login (which
    # its words repeat, and the page must not show).
    "a request refused before it is sent": (
        "window.keptRequest = Request;"
        "window.Request = class { constructor() { throw new TypeError("
        "'refused by the test: https://operator:secret@device/api/'); } };",
        POLL_NOW,
        "window.Request = window.keptRequest;",
        "TypeError: refused by the test: https://device/api/",
    ),
    # A bug of the page met while it shows an answer that did come.
    "a fault while showing an answer": (
        "window.keptClock = Date.prototype.toLocaleTimeString;"
        "Date.prototype.toLocaleTimeString = () => {"
        " throw new RangeError('broken by the test'); };",
        POLL_NOW,
        "Date.prototype.toLocaleTimeString = window.keptClock;",
        "RangeError: broken by the test",
    ),
    # A bug met outside a poll, sorting; paused, so that no answer hides it. The fault is the
    # page's own call (an error thrown by the test's script would reach the page as a muted
    # "Script error."), so the browser's words for it begin as given here.
    "a fault while sorting": (
        PAUSE + "window.keptSetAttribute = Element.prototype.setAttribute;"
        "Element.prototype.setAttribute = undefined;",
        SORT_BY_ID,
        "Element.prototype.setAttribute = window.keptSetAttribute;" + SORT_BY_ID + PAUSE,
        "TypeError: ",
    ),
}


def case_page_faults(driver, rows):
    """A fault of the page is said to be the page's, never the device's; the rows are kept and
    marked stale, and the page recovers once the fault is gone."""
    for what, (inject, meet, take_back, error) in PAGE_FAULTS.items():
        driver.execute_script(inject)
        driver.execute_script(meet)
        try:
            said = "This page failed, not the device: " + error
            shown = wait_for(lambda: element_text(driver, "problem").startswith(said),
                             2 * POLL_S + 1)
            check(shown, f"{what}: shown as {element_text(driver, 'problem')!r}")
            check(table_rows(driver) == rows and stale_marked(driver),
                  f"{what}: rows kept, marked stale")
        finally:
            driver.execute_script(take_back)
            driver.execute_script(POLL_NOW)
        fresh = wait_for(lambda: not stale_marked(driver) and element_text(driver, "problem") == "",
                         2 * POLL_S + 1)
        check(fresh, f"{what}: fresh again once the fault is gone")


# The page's requests pass through the test on their way: each method asked is noted in
# window.testCalls, and while window.refuseVersion holds, each getAllStreams goes to the device
# with apiVersion 2.0, which the real program refuses with error 2100, as a device that no
# longer speaks the version agreed would. With window.untilAskedAgain, asking for the versions
# ends the refusal: the device speaks what it lists.
PASS_THROUGH = """
window.keptFetch = window.fetch;
window.testCalls = [];
window.fetch = async (request) => {
  const message = JSON.parse(await request.clone().text());
  window.testCalls.push(message.method);
  if (message.method === 'getSupportedVersions' && window.untilAskedAgain)
    window.refuseVersion = false;
  if (!window.refuseVersion || message.method !== 'getAllStreams')
    return window.keptFetch(request);
  message.apiVersion = '2.0';
  return window.keptFetch(new Request(request, { body: JSON.stringify(message) }));
};
"""
TAKE_BACK_FETCH = "window.fetch = window.keptFetch; window.refuseVersion = false;"
VERSION_REFUSED = "Error 2100: API version not supported"


def fresh_again(driver, rows):
    return wait_for(lambda: not stale_marked(driver) and element_text(driver, "problem") == ""
                    and table_rows(driver) == rows, 2 * POLL_S + 1)


def case_version_refused(driver, rows):
    """Mid-session the device refuses the version agreed (error 2100): the page says so, asks
    for the versions again and shows the streams with the version it then agrees on."""
    driver.execute_script(PASS_THROUGH + "window.refuseVersion = true; window.untilAskedAgain = true;")
    try:
        shown = wait_for(lambda: element_text(driver, "problem") == VERSION_REFUSED, 2 * POLL_S + 1)
        check(shown, f"a refused version shown: {element_text(driver, 'problem')!r}")
        check(fresh_again(driver, rows), "fresh again with the version agreed anew: rows "
              f"{table_rows(driver)}, said {element_text(driver, 'problem')!r}")
        calls = driver.execute_script("return window.testCalls;")
        refused = calls.index("getAllStreams") if "getAllStreams" in calls else len(calls)
        check(calls[refused + 1:refused + 3] == ["getSupportedVersions", "getAllStreams"],
              f"the versions asked for again after the refusal: {calls}")
    finally:
        driver.execute_script(TAKE_BACK_FETCH)


def case_failures_in_a_row(driver, rows):
    """Two failures in a row, no answer between them: only the latest is said."""
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": ["*/api/stream-status.cgi"]})
    try:
        lost = "Connection lost: the device did not answer."
        check(wait_for(lambda: element_text(driver, "problem") == lost, 2 * POLL_S + 1),
              f"the first failure shown: {element_text(driver, 'problem')!r}")
        driver.execute_script(PASS_THROUGH + "window.refuseVersion = true; window.untilAskedAgain = false;")
    finally:
        driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": []})
    try:
        check(wait_for(lambda: element_text(driver, "problem") == VERSION_REFUSED, 2 * POLL_S + 1),
              f"the second failure alone shown: {element_text(driver, 'problem')!r}")
    finally:
        driver.execute_script(TAKE_BACK_FETCH)
    check(fresh_again(driver, rows), f"fresh again: said {element_text(driver, 'problem')!r}")


def case_service_fails(driver, simulator, rows):
    """A failing service: error 1100 and its message shown, the last rows kept, marked stale.

    The page is paused while the failing simulator takes the healthy one's place, so that the
    moment without an owner (truly no streams) is not what the page shows as its last answer."""
    driver.find_element(By.ID, "pause").click()
    check(driver.find_element(By.ID, "pause").get_attribute("aria-pressed") == "true", "paused")
    simulator.stop()
    failing = Simulator("--fault", "error")
    try:
        driver.find_element(By.ID, "pause").click()
        shown = wait_for(lambda: "1100" in element_text(driver, "problem"), 2 * POLL_S + 1)
        problem = element_text(driver, "problem")
        check(shown and problem == "Error 1100: Internal error", f"the failure shown: {problem!r}")
        check(table_rows(driver) == rows, "the last good rows kept")
        check(stale_marked(driver), "the kept rows marked stale")
        check(element_text(driver, "updated").startswith("Stale"),
              f"said to be stale: {element_text(driver, 'updated')!r}")
    finally:
        failing.stop()


def case_no_streams(driver):
    """No streams, and no streaming service at all: the API answers both with an empty list, so
    the page says that either may be the case and where to tell them apart."""
    said = ("No streams right now. The device answers with the same empty list when its streaming "
            "service is not running: check the service's status on the device, or the fleet's "
            "monitoring (the alert StreamingServiceNotRunning).")

    def empty_list_said(what):
        shown = wait_for(lambda: table_rows(driver) == [] and element_text(driver, "empty") != "",
                         2 * POLL_S + 1)
        note = " ".join(element_text(driver, "empty").split())
        check(shown and note == said, f"{what}: the empty list said as {note!r}")
        check(element_text(driver, "problem") == "",
              f"{what}: a problem shown: {element_text(driver, 'problem')!r}")

    empty_list_said("no streaming service")  # case_service_fails stopped the last simulator
    write_fixture({"streams": []})
    idle = Simulator()
    try:
        empty_list_said("a service without streams")
    finally:
        idle.stop()


def case_not_the_api(driver):
    """An API URL that needs a login, and one where the server answers its own page."""
    driver.get(f"{BASE}/locked/streams/")
    shown = wait_for(lambda: "login" in element_text(driver, "problem"), 10)
    check(shown and "401" in element_text(driver, "problem"),
          f"the login is asked for: {element_text(driver, 'problem')!r}")
    check(table_rows(driver) == [], "no rows without an answer")
    driver.get(f"{BASE}/plain/streams/")
    shown = wait_for(lambda: "404" in element_text(driver, "problem"), 10)
    check(shown, f"a server page shown by its status: {element_text(driver, 'problem')!r}")


# ---- The device servers ----


def device_streams(login, port):
    """The streams the device server's API answers, asked with the test's login."""
    import client  # tests/device: reads DEVICE_DIR on import, which the demo's cases do without

    user = client.Digest("SHA-256") if login == "digest" else client.Basic()
    answer = user.request(port, "POST", client.API,
                          b'{"apiVersion":"1.0","method":"getAllStreams"}')
    return json.loads(answer.body)["data"]["streams"]


@contextlib.contextmanager
def login_removed(users_file):
    """The device's users file without the test's user for a while, as after its removal."""
    with open(users_file) as f:
        kept = f.read()
    replace_file(users_file, "")
    try:
        yield
    finally:
        replace_file(users_file, kept)


def case_device(device_browser, name, login, port, users_file):
    """The page of one device server over HTTPS: opened with the login in its URL (every prompt
    cancelled, so the URL's login alone must do) it shows the API's answer; with the login gone
    from the device it says a login is needed; logged in at the prompt it shows the streams."""
    driver, prompts = device_browser.driver, device_browser.prompts
    page = f"https://127.0.0.1:{port}/streams/"
    want = expected_rows(device_streams(login, port), key=lambda s: s["id"])
    check(len(want) == len(EXAMPLES["streams"]), f"{name}: the API's answer: {want}")

    prompts.login, prompts.asked = None, []
    driver.get(f"https://{USER}:{PASSWORD}@127.0.0.1:{port}/streams/")
    # A certificate refused or the login not taken: the browser's page, not the status page.
    if not check(driver.title == "Streams", f"{name}: not the status page: {driver.title!r}"):
        return
    check(wait_for(lambda: table_rows(driver) == want, 10),
          f"{name}, the login in the URL: rows {table_rows(driver)}, "
          f"said {element_text(driver, 'problem')!r}")
    check(prompts.asked == [], f"{name}: a login asked for despite the URL's: {prompts.asked}")

    with login_removed(users_file):
        driver.execute_script(POLL_NOW)
        said = "A login is needed (HTTP 401): reload the page and log in."
        shown = wait_for(lambda: element_text(driver, "problem") == said, 2 * POLL_S + 1)
        check(shown, f"{name}, the login removed: {element_text(driver, 'problem')!r}")
        check(table_rows(driver) == want and stale_marked(driver),
              f"{name}, the login removed: rows kept, marked stale")

    # Reloaded and logged in at the prompt (the page itself may come from the browser's cache;
    # its API asks for the login).
    prompts.login, prompts.asked = (USER, PASSWORD), []
    driver.get(page)
    check(wait_for(lambda: table_rows(driver) == want, 10),
          f"{name}, logged in at the prompt: rows {table_rows(driver)}, "
          f"said {element_text(driver, 'problem')!r}")
    check(prompts.asked != [], f"{name}: no login prompt answered")


def device_arguments():
    """(NAME, LOGIN, HTTPS_PORT, USERS_FILE) per argument NAME=LOGIN:HTTPS_PORT:USERS_FILE."""
    devices = []
    for spec in sys.argv[1:]:
        name, _, rest = spec.partition("=")
        login, port, users_file = rest.split(":", 2)
        devices.append((name, login, int(port), users_file))
    return devices


def case_headers():
    """The page and its files are sent with the policy the page is written for."""
    for path in ("/", "/status.js", "/status.css", "/favicon.svg", "/streams/"):
        with urllib.request.urlopen(f"{BASE}{path}", timeout=10) as response:
            check(response.headers.get("Content-Security-Policy")
                  == "default-src 'self'; frame-ancestors 'none'",
                  f"{path}: Content-Security-Policy {response.headers.get('Content-Security-Policy')!r}")
    with urllib.request.urlopen(f"{BASE}/status.js", timeout=10) as response:
        check(response.headers.get("Content-Type", "").startswith("text/javascript"),
              "the module is sent as JavaScript")


def main():
    screenshot = os.environ["SCREENSHOT"]
    fixture = EXAMPLES
    write_fixture(fixture)
    case_headers()
    simulator = Simulator()
    driver = None
    try:
        driver = browser()
        started = time.monotonic()
        case_first_load(driver, screenshot)
        case_phone_dark_keyboard(driver)
        case_hidden_tab(driver)
        changed = case_fixture_change(driver, simulator, fixture)
        case_markup_is_text(driver)
        case_empty_text(driver, simulator, changed)
        rows = case_one_id_twice(driver, simulator, changed)
        console = severe_console_entries(driver)
        check(console == [], f"console errors in the normal run: {console}")
        case_connection_lost(driver, rows)
        case_page_faults(driver, rows)
        case_version_refused(driver, rows)
        case_failures_in_a_row(driver, rows)
        case_service_fails(driver, simulator, rows)
        case_no_streams(driver)
        case_not_the_api(driver)
        new_requests(driver)
        foreign = [u for u in requested if not u.startswith(BASE + "/")]
        check(foreign == [], f"requests to another origin: {foreign}")
        files = {f"{BASE}/{name}" for name in ("", "status.js", "status.css", "favicon.svg")}
        check(files <= set(requested), f"the page's own files requested: {sorted(set(requested))[:8]}")
        print(f"browser cases took {time.monotonic() - started:.1f} s")
    finally:
        if driver is not None:
            driver.quit()
        simulator.stop()
    devices = device_arguments()
    if devices:
        started = time.monotonic()
        device_browser = DeviceBrowser()
        try:
            for device in devices:
                case_device(device_browser, *device)
        finally:
            device_browser.stop()
        names = ", ".join(d[0] for d in devices)
        print(f"device cases ({names}) took {time.monotonic() - started:.1f} s")
    return checks.report("all browser cases passed")


if __name__ == "__main__":
    sys.exit(main())
