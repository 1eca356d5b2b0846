#!/usr/bin/env python3
"""The figures of one scripts/fleet run, between two moments:

  fleet_figures.py start FILE URL PROMETHEUS_PID CGROUP
      notes the moment, Prometheus' appended samples and the devices' CPU time in FILE
  fleet_figures.py end FILE URL PROMETHEUS_PID CGROUP
      prints, since then, as cells of a Markdown table row: the share of scrapes that
      succeeded, the scrape duration's median and 99th percentile, Prometheus' resident
      memory now, the share of a core it used, the time one evaluation of all its rule groups
      took (the sum of each group's last), the samples it appended a second, and a device's
      CPU time a scrape

A device's CPU time is its cgroup's (each cgroup v2 under CGROUP holds one device's lighttpd,
fcgiwrap workers, the programs they ran, bus and simulator: the kernel counts a reaped child's
time there whether or not its parent waited for it), summed over the fleet and divided by the
scrapes Prometheus made of the devices (not of the stand-ins, target-*, which spend nothing
there). Run where URL reaches Prometheus."""
import json
import os
import sys
import time
import urllib.parse
import urllib.request


def query(url, promql):
    address = url + "/api/v1/query?" + urllib.parse.urlencode({"query": promql})
    with urllib.request.urlopen(address, timeout=30) as answer:
        return json.load(answer)["data"]["result"]


def own_metric(url, name):
    """The sum of Prometheus' own series NAME, from its /metrics (the fleet has no job for it)."""
    with urllib.request.urlopen(url + "/metrics", timeout=30) as answer:
        lines = answer.read().decode().splitlines()
    return sum(float(line.rsplit(" ", 1)[1]) for line in lines
               if line.startswith(name + "{") or line.startswith(name + " "))


def cpu_seconds_of(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_seconds(cgroup):
    """The CPU seconds of the devices' cgroups, summed."""
    usec = 0
    for device in os.scandir(cgroup):
        if not device.is_dir():
            continue
        with open(os.path.join(device.path, "cpu.stat")) as stat:
            usec += next(int(line.split()[1]) for line in stat if line.startswith("usage_usec "))
    return usec / 1e6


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
    mode, path, url, prometheus_pid, cgroup = sys.argv[1:]
    now = {"time": time.time(), "samples": own_metric(url, "prometheus_tsdb_head_samples_appended_total"),
           "cpu": cpu_seconds(cgroup), "prometheus_cpu": cpu_seconds_of(prometheus_pid)}
    if mode == "start":
        with open(path, "w") as start_file:
            json.dump(now, start_file)
        return
    with open(path) as start_file:
        start = json.load(start_file)
    window = int(now["time"] - start["time"])
    job = 'job="stream-status"'
    up_series = query(url, f"up{{{job}}}[{window}s]")
    ups = [float(value) for series in up_series for _, value in series["values"]]
    device_scrapes = sum(len(series["values"]) for series in up_series
                         if not series["metric"]["instance"].startswith("target-"))
    durations = [float(value) for series in query(url, f"scrape_duration_seconds{{{job}}}[{window}s]")
                 for _, value in series["values"]]
    if not ups:
        sys.exit(f"no scrapes in the last {window} s")
    cells = [
        f"{100 * sum(ups) / len(ups):.1f} %",
        f"{1000 * quantile(durations, 0.5):.0f} ms",
        f"{1000 * quantile(durations, 0.99):.0f} ms",
        f"{resident_mib(prometheus_pid):.0f} MiB",
        f"{(now['prometheus_cpu'] - start['prometheus_cpu']) / (now['time'] - start['time']):.2f} core",
        f"{1000 * own_metric(url, 'prometheus_rule_group_last_duration_seconds'):.0f} ms",
        f"{(now['samples'] - start['samples']) / (now['time'] - start['time']):.0f}",
        f"{1000 * (now['cpu'] - start['cpu']) / max(device_scrapes, 1):.1f} ms",
    ]
    print(" | ".join(cells))


main()
