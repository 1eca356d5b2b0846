#!/usr/bin/env python3
"""Waits until an instant query of Prometheus' HTTP API gives the wanted answer; prints it.

  await_prometheus.py URL QUERY SECONDS value WANTED
      the query gives exactly one sample, and its value is WANTED
  await_prometheus.py URL QUERY SECONDS label NAME WANTED
      the query gives samples, and one of them has the label NAME with the value WANTED
  await_prometheus.py URL QUERY SECONDS every NAME WANTED
      the query gives samples, and each of them has the label NAME with the value WANTED

Exits 1 with the last answer when the time runs out. Each answer is a scrape Prometheus made,
so waiting for it waits for the real event, not for a fixed time. A Prometheus that does not
answer yet (refusing the connection while it starts, or too busy to answer within 10 s) is
asked again until the time runs out, like one whose answer is not the wanted one.

A Prometheus behind TLS and a login is asked with the authority PROMETHEUS_CA (a file) and the
login PROMETHEUS_LOGIN (USER:PASSWORD), when they are set."""
import base64
import json
import os
import socket
import ssl
import sys
import time
import urllib.error
import urllib.parse
import urllib.request


def query(url, promql):
    """The API's answer, or {"unanswered": why} when Prometheus gave none."""
    request = urllib.request.Request(url + "/api/v1/query?" + urllib.parse.urlencode({"query": promql}))
    if os.environ.get("PROMETHEUS_LOGIN"):
        request.add_header("Authorization", "Basic " + base64.b64encode(
            os.environ["PROMETHEUS_LOGIN"].encode()).decode())
    context = ssl.create_default_context(cafile=os.environ["PROMETHEUS_CA"]) \
        if os.environ.get("PROMETHEUS_CA") and url.startswith("https:") else None
    try:
        with urllib.request.urlopen(request, timeout=10, context=context) as answer:
            return json.load(answer)
    except urllib.error.HTTPError as error:
        # An error status still has the API's JSON body (a bad query, say), or a page.
        body = error.read().decode("utf-8", "replace")
        try:
            return json.loads(body)
        except ValueError:
            return {"unanswered": f"HTTP {error.code}: {body[:200]}"}
    except (urllib.error.URLError, ConnectionError, socket.timeout, ValueError) as error:
        return {"unanswered": str(error)}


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
        if answer.get("errorType") == "bad_data":
            print(f"{promql}: {json.dumps(answer)}", file=sys.stderr)  # no wait mends the query
            return 1
        if time.monotonic() > deadline:
            print(f"after {seconds} s, {promql} gives: {json.dumps(answer)}", file=sys.stderr)
            return 1
        time.sleep(0.2)


sys.exit(main())
