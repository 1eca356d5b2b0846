#!/usr/bin/python3
"""Every curl example of the documents that calls the API, run as written against the servers,
with what it sent and what came back validated against docs/openapi.yaml.

The examples are the sh blocks of README.md, HACKING.md and docs/*.md that curl
/api/stream-status.cgi, and the rows of docs/api.md's error table, each put into the command the
document gives for them. A block runs whole in sh, as a reader would paste it; only the demo's
address, or a device's address, port, certificate and password, are replaced by the test's.
curl is a wrapper that adds --trace, so every request and answer on the wire is read back, the
login's first round (401) and any redirect included, and checked as a validating proxy would:
the operation and the request's Content-Type are in the document, the status is one of the
operation's, the answer's Content-Type is one the document gives for it, its body (JSON) fits
that schema, and a 405 carries `Allow`. A request answered 200 must fit the request schema too,
and a row of the error table must get its own status and code.

  doc_curl_test.py plain NAME=PORT...
      the examples on the demo's http://127.0.0.1:8080, against each server on PORT
  doc_curl_test.py device CACERT PASSWORD NAME=digest|basic:PORT...
      the examples on a device's https:// URL, against each device server's HTTPS PORT;
      CACERT holds the name device.local, and the login is operator with PASSWORD

Environment: OPENAPI (docs/openapi.yaml). The documents are those of this checkout.
"""
import glob
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

import jsonschema
import yaml

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import checks  # noqa: E402
from checks import check  # noqa: E402

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
API = "/api/stream-status.cgi"
DEMO = "http://127.0.0.1:8080"
with open(os.environ["OPENAPI"]) as f:
    OPENAPI = yaml.safe_load(f)
RESOLVER = jsonschema.RefResolver.from_schema(OPENAPI)


def documents():
    names = ["README.md", "HACKING.md"] + sorted(glob.glob("docs/*.md", root_dir=TOP))
    return [name for name in names if os.path.exists(os.path.join(TOP, name))]


def table_cells(line):
    """The cells of a Markdown table row, with `\\|` read as a `|` inside a cell."""
    cells = re.split(r"(?<!\\)\|", line.strip().strip("|"))
    return [cell.strip().replace("\\|", "|") for cell in cells]


def examples():
    """(where, script, servers or None for both, expected (status, code) or None), in order."""
    found = []
    for name in documents():
        text = open(os.path.join(TOP, name)).read()
        for match in re.finditer(r"(?:<!-- guide-test: ([^>]*?) -->\n)?```sh\n(.*?)```", text,
                                 re.S):
            marks, script = match.group(1), match.group(2)
            if "curl" not in script or API not in script:
                continue
            line = text.count("\n", 0, match.start(2)) + 1
            servers = [m for m in (marks or "").split() if "=" not in m] or None
            found.append((f"{name}:{line}", script, servers, None))
        if name == "docs/api.md":
            found += table_examples(name, text)
    return found


def table_examples(name, text):
    """The error table's "try it" cells, put into the command its text gives for a row."""
    template = re.search(r"Each row with curl: `(curl [^`]*<try it>[^`]*)`", text)
    if not template:
        checks.fail(f"{name}:1", "no command for the error table's rows "
                    "(Each row with curl: `curl ... <try it> URL`)")
        return []
    template = " ".join(template.group(1).split())
    found, lines = [], text.split("\n")
    header = None
    for n, line in enumerate(lines, 1):
        if not line.startswith("|"):
            header = None
            continue
        cells = table_cells(line)
        if header is None:
            header = cells
            continue
        if set(line) <= set("|-: ") or header[:3] != ["code", "message", "HTTP status"]:
            continue
        row = dict(zip(header, cells))
        for code in re.findall(r"`([^`]+)`", row.get("try it", "")):
            command = code if code.startswith("curl ") else template.replace("<try it>", code)
            found.append((f"{name}:{n}", command + "\n", None,
                          (int(row["HTTP status"]), int(row["code"]))))
    if not found:
        checks.fail(f"{name}:1", "the error table (| code | message | HTTP status | ... | try "
                    "it |) gives no command to try")
    return found


def substituted(where, script, kind, server, auth, port, cacert, password):
    """The script as a reader would run it against this server, or None when it is not of
    this kind (the demo's or a device's)."""
    if kind == "plain":
        if f"{DEMO}{API}" not in script:
            return None
        return script.replace(DEMO, f"http://127.0.0.1:{port}")
    if "https://" not in script:
        return None
    replacements = [("device.crt", cacert), ("/etc/lighttpd/ssl/stream-status.crt", cacert),
                    ("/etc/nginx/ssl/stream-status.crt", cacert), (":443:", f":{port}:"),
                    ("DEVICE_ADDRESS", "127.0.0.1"),
                    ("https://device.local/", f"https://device.local:{port}/"),
                    ('"https://$DEVICE_NAME/', f'"https://$DEVICE_NAME:{port}/'),
                    ("-u operator ", f"-u {shlex.quote('operator:' + password)} ")]
    for old, new in replacements:
        script = script.replace(old, new)
    # The documents' own word for a device with nginx: drop --digest, which is lighttpd's.
    if auth == "basic":
        script = script.replace("--digest ", "")
    if f":{port}/" not in script or password not in script:
        checks.fail(f"{where} ({server})", "found neither a device's address and port nor its "
                    "login to replace")
        return None
    return script


def parse_trace(path):
    """The exchanges of one curl --trace file: [(sent head, sent body, received head, received
    body)], where a new sent head starts a new exchange."""
    exchanges, part, kind = [], None, None
    with open(path, errors="replace") as trace:
        for line in trace:
            head = re.match(r"^(=>|<=) (Send|Recv) (header|data)", line)
            if head:
                kind = (head.group(2), head.group(3))
                if kind == ("Send", "header") and (not exchanges or exchanges[-1][2]):
                    exchanges.append([b"", b"", b"", b""])
                part = {("Send", "header"): 0, ("Send", "data"): 1,
                        ("Recv", "header"): 2, ("Recv", "data"): 3}[kind]
                continue
            if line.startswith(("==", "=>", "<=")):
                part = None  # curl's own lines, and the TLS records around what HTTP sent
                continue
            hexes = re.match(r"^[0-9a-f]{4}: ((?:[0-9a-f]{2} ){1,16})", line)
            if part is not None and hexes and exchanges:
                exchanges[-1][part] += bytes.fromhex(hexes.group(1))
    return exchanges


def fields(head):
    """(first line, {lower-case name: value}) of an HTTP head; the last of several heads (a
    100 Continue) for an answer."""
    blocks = [b for b in head.decode(errors="replace").split("\r\n\r\n") if b.strip()]
    lines = blocks[-1].split("\r\n") if blocks else [""]
    named = {}
    for line in lines[1:]:
        key, _, value = line.partition(":")
        named[key.strip().lower()] = value.strip()
    return lines[0], named


def media_type(value):
    return (value or "").split(";")[0].strip().lower()


def answer_of(operation, status):
    answer = operation.get("responses", {}).get(str(status))
    if answer and "$ref" in answer:
        answer = OPENAPI["components"]["responses"][answer["$ref"].rsplit("/", 1)[1]]
    return answer


def fits(schema, document):
    errors = list(jsonschema.Draft202012Validator(schema, resolver=RESOLVER).iter_errors(document))
    return "; ".join(f"at {e.json_path}: {e.message}" for e in errors[:3])


def validate(where, exchange, expected):
    """One exchange as a validating proxy on docs/openapi.yaml sees it; returns its status."""
    sent_head, sent_body, got_head, got_body = exchange
    request_line, sent = fields(sent_head)
    method, _, rest = request_line.partition(" ")
    path = rest.split(" ")[0].split("?")[0]
    where = f"{where}: {method} {path}"
    operation = OPENAPI["paths"].get(path, {}).get(method.lower())
    if not check(operation is not None, where, f"docs/openapi.yaml has no {method} {path}"):
        return None
    if sent_body:
        taken = operation.get("requestBody", {}).get("content", {})
        check(media_type(sent.get("content-type")) in taken, where,
              f"sends a body as Content-Type {sent.get('content-type')!r}; docs/openapi.yaml "
              f"takes {', '.join(taken) or 'no body'}")
    status_line, got = fields(got_head)
    try:
        status = int(status_line.split()[1])
    except (IndexError, ValueError):
        checks.fail(where, f"no answer: {status_line!r}")
        return None
    answer = answer_of(operation, status)
    if not check(answer is not None, where, f"answered {status}, which docs/openapi.yaml does "
                 f"not give for {method}: it gives {', '.join(operation.get('responses', {}))}"):
        return status
    given = answer.get("content", {})
    got_type = media_type(got.get("content-type"))
    if given and check(got_type in given, where, f"answered {status} as Content-Type "
                       f"{got.get('content-type')!r}; docs/openapi.yaml gives {', '.join(given)}"):
        if got_type == "application/json":
            try:
                document = json.loads(got_body)
            except ValueError:
                checks.fail(where, f"answered {status} with a body that is no JSON: "
                            f"{got_body[:120]!r}")
                return status
            wrong = fits(given[got_type]["schema"], document)
            check(not wrong, where,
                  f"the {status} answer is not as docs/openapi.yaml says: {wrong}")
            if expected and status == expected[0]:
                code = document.get("error", {}).get("code") if isinstance(document, dict) else None
                check(code == expected[1], where, f"answered error {code}; the table's row says "
                      f"{expected[1]}")
    for header, spec in answer.get("headers", {}).items():
        if "$ref" in spec:
            spec = OPENAPI["components"]["headers"][spec["$ref"].rsplit("/", 1)[1]]
        if spec.get("required") or header == "Content-Length":
            check(header.lower() in got, where, f"the {status} answer has no {header} header, "
                  "which docs/openapi.yaml says it carries")
    if status == 200 and sent_body:
        try:
            request = json.loads(sent_body)
        except ValueError:
            request = None
        schema = operation["requestBody"]["content"]["application/json"]["schema"]
        wrong = "no JSON" if request is None else fits(schema, request)
        check(not wrong, where, f"answered 200 to a request docs/openapi.yaml refuses: {wrong}")
    return status


def run(where, script, expected, server):
    """Runs one example through sh with curl tracing; validates what went over the wire."""
    where = f"{where} ({server})"
    with tempfile.TemporaryDirectory() as scratch:
        traces = os.path.join(scratch, "traces")
        os.mkdir(traces)
        wrapper = os.path.join(scratch, "curl")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec /usr/bin/curl --trace "$(mktemp "$TRACES/XXXXXX")" '
                    '--max-time 30 "$@"\n')
        os.chmod(wrapper, 0o755)
        env = {**os.environ, "PATH": f"{scratch}:{os.environ['PATH']}", "TRACES": traces,
               "DEVICE_NAME": "device.local"}
        done = subprocess.run(["sh", "-ec", script], env=env, capture_output=True, timeout=60,
                              stdin=subprocess.DEVNULL)
        check(done.returncode == 0, where, f"exits with {done.returncode}: "
              f"{(done.stderr or done.stdout)[-300:]!r}")
        exchanges = [e for name in sorted(os.listdir(traces))
                     for e in parse_trace(os.path.join(traces, name))]
    if not check(exchanges, where, "curl sent nothing"):
        return
    statuses = [validate(where, e, expected) for e in exchanges]
    if expected:
        check(statuses[-1] == expected[0], where, f"answered {statuses[-1]}; the table's row "
              f"says {expected[0]}")


def main():
    kind, *args = sys.argv[1:]
    cacert = password = None
    if kind == "device":
        cacert, password, *args = args
    found = examples()
    ran = 0
    for spec in args:
        server, _, rest = spec.partition("=")
        auth, port = rest.split(":") if kind == "device" else (None, rest)
        for where, script, servers, expected in found:
            if servers and server not in servers:
                continue
            command = substituted(where, script, kind, server, auth, port, cacert, password)
            if command is not None:
                run(where, command, expected, server)
                ran += 1
    check(ran > 0, "the documents", f"no curl example of the API for {kind} servers")
    return checks.report(f"{ran} curl examples of the documents ran on {', '.join(args)}, "
                         "each exchange as docs/openapi.yaml says")


if __name__ == "__main__":
    sys.exit(main())
