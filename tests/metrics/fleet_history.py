#!/usr/bin/env python3
"""A day of a fleet's past as OpenMetrics, for promtool tsdb create-blocks-from openmetrics:
what Prometheus would hold had it scraped the devices once a minute for the day before END
(a Unix time) and evaluated the fleet's recording rule of streams by direction and media. Each
device streams what its fixture holds (examples/streams.json's format), but in its hours off:
every fifth hour, shifted by its place in the list, it streams nothing, so that the graphs of a
day have a shape. Test data only: the console's graphs need a day to show one. It stops six
minutes before END: Prometheus's instant queries look back five, so what the console shows as
now comes from the live scrapes alone (a device whose streams are unknown shows no old ones).

  fleet_history.py OUTPUT END NAME=FIXTURE...
"""
import json
import sys

JOB = "stream-status"
DIRECTIONS = ("outgoing", "incoming")
MEDIA = ("audio", "metadata", "video")
STATES = ("playing", "paused")
DAY = 86400
STEP = 60
# Longer than Prometheus's lookback of an instant query (5 minutes).
LIVE_ONLY = 360
# The fleet's recording rule of streams by direction and media (stream-status-rules.yml).
RECORDED = "job_direction_media:stream_status_streams:sum"


def counts(fixture):
    """The fixture's streams by (direction, media, state)."""
    with open(fixture) as f:
        streams = json.load(f)["streams"]
    result = {}
    for s in streams:
        p = s["properties"]
        key = (p["direction"].lower(), p["media"].lower(), p.get("state", "PLAYING").lower())
        result[key] = result.get(key, 0) + 1
    return result


def main():
    output, end, *specs = sys.argv[1:]
    end = int(float(end)) // STEP * STEP
    devices = []
    for spec in specs:
        name, fixture = spec.split("=", 1)
        devices.append((f"{name}:443", counts(fixture)))
    times = range(end - DAY, end - LIVE_ONLY, STEP)
    lines = ["# TYPE stream_status_streams gauge"]
    fleet = {}
    for place, (instance, streams) in enumerate(devices):
        for direction in DIRECTIONS:
            for media in MEDIA:
                for state in STATES:
                    labels = (
                        f'job="{JOB}",instance="{instance}",direction="{direction}",'
                        f'media="{media}",state="{state}"'
                    )
                    for t in times:
                        off = (t // 3600 + place) % 5 == 0
                        value = 0 if off else streams.get((direction, media, state), 0)
                        lines.append(f"stream_status_streams{{{labels}}} {value} {t}")
                        fleet[(direction, media, t)] = fleet.get((direction, media, t), 0) + value
    lines.append(f"# TYPE {RECORDED} gauge")
    for direction in DIRECTIONS:
        for media in MEDIA:
            labels = f'job="{JOB}",direction="{direction}",media="{media}"'
            for t in times:
                value = fleet[(direction, media, t)]
                lines.append(f"{RECORDED}{{{labels}}} {value} {t}")
    lines.append("# EOF")
    with open(output, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
