#!/usr/bin/env python3
"""Waits until the notifications a webhook_receiver.py log holds with STATUS (firing or resolved)
are exactly the EXPECTED ones, each RECEIVER:ALERTNAME:INSTANCE; fails at once when one arrives
that is not expected, and after SECONDS when some never arrive.

  await_notifications.py LOG STATUS SECONDS EXPECTED..."""
import json
import sys
import time


def received(log, status):
    with open(log) as lines:
        alerts = [json.loads(line) for line in lines if line.strip()]
    return {f'{a["receiver"]}:{a["labels"]["alertname"]}:{a["labels"].get("instance", "")}'
            for a in alerts if a["status"] == status}


def main():
    log, status, seconds, *expected = sys.argv[1:]
    expected = set(expected)
    deadline = time.monotonic() + float(seconds)
    while True:
        got = received(log, status)
        unexpected = got - expected
        if unexpected:
            sys.exit(f"{status} notifications nobody should get: {sorted(unexpected)}")
        if got == expected:
            print(f"{len(got)} {status} notifications, as expected: {sorted(got)}")
            return
        if time.monotonic() > deadline:
            sys.exit(f"after {seconds} s, {status} notifications missing: {sorted(expected - got)}")
        time.sleep(0.5)


main()
