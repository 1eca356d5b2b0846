#!/usr/bin/env python3
"""The figures of one scripts/fleet run, between two moments:

  fleet_figures.py start FILE URL PROMETHEUS_PID DEVICES_DIR
      notes the moment, Prometheus' appended samples and the devices' CPU time in FILE
  fleet_figures.py end FILE URL PROMETHEUS_PID DEVICES_DIR
      prints, since then, as cells of a Markdown table row: the share of scrapes that
      succeeded, the scrape duration's median and 99th percentile, Prometheus' resident
      memory now, the samples it appended a second, and a device's CPU time a scrape

A device's CPU time is that of every process in its network namespace (lighttpd, its fcgiwrap
workers with the programs they ran and waited for, the bus, the simulator), summed over the
fleet and divided by the scrapes Prometheus made of it. Run where URL reaches Prometheus."""
import json
import os
import sys
import time
import urllib.parse
import urllib.request

TICKS = os.sysconf("SC_CLK_TCK")


def query(url, promql):
    address = url + "/api/v1/query?" + urllib.parse.urlencode({"query": promql})
    with urllib.request.urlopen(address, timeout=30) as answer:
        return json.load(answer)["data"]["result"]


def appended_samples(url):
    with urllib.request.urlopen(url + "/metrics", timeout=30) as answer:
        lines = answer.read().decode().splitlines()
    return sum(float(line.rsplit(" ", 1)[1]) for line in lines
               if line.startswith("prometheus_tsdb_head_samples_appended_total"))


def namespace_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/ns/net")
    except OSError:
        return None


def cpu_seconds(devices_dir):
    """The CPU seconds of every process in the devices' namespaces, summed."""
    namespaces = set()
    for device in os.listdir(devices_dir):
        with open(os.path.join(devices_dir, device, "holder")) as holder:
            namespaces.add(namespace_of(holder.read().strip()))
    ticks = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if namespace_of(pid) not in namespaces:
            continue
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks += sum(int(value) for value in fields[11:15])
    return ticks / TICKS


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


def quantile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def main():
    mode, path, url, prometheus_pid, devices_dir = sys.argv[1:]
    now = {"time": time.time(), "samples": appended_samples(url), "cpu": cpu_seconds(devices_dir)}
    if mode == "start":
        with open(path, "w") as start_file:
            json.dump(now, start_file)
        return
    with open(path) as start_file:
        start = json.load(start_file)
    window = int(now["time"] - start["time"])
    job = 'job="stream-status"'
    ups = [float(value) for series in query(url, f"up{{{job}}}[{window}s]")
           for _, value in series["values"]]
    durations = [float(value) for series in query(url, f"scrape_duration_seconds{{{job}}}[{window}s]")
                 for _, value in series["values"]]
    if not ups:
        sys.exit(f"no scrapes in the last {window} s")
    cells = [
        f"{100 * sum(ups) / len(ups):.1f} %",
        f"{1000 * quantile(durations, 0.5):.0f} ms",
        f"{1000 * quantile(durations, 0.99):.0f} ms",
        f"{resident_mib(prometheus_pid):.0f} MiB",
        f"{(now['samples'] - start['samples']) / (now['time'] - start['time']):.0f}",
        f"{1000 * (now['cpu'] - start['cpu']) / len(ups):.1f} ms",
    ]
    print(" | ".join(cells))


main()
