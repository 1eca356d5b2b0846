#!/usr/bin/env python3
"""Waits until an instant query of Prometheus' HTTP API gives the wanted answer; prints it.

  await_prometheus.py URL QUERY SECONDS value WANTED
      the query gives exactly one sample, and its value is WANTED
  await_prometheus.py URL QUERY SECONDS label NAME WANTED
      the query gives samples, and one of them has the label NAME with the value WANTED
  await_prometheus.py URL QUERY SECONDS every NAME WANTED
      the query gives samples, and each of them has the label NAME with the value WANTED

Exits 1 with the last answer when the time runs out. Each answer is a scrape Prometheus made,
so waiting for it waits for the real event, not for a fixed time."""
import json
import sys
import time
import urllib.parse
import urllib.request


def query(url, promql):
    with urllib.request.urlopen(url + "/api/v1/query?" + urllib.parse.urlencode({"query": promql}),
                                timeout=10) as answer:
        return json.load(answer)


def matches(result, mode, wanted):
    if mode == "value":
        return len(result) == 1 and result[0]["value"][1] == wanted[0]
    name, value = wanted
    found = [sample["metric"].get(name) == value for sample in result]
    return bool(found) and (all(found) if mode == "every" else any(found))


def main():
    url, promql, seconds, mode, *wanted = sys.argv[1:]
    deadline = time.monotonic() + float(seconds)
    while True:
        answer = query(url, promql)
        if answer.get("status") == "success" and matches(answer["data"]["result"], mode, wanted):
            print(json.dumps(answer["data"]["result"], ensure_ascii=False))
            return 0
        if time.monotonic() > deadline:
            print(f"after {seconds} s, {promql} gives: {json.dumps(answer)}", file=sys.stderr)
            return 1
        time.sleep(0.2)


sys.exit(main())
