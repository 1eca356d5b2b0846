#!/usr/bin/env python3
"""The streams a device shows, against what it should show.

    streams.py answer FIXTURE ANSWER   the API's answer holds exactly the fixture's streams
    streams.py page ANSWER HTML        the page's table holds a row for each stream answered
"""
import html
import json
import re
import sys


def fixture_ids(path):
    with open(path, encoding="utf-8") as f:
        return sorted(s["properties"]["id"] for s in json.load(f)["streams"])


def answered(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    try:
        return json.loads(text)["data"]["streams"]
    except (ValueError, KeyError, TypeError):
        sys.exit(f"not an answer with streams: {text[:300]!r}")


def check_answer(fixture, answer):
    ids = sorted(s["id"] for s in answered(answer))
    want = fixture_ids(fixture)
    if ids != want:
        sys.exit(f"the API answered the streams {ids}, the fixture has {want}")
    print(f"the API answered the fixture's {len(ids)} streams")


def check_page(answer, page):
    with open(page, encoding="utf-8", errors="replace") as f:
        dom = f.read()
    body = re.search(r"<tbody[^>]*>(.*?)</tbody>", dom, re.S)
    rows = re.findall(r"<tr[ >].*?</tr>", body.group(1), re.S) if body else []
    streams = answered(answer)
    missing = [s["path"] for s in streams
               if not any(f">{html.escape(s['path'], quote=False)}<" in row for row in rows)]
    if not streams or missing or len(rows) != len(streams):
        sys.exit(f"the page shows {len(rows)} rows for {len(streams)} streams; "
                 f"missing: {missing}; its text: {re.sub(r'<[^>]*>', ' ', dom)[:400]!r}")
    print(f"the page shows the {len(rows)} streams")


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] not in ("answer", "page"):
        sys.exit(__doc__)
    (check_answer if sys.argv[1] == "answer" else check_page)(sys.argv[2], sys.argv[3])
