#!/usr/bin/python3
"""Load and a hung streaming service through the device configurations, over HTTPS with logins.

Per server, one after the other:
  load   64 clients for 30 s of getAllStreams, each sending its next request when the last is
         answered: every answer must equal the program's own; rate and latencies recorded.
  hang   the simulator stopped (SIGSTOP: it owns the name and never answers): 10 clients each
         sending getAllStreams in turn until each has had error 1100 after GLib's 25 s call
         timeout, while an eleventh sends getSupportedVersions, each answered within 1 s.
  flood  still hung, 200 concurrent getAllStreams: the server's bound holds the number of live
         program processes (peak count and memory recorded), while the page's files (with the
         login) and the login's 401 (without) are each answered within 1 s; then SIGCONT, and
         every request is answered and no program process is left.

Every request comes from a loopback address of its own (127.X.Y.Z, one series per client), as
from many users, so that the limits per client address (nginx's) do not bite: they have tests
of their own in the device stage.

Arguments: NAME=LOGIN:HTTPS_PORT:BOUND per server. Environment: as client.py, SIMULATOR_PID,
REPORT (a JSON file the figures are written to), LOAD_SECONDS (30 unless set).
"""
import concurrent.futures
import json
import os
import signal
import sys
import threading
import time

import client
from client import API

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import checks  # noqa: E402
from checks import check  # noqa: E402

SIMULATOR = int(os.environ["SIMULATOR_PID"])
LOAD_SECONDS = float(os.environ.get("LOAD_SECONDS", "30"))
ALL_STREAMS = b'{"apiVersion":"1.0","context":"load","method":"getAllStreams"}'
VERSIONS = b'{"context":"load","method":"getSupportedVersions"}'
GLIB_CALL_TIMEOUT = 25.0
PROGRAM = os.path.realpath(client.PROGRAM)

class Rotating:
    """A login whose every request comes from the next address of its own series."""

    def __init__(self, kind, series):
        self.login = client.Digest("SHA-256") if kind == "digest" else client.Basic()
        self.series, self.sent = series, 0

    def request(self, *args, **options):
        self.sent += 1
        self.login.source = (f"127.{10 + self.series % 240}.{(self.sent // 250) % 250}."
                             f"{self.sent % 250 + 1}")
        return self.login.request(*args, **options)


def login_for(kind, series):
    return Rotating(kind, series)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else None


def program_processes():
    """(count, total RSS KiB, total PSS KiB) of the running program processes."""
    count = rss = pss = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") != PROGRAM:
                continue
            with open(f"/proc/{entry}/smaps_rollup") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        count += 1
        rss += int(fields.get("Rss", "0 kB").split()[0])
        pss += int(fields.get("Pss", "0 kB").split()[0])
    return count, rss, pss


class Sampler(threading.Thread):
    """Samples the program processes every 20 ms; keeps the peaks."""

    def __init__(self):
        super().__init__(daemon=True)
        self.peak = {"processes": 0, "rss_kib": 0, "pss_kib": 0}
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            count, rss, pss = program_processes()
            self.peak = {"processes": max(self.peak["processes"], count),
                         "rss_kib": max(self.peak["rss_kib"], rss),
                         "pss_kib": max(self.peak["pss_kib"], pss)}
            time.sleep(0.02)

    def stop(self):
        self.done.set()
        self.join()
        return self.peak


def error_code(body):
    try:
        return json.loads(body)["error"]["code"]
    except (ValueError, KeyError, TypeError):
        return None


def load_clients(server, kind, port, expected, first, count, deadline):
    """`count` clients in threads of one process until the wall-clock deadline; returns
    (latencies, failures as "where: what")."""
    latencies, found = [], []
    lock = threading.Lock()

    def one_client(index):
        login = login_for(kind, index)
        while time.time() < deadline:
            start = time.monotonic()
            try:
                answer = login.request(port, "POST", API, ALL_STREAMS)
            except OSError as error:
                found.append(f"{server}: load client {index}: no answer: {error}")
                return
            took = time.monotonic() - start
            if answer.status != 200 or answer.body != expected:
                found.append(f"{server}: load client {index}: status {answer.status}, "
                             f"body {answer.body[:120]!r}")
                return
            with lock:
                latencies.append(took)

    threads = [threading.Thread(target=one_client, args=(first + i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return latencies, found


def run_load(server, kind, port, expected, clients=64, processes=8):
    # Clients in several processes, so that the client's own interpreter is not what limits
    # the rate.
    deadline = time.time() + LOAD_SECONDS
    per_process = clients // processes
    started = time.monotonic()
    with concurrent.futures.ProcessPoolExecutor(processes) as pool:
        results = list(pool.map(load_clients, [server] * processes, [kind] * processes,
                                [port] * processes, [expected] * processes,
                                range(0, clients, per_process), [per_process] * processes,
                                [deadline] * processes))
    elapsed = time.monotonic() - started
    latencies = [took for found, _ in results for took in found]
    for _, found in results:
        for failure in found:
            checks.fail(failure)
    return {"clients": clients, "seconds": round(elapsed, 1), "requests": len(latencies),
            "rate_per_s": round(len(latencies) / elapsed, 1),
            "p50_ms": round(1000 * percentile(latencies, 0.50), 1),
            "p99_ms": round(1000 * percentile(latencies, 0.99), 1)}


def run_hang_and_flood(server, kind, port, bound, expected, versions_expected):
    os.kill(SIMULATOR, signal.SIGSTOP)
    resumed = threading.Event()
    hung_answers = {}  # client -> list of (seconds, status, code)
    everyone_answered = threading.Event()
    stop_sending = threading.Event()
    lock = threading.Lock()

    def hung_client(index):
        login = login_for(kind, 100 + index)
        while not stop_sending.is_set():
            start = time.monotonic()
            try:
                answer = login.request(port, "POST", API, ALL_STREAMS, timeout=60)
            except OSError as error:
                checks.fail(f"{server}: hung client {index}", f"no answer: {error}")
                return
            took = time.monotonic() - start
            with lock:
                if resumed.is_set():
                    # Sent while hung, answered after the service came back: either answer.
                    check(answer.body == expected or error_code(answer.body) == 1100,
                          f"{server}: hung client {index} after the resume",
                          f"status {answer.status}, body {answer.body[:120]!r}")
                    return
                hung_answers.setdefault(index, []).append((took, answer.status,
                                                           error_code(answer.body)))
                if len(hung_answers) == 10:
                    everyone_answered.set()

    versions_latencies = []

    def versions_client():
        login = login_for(kind, 120)
        while not everyone_answered.is_set():
            start = time.monotonic()
            answer = login.request(port, "POST", API, VERSIONS)
            versions_latencies.append(time.monotonic() - start)
            check(answer.body == versions_expected, f"{server}: getSupportedVersions while hung",
                  f"status {answer.status}, body {answer.body[:120]!r}")
            time.sleep(0.1)

    hung = [threading.Thread(target=hung_client, args=(i,)) for i in range(10)]
    versions = threading.Thread(target=versions_client)
    started = time.monotonic()
    for thread in hung + [versions]:
        thread.start()
    everyone_answered.wait(GLIB_CALL_TIMEOUT + 20)
    stop_sending.set()
    versions.join()
    hang_seconds = time.monotonic() - started
    check(everyone_answered.is_set(), f"{server}: hang", f"only {len(hung_answers)} of 10 "
          "clients were answered")
    for index, answers in hung_answers.items():
        for took, status, code in answers:
            check(status == 500 and code == 1100, f"{server}: hung client {index}",
                  f"status {status}, error {code}")
            check(GLIB_CALL_TIMEOUT - 0.5 <= took < GLIB_CALL_TIMEOUT + 5,
                  f"{server}: hung client {index}", f"answered after {took:.1f} s")
    slowest_versions = max(versions_latencies) if versions_latencies else None
    check(slowest_versions is not None and slowest_versions < 1.0,
          f"{server}: getSupportedVersions while hung",
          f"slowest {slowest_versions} s of {len(versions_latencies)}")

    # The flood, with the service still hung. The clients of the hang still wait for their
    # next answers and count against the bound as well.
    sampler = Sampler()
    sampler.start()
    flood_answers = []

    def flood_one(index):
        login = login_for(kind, 130 + index % 100)
        login.sent = index
        try:
            answer = login.request(port, "POST", API, ALL_STREAMS, timeout=90)
        except OSError as error:
            checks.fail(f"{server}: flood request {index}", f"no answer: {error}")
            return
        flood_answers.append(answer)
        check(answer.body == expected, f"{server}: flood request {index}",
              f"status {answer.status}, body {answer.body[:120]!r}")

    flood = [threading.Thread(target=flood_one, args=(i,)) for i in range(200)]
    for thread in flood:
        thread.start()
    # Long enough for every slot to fill and stay full, well within GLib's timeout.
    time.sleep(6)
    hung_peak = dict(sampler.peak)
    # Meanwhile the server itself still answers: the page's files, and the login's 401.
    served = []
    page_login = login_for(kind, 239)
    for path in ["/streams/", "/streams/status.js", "/streams/status.css"]:
        start = time.monotonic()
        try:
            answer = page_login.request(port, "GET", path, timeout=10)
            served.append((path, answer.status, time.monotonic() - start))
        except OSError as error:
            served.append((path, str(error), time.monotonic() - start))
    start = time.monotonic()
    try:
        answer = client.exchange(port, "POST", API, ALL_STREAMS, timeout=10, source="127.250.0.1")
        served.append(("401", answer.status, time.monotonic() - start))
    except OSError as error:
        served.append(("401", str(error), time.monotonic() - start))
    for path, status, took in served:
        wanted = 401 if path == "401" else 200
        check(status == wanted and took < 1.0, f"{server}: {path} while hung and flooded",
              f"status {status} after {took:.2f} s")
    slowest_served = max(took for _, _, took in served)
    resumed.set()
    os.kill(SIMULATOR, signal.SIGCONT)
    drain_started = time.monotonic()
    for thread in flood + hung:
        thread.join(120)
    drain_seconds = time.monotonic() - drain_started
    peak = sampler.stop()
    check(len(flood_answers) == 200, f"{server}: flood", f"{len(flood_answers)} of 200 answered")
    check(peak["processes"] <= bound, f"{server}: flood",
          f"{peak['processes']} program processes at once, the bound is {bound}")
    check(hung_peak["processes"] == bound, f"{server}: flood",
          f"{hung_peak['processes']} program processes while hung, expected the bound {bound}")
    deadline = time.monotonic() + 10
    while program_processes()[0] and time.monotonic() < deadline:
        time.sleep(0.1)
    left = program_processes()[0]
    check(left == 0, f"{server}: after the flood", f"{left} program processes still running")
    return {"hang": {"clients": 10, "seconds": round(hang_seconds, 1),
                     "answers_1100": sum(len(a) for a in hung_answers.values()),
                     "slowest_1100_s": round(max((t for a in hung_answers.values()
                                                  for t, _, _ in a), default=0), 2),
                     "getSupportedVersions": len(versions_latencies),
                     "slowest_getSupportedVersions_ms": round(1000 * (slowest_versions or 0), 1)},
            "flood": {"requests": 200, "bound": bound, "peak_processes": peak["processes"],
                      "peak_rss_mib": round(peak["rss_kib"] / 1024, 1),
                      "peak_pss_mib": round(peak["pss_kib"] / 1024, 1),
                      "slowest_page_or_401_ms": round(1000 * slowest_served, 1),
                      "drain_s": round(drain_seconds, 1), "left_running": left}}


def markdown_table(report):
    """The figures as bench/README.md shows them."""
    lines = ["| server | load: requests/s | p50 ms | p99 ms | hung: 1100 answers | slowest 1100 s "
             "| getSupportedVersions while hung | slowest ms | flood: peak processes (bound) "
             "| peak RSS MiB | peak PSS MiB | page and 401 meanwhile: slowest ms | drain s "
             "| left running |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for name, f in report.items():
        load, hang, flood = f["load"], f["hang"], f["flood"]
        lines.append(f"| {name} | {load['rate_per_s']} | {load['p50_ms']} | {load['p99_ms']} "
                     f"| {hang['answers_1100']} of {hang['clients']} clients "
                     f"| {hang['slowest_1100_s']} | {hang['getSupportedVersions']} "
                     f"| {hang['slowest_getSupportedVersions_ms']} "
                     f"| {flood['peak_processes']} ({flood['bound']}) | {flood['peak_rss_mib']} "
                     f"| {flood['peak_pss_mib']} | {flood['slowest_page_or_401_ms']} "
                     f"| {flood['drain_s']} | {flood['left_running']} |")
    return "\n".join(lines)


def main():
    expected = client.run_by_hand("POST", ALL_STREAMS)[1]
    versions_expected = client.run_by_hand("POST", VERSIONS)[1]
    check(b'"streams"' in expected, "by hand", f"no streams: {expected[:200]!r}")
    report = {}
    for spec in sys.argv[1:]:
        name, _, rest = spec.partition("=")
        kind, port, bound = rest.split(":")
        port, bound = int(port), int(bound)
        figures = {"load": run_load(name, kind, port, expected)}
        print(f"{name}: load {figures['load']}", flush=True)
        figures.update(run_hang_and_flood(name, kind, port, bound, expected, versions_expected))
        print(f"{name}: hang {figures['hang']}", flush=True)
        print(f"{name}: flood {figures['flood']}", flush=True)
        report[name] = figures
    with open(os.environ["REPORT"], "w") as f:
        json.dump(report, f, indent=2)
    print(markdown_table(report))
    return checks.report("load and hung-service checks passed: " + ", ".join(report))


if __name__ == "__main__":
    sys.exit(main())
