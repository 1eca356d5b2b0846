#!/usr/bin/env python3
"""The routes of alertmanager.yml as behaviour, through Debian's real Alertmanager: the shipped
file with only its webhook URLs pointed at a receiver of this test's, and its waits (group_wait,
group_interval, repeat_interval) divided by SCALE, so 4 hours take 36 s. Two devices with the
same alert, posted as Prometheus posts them and re-posted while they fire, must bring two
notifications, one per device; and each must be repeated no sooner than the repeat_interval
docs/monitoring.md states (scaled), nor much later. A site down, posted with its devices' own
alerts as one evaluation brings them, must be one notification for the site while another
site's single device down still gets its own. Also checks that the shipped waits are the
ones docs/monitoring.md states.

  alert_routes_test.py [ALERTMANAGER_YML MONITORING_MD]"""
import datetime
import http.server
import json
import os
import queue
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import yaml

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ALERTMANAGER = "/usr/bin/prometheus-alertmanager"
# 4 hours become 36 s and 30 s become 75 ms: a whole number of milliseconds, which is all that
# Alertmanager's durations can say.
SCALE = 400
TIMINGS = ("group_wait", "group_interval", "repeat_interval")
DEVICES = ("cam-1:443", "cam-2:443")
ALERT = {"alertname": "StreamsRejected", "severity": "warning", "job": "stream-status"}
RECEIVER = "operators"
# How often the test posts its alerts again, and how long each post keeps them firing: as
# Prometheus does, four times the resend period.
REPOST_SECONDS = 1
FIRING_SECONDS = 4 * REPOST_SECONDS
# Slack for a loaded machine, on top of every wait the configuration explains.
SLACK_SECONDS = 10

DURATION_UNITS = {"ms": 0.001, "s": 1, "m": 60, "h": 3600, "d": 86400, "w": 604800, "y": 31536000}
DOCUMENT_UNITS = {"s": 1, "second": 1, "seconds": 1, "minute": 60, "minutes": 60,
                  "hour": 3600, "hours": 3600}

failures = []


def fail(message):
    print("FAIL:", message)
    failures.append(message)


def seconds(duration):
    """The seconds of an Alertmanager duration such as 30s, 5m or 1h30m."""
    parts = re.findall(r"(\d+)(ms|[smhdwy])", duration)
    if not parts or "".join(n + unit for n, unit in parts) != duration:
        raise ValueError(f"not a duration: {duration!r}")
    return sum(int(n) * DURATION_UNITS[unit] for n, unit in parts)


def scaled(duration):
    return f"{max(1, round(seconds(duration) * 1000 / SCALE))}ms"


def documented_timings(document):
    """The waits docs/monitoring.md states, as "`group_wait` (30 s)", in seconds, by name."""
    with open(document) as f:
        text = f.read()
    found = re.findall(r"`(" + "|".join(TIMINGS) + r")`\s+\((\d+)\s+(\w+)\)", text)
    return {name: int(n) * DOCUMENT_UNITS[unit] for name, n, unit in found
            if unit in DOCUMENT_UNITS}


def shipped_timings(config):
    return {name: seconds(config["route"][name]) for name in TIMINGS if name in config["route"]}


def test_configuration(config, receiver_port):
    """A copy of CONFIG with every webhook pointed at the test's receiver, under the receiver's
    name, and every wait of every route scaled down."""
    config = json.loads(json.dumps(config))
    for receiver in config.get("receivers") or []:
        for webhook in receiver.get("webhook_configs") or []:
            webhook["url"] = f"http://127.0.0.1:{receiver_port}/{receiver['name']}"
    routes = [config["route"]]
    while routes:
        route = routes.pop()
        for name in TIMINGS:
            if name in route:
                route[name] = scaled(route[name])
        routes.extend(route.get("routes") or [])
    return config


def start_receiver(notifications):
    """A webhook receiver on a free port of 127.0.0.1 that puts each notification into the
    queue NOTIFICATIONS as (arrival, receiver, alerts), in a thread of its own."""
    class Receiver(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))))
            notifications.put((time.monotonic(), self.path.lstrip("/"), body["alerts"]))
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def unused_port():
    """A port nothing listens on now; Alertmanager may still lose it, so the caller retries."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(url):
    try:
        with urllib.request.urlopen(url, timeout=2) as answer:
            return answer.status == 200
    except OSError:
        return False


def start_alertmanager(config_file, work, log, processes):
    """Starts Alertmanager on a free port and waits until it is ready; returns its URL, or None
    when it did not start. Each process started is added to PROCESSES at once, for the caller
    to stop whatever happens."""
    for _ in range(3):
        port = unused_port()
        log.seek(0)
        log.truncate()
        process = subprocess.Popen(
            [ALERTMANAGER, f"--config.file={config_file}", f"--storage.path={work}/data",
             f"--web.listen-address=127.0.0.1:{port}", "--cluster.listen-address="],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        processes.append(process)
        url = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + 20
        while process.poll() is None and time.monotonic() < deadline:
            if answers(url + "/-/ready"):
                return url
            time.sleep(0.1)
        log.seek(0)
        if process.poll() is None or "address already in use" not in log.read():
            return None
    return None


# Site yard: two of its devices down and the site's alert; site gate: one device down alone.
SITE_ALERTS = [
    {"alertname": "StreamStatusSiteDown", "severity": "critical", "job": "stream-status",
     "site": "yard"},
    *({"alertname": "StreamStatusDeviceDown", "severity": "critical", "job": "stream-status",
       "site": site, "instance": device}
      for site, device in (("yard", "cam-1:443"), ("yard", "cam-2:443"), ("gate", "cam-4:443"))),
]
SITE_EXPECTED = ["on-call StreamStatusDeviceDown:gate:cam-4:443",
                 "on-call StreamStatusSiteDown:yard:None"]


def post_alerts(url, starts_at, labels=None):
    until = (datetime.datetime.now(datetime.timezone.utc)
             + datetime.timedelta(seconds=FIRING_SECONDS))
    if labels is None:
        labels = [{**ALERT, "instance": device} for device in DEVICES]
    alerts = [{"labels": one, "startsAt": starts_at, "endsAt": until.isoformat()}
              for one in labels]
    request = urllib.request.Request(url + "/api/v2/alerts", data=json.dumps(alerts).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10):
        pass


def collect(url, notifications, seen, starts_at, deadline, enough, labels=None):
    """Keeps the alerts (the two devices', or LABELS) firing and adds each notification that
    arrives to SEEN until ENOUGH(SEEN) or DEADLINE (time.monotonic())."""
    next_post = time.monotonic()
    while not enough(seen):
        now = time.monotonic()
        if now >= deadline:
            return
        if now >= next_post:
            post_alerts(url, starts_at, labels)
            next_post = now + REPOST_SECONDS
        try:
            seen.append(notifications.get(timeout=max(0, min(deadline, next_post) - now)))
        except queue.Empty:
            pass


def of_device(seen, device):
    """The arrival of each notification that names DEVICE."""
    return [arrival for arrival, _, alerts in seen
            if any(a["labels"].get("instance") == device for a in alerts)]


def check_one_per_device(seen):
    if len(seen) != len(DEVICES):
        fail(f"{len(seen)} notifications for {len(DEVICES)} devices with the same alert")
    for _, receiver, alerts in seen:
        names = [f'{a["labels"].get("alertname")}:{a["labels"].get("instance")}:{a["status"]}'
                 for a in alerts]
        if receiver != RECEIVER or len(alerts) != 1 or alerts[0]["status"] != "firing":
            fail(f"a notification to {receiver} holds {names}, not one firing alert to {RECEIVER}")
    missing = [device for device in DEVICES if not of_device(seen, device)]
    for device in missing:
        fail(f"no notification for {device}")
    if len(seen) == len(DEVICES) and not missing:
        print(f"{len(seen)} notifications to {RECEIVER}, one per device")


def check_repeats(seen, repeat, group_interval):
    latest = repeat + 2 * group_interval + SLACK_SECONDS
    for device in DEVICES:
        arrivals = of_device(seen, device)
        if len(arrivals) < 2:
            fail(f"{device}: its notification was not repeated within {latest:.1f} s")
            continue
        gap = arrivals[1] - arrivals[0]
        if not repeat <= gap <= latest:
            fail(f"{device}: its notification repeated after {gap:.2f} s, "
                 f"not between {repeat:.2f} s and {latest:.2f} s")
        else:
            print(f"{device}: repeated after {gap:.2f} s (repeat_interval scaled: {repeat:.2f} s)")


def check_site_down(url, notifications, group_wait, group_interval):
    """The site's alert and its devices' posted together: one notification for the site, none
    for its devices, and its own for the device of the other site."""
    starts_at = datetime.datetime.now(datetime.timezone.utc).isoformat()
    seen = []
    collect(url, notifications, seen, starts_at,
            time.monotonic() + group_wait + group_interval + SLACK_SECONDS,
            lambda seen: False, SITE_ALERTS)
    got = sorted(f'{receiver} {a["labels"]["alertname"]}:{a["labels"].get("site")}:'
                 f'{a["labels"].get("instance")}'
                 for _, receiver, alerts in seen for a in alerts
                 if a["status"] == "firing" and a["labels"]["alertname"] != ALERT["alertname"])
    if got != SITE_EXPECTED:
        fail(f"a site down and another site's device: {got}, not {SITE_EXPECTED}")
    else:
        print("a site down: one notification for the site; another site's device its own")


def run(config, document, work, log):
    documented = documented_timings(document)
    shipped = shipped_timings(config)
    for name in TIMINGS:
        if documented.get(name) != shipped.get(name):
            fail(f"{name}: alertmanager.yml says {shipped.get(name, 'nothing')} s, "
                 f"docs/monitoring.md {documented.get(name, 'nothing')} s")
    # The repeat a person was promised, where the document states one.
    repeat = documented.get("repeat_interval", shipped["repeat_interval"]) / SCALE
    group_wait = shipped["group_wait"] / SCALE
    group_interval = shipped["group_interval"] / SCALE

    notifications = queue.Queue()
    receiver = start_receiver(notifications)
    alertmanagers = []
    try:
        config_file = os.path.join(work, "alertmanager.yml")
        with open(config_file, "w") as f:
            yaml.safe_dump(test_configuration(config, receiver.server_address[1]), f)
        url = start_alertmanager(config_file, work, log, alertmanagers)
        if url is None:
            log.seek(0)
            fail("Alertmanager did not start:\n" + log.read()[-3000:])
            return
        starts_at = datetime.datetime.now(datetime.timezone.utc).isoformat()
        seen = []
        started = time.monotonic()
        collect(url, notifications, seen, starts_at, started + group_wait + SLACK_SECONDS,
                lambda seen: all(of_device(seen, device) for device in DEVICES))
        # Any third notification, a group's second one, would come a group_interval later.
        collect(url, notifications, seen, starts_at, time.monotonic() + group_interval,
                lambda seen: len(seen) > len(DEVICES))
        check_one_per_device(seen)
        collect(url, notifications, seen, starts_at,
                started + group_wait + repeat + 2 * group_interval + 2 * SLACK_SECONDS,
                lambda seen: all(len(of_device(seen, device)) >= 2 for device in DEVICES))
        check_repeats(seen, repeat, group_interval)
        check_site_down(url, notifications, group_wait, group_interval)
    finally:
        for alertmanager in alertmanagers:
            stop(alertmanager)
        receiver.shutdown()
        receiver.server_close()


def stop(process):
    # Popen signals only a child it has not yet reaped, so never a PID the kernel reused.
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def main():
    config_path, document = sys.argv[1:] or (
        os.path.join(TOP, "deploy/alertmanager/alertmanager.yml"),
        os.path.join(TOP, "docs/monitoring.md"))
    # Either signal ends the run at once, through every finally, so nothing stays behind.
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, lambda received, _: sys.exit(128 + received))
    with open(config_path) as f:
        config = yaml.safe_load(f)
    with tempfile.TemporaryDirectory(prefix="alert-routes.") as work, \
            open(os.path.join(work, "alertmanager.log"), "w+") as log:
        run(config, document, work, log)
    if failures:
        sys.exit(f"alert_routes_test.py: {len(failures)} failures")
    print("the routes of alertmanager.yml behave as docs/monitoring.md says")


main()
