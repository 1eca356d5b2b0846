#!/usr/bin/env python3
"""Waits until the notifications a webhook_receiver.py log holds with STATUS (firing or resolved)
are exactly the EXPECTED ones, each RECEIVER:ALERTNAME:INSTANCE; fails at once when one arrives
that is not expected, and after SECONDS when some never arrive. With --received, prints for each
expected one the time the first of them arrived (as the log has it, seconds since the epoch)
instead of a summary. Each --allow KEY is a notification that may come or not.

  await_notifications.py [--received] [--allow KEY]... LOG STATUS SECONDS EXPECTED..."""
import json
import sys
import time


def received(log, status):
    """RECEIVER:ALERTNAME:INSTANCE of each notification with STATUS, with the time the first
    of them arrived."""
    with open(log) as lines:
        alerts = [json.loads(line) for line in lines if line.strip()]
    first = {}
    for a in alerts:
        if a["status"] == status:
            key = f'{a["receiver"]}:{a["labels"]["alertname"]}:{a["labels"].get("instance", "")}'
            first[key] = min(first.get(key, a["received"]), a["received"])
    return first


def main():
    arguments = sys.argv[1:]
    times = arguments[:1] == ["--received"]
    arguments = arguments[times:]
    allowed = set()
    while arguments[:1] == ["--allow"]:
        allowed.add(arguments[1])
        arguments = arguments[2:]
    log, status, seconds, *expected = arguments
    expected = set(expected)
    deadline = time.monotonic() + float(seconds)
    while True:
        arrived = received(log, status)
        got = set(arrived) - (allowed - expected)
        unexpected = got - expected
        if unexpected:
            sys.exit(f"{status} notifications nobody should get: {sorted(unexpected)}")
        if got == expected:
            if times:
                for key in sorted(got):
                    print(key, arrived[key])
            else:
                print(f"{len(got)} {status} notifications, as expected: {sorted(got)}")
            return
        if time.monotonic() > deadline:
            sys.exit(f"after {seconds} s, {status} notifications missing: {sorted(expected - got)}")
        time.sleep(0.5)


main()
