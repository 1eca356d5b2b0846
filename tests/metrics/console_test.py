#!/usr/bin/python3
"""The fleet console (deploy/prometheus/consoles/) in headless Chromium, driven through
WebDriver, against a real Prometheus scraping simulated devices
(scripts/test.d/33-fleet-console.sh).

  console_test.py shown PROMETHEUS_URL WORK_DIR SCREENSHOT DEVICE...
      every device's row says what the device reports: whether it answers, whether its service
      runs, its streams now by direction and media; the fleet's sums; both pages' graphs drawn;
      each device's page with its streams; a screenshot of the fleet page in SCREENSHOT (and
      of the first running device's page beside it, -device.png). The graphs need a day of history
      (tests/metrics/fleet_history.py) to span their width.
  console_test.py down PROMETHEUS_URL WORK_DIR SCREENSHOT SINCE SECONDS DEVICE...
      the devices whose state is "down" are shown not answering, with dashes for their streams,
      within SECONDS of SINCE (a time.time() when their web server was stopped), and then
      their page lists StreamStatusDeviceDown firing with its cause; the others as in `shown`.

DEVICE: NAME=STATE:FIXTURE, STATE one of running, stopped (its streaming service stopped), bus
(its system bus stopped: nothing is known of its service or streams) and down (it does not
answer), FIXTURE the simulator's fixture it serves (examples/streams.json's
format). Any error in the browser's console and any request answered 400 or more fails the test.
"""
import json
import os
import sys
import time
import urllib.parse

from selenium import webdriver
from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from chromium import LoopbackService, chromium_flags  # noqa: E402

COLUMNS = [
    ("outgoing", "audio"),
    ("outgoing", "video"),
    ("outgoing", "metadata"),
    ("incoming", "audio"),
    ("incoming", "video"),
    ("incoming", "metadata"),
    ("all", ""),
]
DASH = "—"
FLEET_PAGE = "/consoles/stream-status.html"
DEVICE_PAGE = "/consoles/stream-status-device.html"


def browser(work_dir):
    profile = os.path.join(work_dir, f"chromium-profile-{os.getpid()}")
    os.makedirs(profile)
    options = webdriver.ChromeOptions()
    for flag in [*chromium_flags(profile, "1280,1200"), "--remote-debugging-pipe"]:
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    service = LoopbackService(
        executable_path="/usr/bin/chromedriver",
        log_path=os.path.join(work_dir, "chromedriver.log"),
    )
    return webdriver.Chrome(service=service, options=options)


def fail(message):
    raise AssertionError(message)


def fixture_streams(fixture, state):
    """The streams a device reports: its fixture's while its service runs, none once stopped."""
    if state in ("stopped", "bus"):
        return []
    with open(fixture) as f:
        return [s["properties"] for s in json.load(f)["streams"]]


def expected_counts(fixture, state):
    """The cells of a device's row: its fixture's streams by direction and media, or dashes
    for a device that does not answer."""
    if state in STREAMS_UNKNOWN:
        return [DASH] * len(COLUMNS)
    streams = fixture_streams(fixture, state)
    counts = []
    for direction, media in COLUMNS:
        counts.append(
            str(
                sum(
                    1
                    for s in streams
                    if direction == "all"
                    or (s["direction"].lower(), s["media"].lower()) == (direction, media)
                )
            )
        )
    return counts


SERVICE_SHOWN = {
    "running": "running",
    "stopped": "not running",
    "bus": "bus unreachable",
    "down": DASH,
}
# The states in which a device reports no streams: dashes, not zeros.
STREAMS_UNKNOWN = ("down", "bus")


class Console:
    def __init__(self, url, work_dir):
        self.url = url
        self.driver = browser(work_dir)

    def close(self):
        self.driver.quit()

    def open(self, page):
        self.driver.get(self.url + page)
        self.check_quiet(page)

    def check_quiet(self, page):
        """No error in the console, no request refused or failed, since the last look."""
        errors = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
        if errors:
            fail(f"{page}: errors in the browser's console: {errors}")
        failed = []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            params = message.get("params", {})
            if message.get("method") == "Network.responseReceived":
                response = params["response"]
                if response["status"] >= 400:
                    failed.append(f"{response['status']} {response['url']}")
            elif message.get("method") == "Network.loadingFailed":
                failed.append(f"{params.get('errorText')} (request {params.get('requestId')})")
        if failed:
            fail(f"{page}: requests that failed: {failed}")

    def row(self, table, instance):
        rows = [
            r
            for r in self.driver.find_elements(By.CSS_SELECTOR, f"#{table} tr.device")
            if r.get_attribute("data-instance") == instance
        ]
        if len(rows) != 1:
            fail(f"{table}: {len(rows)} rows for {instance}")
        row = rows[0]
        return (
            row.find_element(By.CSS_SELECTOR, "td.answers").text,
            row.find_element(By.CSS_SELECTOR, "td.service").text,
            [c.text for c in row.find_elements(By.CSS_SELECTOR, "td.streams")],
        )

    def await_graph(self, node_id, page, seconds=20):
        """The graph under node_id drawn across the day: an SVG whose widest path spans most
        of it (the fleet's history reaches a day back), a legend entry per series, the time
        axis' labels."""
        deadline = time.monotonic() + seconds
        while True:
            drawn = self.driver.execute_script(
                """
                const node = document.getElementById(arguments[0]);
                const svg = node.querySelector('svg');
                const paths = [...node.querySelectorAll('svg path')];
                return {
                  width: svg ? svg.getBoundingClientRect().width : 0,
                  drawn: Math.max(0, ...paths.map(p => p.getBBox().width)),
                  legend: [...node.querySelectorAll('.rickshaw_legend .label')]
                    .map(e => e.textContent),
                  times: [...node.querySelectorAll('.x_tick .title')].map(e => e.textContent),
                };""",
                node_id,
            )
            across = drawn["width"] > 0 and drawn["drawn"] > 0.9 * drawn["width"]
            if across and drawn["legend"] and drawn["times"]:
                self.check_quiet(page)
                return drawn
            if time.monotonic() >= deadline:
                fail(f"{page}: the graph #{node_id} was not drawn across the day: {drawn}")
            time.sleep(0.2)


def parse_devices(specs):
    devices = []
    for spec in specs:
        name, rest = spec.split("=", 1)
        state, fixture = rest.split(":", 1)
        devices.append((name, state, fixture))
    return devices


def check_fleet_page(console, devices):
    """Every device's row as it reports, the fleet's sums of the devices that answer."""
    console.open(FLEET_PAGE)
    names = sorted(
        r.get_attribute("data-instance")
        for r in console.driver.find_elements(By.CSS_SELECTOR, "#fleet-devices-table tr.device")
    )
    wanted_names = sorted(f"{name}:443" for name, _, _ in devices)
    if names != wanted_names:
        fail(f"the fleet page lists {names}, not {wanted_names}")
    totals = [0] * len(COLUMNS)
    for name, state, fixture in devices:
        wanted = (
            "no" if state == "down" else "yes",
            SERVICE_SHOWN[state],
            expected_counts(fixture, state),
        )
        got = console.row("fleet-devices-table", f"{name}:443")
        if got != wanted:
            fail(f"{name}: the row shows {got}, not {wanted}")
        if state not in STREAMS_UNKNOWN:
            totals = [t + int(c) for t, c in zip(totals, wanted[2])]
    cells = console.driver.find_elements(By.CSS_SELECTOR, "#fleet-streams td.streams")
    fleet = [c.text for c in cells]
    if fleet != [str(t) for t in totals]:
        fail(f"the fleet's streams now show {fleet}, not {totals}")
    answering = console.driver.find_element(By.ID, "fleet-answering").text
    not_running = console.driver.find_element(By.ID, "fleet-not-running").text
    unreachable = console.driver.find_element(By.ID, "fleet-bus-unreachable").text
    shown = (answering, not_running, unreachable)
    wanted = tuple(
        str(sum(1 for _, state, _ in devices if counted(state)))
        for counted in (lambda s: s != "down", lambda s: s == "stopped", lambda s: s == "bus")
    )
    if shown != wanted:
        fail(
            f"the summary says {shown[0]} answering, {shown[1]} not running and {shown[2]} with "
            f"their bus unreachable, not {', '.join(wanted)}"
        )


def check_device_page(console, name, state, fixture):
    instance = f"{name}:443"
    page = DEVICE_PAGE + "?instance=" + urllib.parse.quote(instance)
    console.open(page)
    answers = "no" if state == "down" else "yes"
    wanted = (answers, SERVICE_SHOWN[state], expected_counts(fixture, state))
    got = console.row("device-state", instance)
    if got != wanted:
        fail(f"{page}: shows {got}, not {wanted}")
    if state != "down":
        paths = sorted(s["path"] for s in fixture_streams(fixture, state))
        shown = sorted(
            r.find_elements(By.TAG_NAME, "td")[1].text
            for r in console.driver.find_elements(By.CSS_SELECTOR, "#device-streams tr.stream")
        )
        if shown != paths:
            fail(f"{page}: lists the paths {shown}, not {paths}")
        console.await_graph("device-streams-graph", page)
    return page


def alerts_shown(console):
    return {
        r.get_attribute("data-alert"): (
            r.find_element(By.CSS_SELECTOR, "td.state").text,
            r.find_elements(By.TAG_NAME, "td")[-1].text,
        )
        for r in console.driver.find_elements(By.CSS_SELECTOR, "#device-alerts tr.alert-row")
    }


def await_alert(console, page, alert, seconds):
    """The device's page lists the alert firing, with a cause."""
    deadline = time.monotonic() + seconds
    while True:
        console.open(page)
        shown = alerts_shown(console)
        if shown.get(alert, ("", ""))[0] == "firing":
            if not shown[alert][1] or shown[alert][1].startswith("An alert of another"):
                fail(f"{page}: {alert} without its cause: {shown[alert]}")
            return shown[alert][1]
        if time.monotonic() >= deadline:
            fail(f"{page}: {alert} not shown firing within {seconds} s: {shown}")
        time.sleep(1)


def device_screenshot(screenshot):
    return screenshot.replace(".png", "-device.png")


def shown(url, work_dir, screenshot, devices):
    console = Console(url, work_dir)
    try:
        check_fleet_page(console, devices)
        drawn = console.await_graph("fleet-streams-graph", FLEET_PAGE)
        print(f"the fleet page: every row right, its graph drawn ({drawn['legend']})")
        console.driver.save_screenshot(screenshot)
        for name, state, fixture in devices:
            check_device_page(console, name, state, fixture)
            if state == "running" and not os.path.exists(device_screenshot(screenshot)):
                console.driver.save_screenshot(device_screenshot(screenshot))
        print(f"each of the {len(devices)} devices' pages: its state, streams and graph")
        # Each fault's own alert on its device's page: a stopped bus is not a stopped service.
        alert_of = {"stopped": "StreamingServiceNotRunning", "bus": "DeviceBusUnreachable"}
        for name, state, _ in devices:
            if state not in alert_of:
                continue
            page = DEVICE_PAGE + "?instance=" + urllib.parse.quote(f"{name}:443")
            cause = await_alert(console, page, alert_of[state], 60)
            wrong = sorted(a for a in alerts_shown(console) if a.startswith("StreamingService"))
            if state == "bus" and wrong:
                fail(f"{page}: a device whose bus is stopped is also said to have {wrong}")
            print(f"{name}'s page: {alert_of[state]} firing, \"{cause}\"")
        console.open(DEVICE_PAGE + "?instance=nowhere.example.net:443")
        if not console.driver.find_elements(By.ID, "device-unknown"):
            fail("a device the job does not scrape gets no 'no device' answer")
    finally:
        console.close()


def down(url, work_dir, screenshot, since, seconds, devices):
    console = Console(url, work_dir)
    try:
        gone = [(n, s, f) for n, s, f in devices if s == "down"]
        deadline = since + seconds
        while True:
            try:
                check_fleet_page(console, devices)
                break
            except AssertionError as e:
                if time.time() >= deadline:
                    fail(f"not shown within {seconds} s of the fault: {e}")
                time.sleep(0.25)
        names = ", ".join(n for n, _, _ in gone)
        print(f"{names} shown down {time.time() - since:.1f} s after the fault")
        console.driver.save_screenshot(screenshot)
        for name, state, fixture in gone:
            page = check_device_page(console, name, state, fixture)
            cause = await_alert(console, page, "StreamStatusDeviceDown", 60)
            print(f"{name}'s page: StreamStatusDeviceDown firing, \"{cause}\"")
    finally:
        console.close()


def main():
    mode, url, work_dir, screenshot, *rest = sys.argv[1:]
    if mode == "shown":
        shown(url, work_dir, screenshot, parse_devices(rest))
    elif mode == "down":
        since, seconds, *specs = rest
        down(url, work_dir, screenshot, float(since), float(seconds), parse_devices(specs))
    else:
        sys.exit(f"no mode {mode}")


if __name__ == "__main__":
    main()
