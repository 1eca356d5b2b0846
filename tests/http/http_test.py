#!/usr/bin/python3
"""End-to-end HTTP tests: requests over loopback to a running web server that serves the program.

Each answer is compared with what the program itself writes when run by hand with the same CGI
environment against the same bus (the HTTP status must equal its Status line, the body its body
byte for byte), checked against the case's expected status and error code, and validated
against the response schema docs/openapi.yaml gives for that method and status.

Arguments: NAME=PORT:LOG[,LOG...] per server (lighttpd=18080:/tmp/x/error.log); the logs must
gain no line during the load. Environment: STREAM_STATUS_CGI,
STREAM_STATUS_BUS, FAIL_SHIM (tests/http/fail_json_dump.c built), OPENAPI.
"""
import concurrent.futures
import json
import os
import subprocess
import sys

import jsonschema
import yaml

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import checks  # noqa: E402
import raw_http  # noqa: E402
from checks import check  # noqa: E402

API = "/api/stream-status.cgi"
CGI = os.environ["STREAM_STATUS_CGI"]
BUS = os.environ["STREAM_STATUS_BUS"]
SHIM = os.environ["FAIL_SHIM"]
with open(os.environ["OPENAPI"]) as f:
    OPENAPI = yaml.safe_load(f)
# The streams examples/streams.json publishes; every one passes the program's checks.
FIXTURE_IDS = {1, 2, 3, 4}

def padded(size):
    """A getSupportedVersions request of exactly `size` bytes, padded in its context."""
    head, tail = '{"method":"getSupportedVersions","context":"', '"}'
    return (head + "x" * (size - len(head) - len(tail)) + tail).encode()


def exchange(port, method, path, body=None, chunked=False, host=None, length=None):
    """One request on its own connection; returns a raw_http.Answer. `length` is a
    Content-Length to send as it is, whatever the body's length."""
    if length is None:
        return raw_http.exchange(port, method, path, body, send_chunked=chunked, host=host,
                                 timeout=10)
    head = (f"{method} {path} HTTP/1.1\r\nHost: {host or f'127.0.0.1:{port}'}\r\n"
            f"Connection: close\r\nContent-Type: application/json\r\n"
            f"Content-Length: {length}\r\n\r\n")
    with raw_http.connect(port, timeout=10) as conn:
        conn.sendall(head.encode() + body)
        received = b""
        while chunk := conn.recv(65536):
            received += chunk
    head, _, content = received.partition(b"\r\n\r\n")
    return raw_http.Answer(*raw_http.parse_head(head), content)


def run_directly(method, body, extra_env=None):
    """The program run as a CGI by hand; returns (status, body) from its own output."""
    env = {"REQUEST_METHOD": method, "GATEWAY_INTERFACE": "CGI/1.1",
           "DBUS_SYSTEM_BUS_ADDRESS": BUS, **(extra_env or {})}
    if body is not None:
        env["CONTENT_LENGTH"] = str(len(body))
    out = subprocess.run([CGI], input=body or b"", env=env, capture_output=True,
                         timeout=20).stdout
    head, _, content = out.partition(b"\r\n\r\n")
    fields = dict(line.split(": ", 1) for line in head.decode().split("\r\n"))
    return int(fields["Status"].split()[0]), content


def response_schema(method, status):
    operation = OPENAPI["paths"][API].get(method.lower(), {})
    answer = operation.get("responses", {}).get(str(status))
    if answer is None:
        return None
    if "$ref" in answer:
        answer = OPENAPI["components"]["responses"][answer["$ref"].rsplit("/", 1)[1]]
    return answer.get("content", {}).get("application/json", {}).get("schema")


def reason(error):
    """The validator's whole reason, however long: for a oneOf, why each branch refused too."""
    text = f"at {error.json_path}: {error.message}"
    for branch in sorted(error.context, key=lambda e: list(e.relative_schema_path)):
        text += f" [branch {branch.relative_schema_path[0]}: {reason(branch)}]"
    return text


def validate(where, method, status, document):
    schema = response_schema(method, status)
    if not check(schema is not None, where, f"docs/openapi.yaml has no {method} {status}"):
        return
    resolver = jsonschema.RefResolver.from_schema(OPENAPI)
    validator = jsonschema.Draft202012Validator(schema, resolver=resolver)
    for error in validator.iter_errors(document):
        checks.fail(where, f"not as docs/openapi.yaml says {reason(error)}")


FAULT = {"LD_PRELOAD": SHIM}
SERVER_SAYS = "server"  # the server answers itself; the program is not asked

# name, method, body, expected status, expected error code (None: a success), options:
#   path: another route; chunked: send the body chunked; env: the program's extra environment
#   for the direct run; by_server: expected status per server name where servers differ;
#   servers: only these servers have the route; length: the Content-Length sent, as it is;
#   undocumented: a method docs/openapi.yaml cannot name, so no schema to validate against.
CASES = [
    ("getAllStreams", "POST", b'{"apiVersion":"1.0","context":"c1","method":"getAllStreams"}',
     200, None, {}),
    ("method in other case, major version only", "POST",
     b'{"apiVersion":"1","method":"GETALLSTREAMS"}', 200, None, {}),
    ("getSupportedVersions without a version", "POST", b'{"method":"getSupportedVersions"}',
     200, None, {}),
    ("getSupportedVersions with an accepted version", "POST",
     b'{"apiVersion":"1.0","context":"v","method":"getSupportedVersions"}', 200, None, {}),
    ("getSupportedVersions with an unknown version", "POST",
     b'{"apiVersion":"2.0","context":"v","method":"getSupportedVersions"}', 200, None, {}),
    ("version not supported", "POST", b'{"apiVersion":"2.0","method":"getAllStreams"}',
     400, 2100, {}),
    ("text after the JSON value", "POST", b'{"method":"getAllStreams"} x', 400, 2101, {}),
    ("a NUL byte in the body", "POST", b'{"method":"getSupported\0Versions"}', 400, 2101, {}),
    ("empty body with Content-Length 0", "POST", b"", 400, 2101, {}),
    ("method not supported", "POST", b'{"apiVersion":"1.0","method":"getOneStream"}',
     400, 2102, {}),
    ("method missing", "POST", b'{"apiVersion":"1.0","context":"m"}', 400, 2103, {}),
    ("getAllStreams without a version", "POST", b'{"method":"getAllStreams"}', 400, 2103, {}),
    ("exactly 256 bytes", "POST", padded(256), 200, None, {}),
    ("257 bytes", "POST", padded(257), 413, 2107, {}),
    # Above the servers' own 1 KiB cap the program is never started.
    ("2 KiB", "POST", padded(2048), 413, SERVER_SAYS, {}),
    ("chunked getAllStreams", "POST", b'{"apiVersion":"1.0","method":"getAllStreams"}',
     200, None, {"chunked": True}),
    ("chunked 257 bytes", "POST", padded(257), 413, 2107, {"chunked": True}),
    # Both servers buffer a chunked body and hand the program its length, so a NUL byte in it
    # is found as with a Content-Length.
    ("a NUL byte in a chunked body", "POST", b'{"method":"getSupported\0Versions"}', 400, 2101,
     {"chunked": True}),
    # A length the servers cannot read, or one over their 1 KiB cap, never reaches the program.
    ("Content-Length -1", "POST", b"{}", 400, SERVER_SAYS, {"length": "-1"}),
    ("Content-Length 1e3", "POST", b"{}", 400, SERVER_SAYS, {"length": "1e3"}),
    ("Content-Length past 64 bits", "POST", b"{}", 400, SERVER_SAYS,
     {"length": "18446744073709551616"}),
    ("Content-Length over 1 KiB", "POST", b"{}", 413, SERVER_SAYS, {"length": "1025"}),
    ("GET", "GET", None, 405, 2107, {}),
    ("HEAD", "HEAD", None, 405, 2107, {}),
    ("PUT", "PUT", b'{"method":"getAllStreams"}', 405, 2107, {}),
    ("DELETE", "DELETE", None, 405, 2107, {}),
    ("OPTIONS", "OPTIONS", None, 405, 2107, {}),
    # nginx answers TRACE itself, with a 405 of its own.
    ("TRACE", "TRACE", None, 405, 2107, {"by_server": {"nginx": (405, SERVER_SAYS)}}),
    # A method lighttpd does not know is its own 501; nginx hands it on. OpenAPI can name an
    # operation for the standard methods only.
    ("a method of no standard", "BREW", None, 405, 2107,
     {"by_server": {"lighttpd": (501, SERVER_SAYS)}, "undocumented": True}),
    # No Content-Length and no chunks: lighttpd wants a length (411) before it starts a CGI,
    # nginx passes an empty CONTENT_LENGTH and the program reads an empty body.
    ("POST without any length", "POST", None, 400, 2101,
     {"by_server": {"lighttpd": (411, SERVER_SAYS)}}),
    ("internal error building the answer", "POST",
     b'{"apiVersion":"1.0","method":"getAllStreams"}', 500, 1100,
     {"path": "/fault/indented", "env": {**FAULT, "FAIL_JSON_DUMP": "indented"}}),
    ("internal error building even the error", "POST",
     b'{"apiVersion":"1.0","method":"getAllStreams"}', 500, 1100,
     {"path": "/fault/all", "env": {**FAULT, "FAIL_JSON_DUMP": "all"}}),
    # nginx without request buffering hands the chunked body on as a stream with no
    # CONTENT_LENGTH: the program reads it to the end.
    ("streamed chunked getAllStreams", "POST", b'{"apiVersion":"1.0","method":"getAllStreams"}',
     200, None, {"chunked": True, "path": "/streamed", "servers": ["nginx"]}),
    ("streamed chunked 257 bytes", "POST", padded(257), 413, 2107,
     {"chunked": True, "path": "/streamed", "servers": ["nginx"]}),
]


def check_answer(where, method, body, want_status, want_code, options, got, expected=None):
    """Checks one HTTP answer; `expected` is the direct run's (status, body) when known."""
    status, content = got.status, got.body
    check(status == want_status, where, f"status {status}, expected {want_status}")
    if want_code == SERVER_SAYS:
        return
    if expected is None:
        expected = run_directly(method, body, options.get("env"))
    check(status == expected[0], where, f"status {status}, the program wrote {expected[0]}")
    check(got.header("content-type") == "application/json", where,
          f"Content-Type {got.header('content-type')}")
    check("transfer-encoding" not in got.headers, where, "the answer is chunked")
    if status == 405:
        check(got.header("allow") == "POST", where, f"Allow {got.header('allow')}")
    if method == "HEAD":
        check(content == b"", where, "HEAD answered with a body")
        check(got.header("content-length") == str(len(expected[1])), where,
              "HEAD Content-Length differs from the body's length")
        return
    check(got.header("content-length") == str(len(content)), where,
          f"Content-Length {got.header('content-length')}, received {len(content)} bytes")
    if not check(content == expected[1], where, f"body differs from the program's: {content!r}"):
        return
    document = json.loads(content)
    if not options.get("undocumented"):
        validate(where, method, status, document)
    # An answer of another status has another shape (an error where data was expected, or the
    # other way round): a failure of this case, not a KeyError that names none.
    error, data = document.get("error"), document.get("data")
    if want_code is not None:
        got_code = error.get("code") if isinstance(error, dict) else None
        got = "no error" if got_code is None else f"error {got_code}"
        check(got_code == want_code, where, f"status {status} with {got}, expected "
              f"{want_status} with error {want_code}: {content[:200]!r}")
        return
    if not check(isinstance(data, dict), where, f"status {status} with no data, expected "
                 f"{want_status} with the method's answer: {content[:200]!r}"):
        return
    request = json.loads(body)
    check(document.get("method") == request["method"], where, "method not echoed")
    check(document.get("context") == request.get("context"), where, "context not echoed")
    if "streams" in data:
        ids = {stream["id"] for stream in data["streams"]}
        check(ids == FIXTURE_IDS, where, f"stream ids {sorted(ids)}")


def run_cases(name, port):
    for case_name, method, body, status, code, options in CASES:
        if name not in options.get("servers", [name]):
            continue
        status, code = options.get("by_server", {}).get(name, (status, code))
        where = f"{name}: {case_name}"
        try:
            got = exchange(port, method, options.get("path", API), body,
                           options.get("chunked", False), length=options.get("length"))
        except (OSError, ValueError, IndexError) as error:
            checks.fail(where, f"no answer: {error}")
            continue
        check_answer(where, method, body, status, code, options, got)


# The demo answers only the loopback names, so that a web page cannot point a name of its own at
# 127.0.0.1 (DNS rebinding) and read the answers; (Host, whether answered).
DEMO_HOSTS = [("127.0.0.1:{port}", True), ("localhost:{port}", True), ("[::1]:{port}", True),
              ("127.0.0.1", True), ("localhost", True), ("attacker.example:{port}", False),
              ("127.0.0.1.attacker.example:{port}", False), ("localhost.attacker.example", False),
              ("attacker.example", False), ("[::2]:{port}", False)]


def run_host_cases(name, port):
    for host, answered in DEMO_HOSTS:
        host = host.format(port=port)
        for path, body in [(API, b'{"method":"getSupportedVersions"}'), ("/", None)]:
            where = f"{name}: Host {host}: {path}"
            answer = exchange(port, "POST" if body else "GET", path, body, host=host)
            if answered:
                check(answer.status == 200, where, f"status {answer.status}")
            else:
                check(answer.status == 403 and b"apiVersions" not in answer.body, where,
                      f"status {answer.status}, answered {answer.body[:80]!r}")


# The load mix: each kind's direct-run answer is taken once and every answer compared with it.
LOAD_KINDS = [case for case in CASES if case[0] in (
    "getAllStreams", "getSupportedVersions without a version", "GET", "HEAD",
    "text after the JSON value", "257 bytes", "chunked getAllStreams")]


def run_load(name, port, logs, total=500, parallel=16):
    sizes = {log: os.path.getsize(log) if os.path.exists(log) else 0 for log in logs}
    expected = {case[0]: run_directly(case[1], case[2]) for case in LOAD_KINDS}

    def one(i):
        case_name, method, body, status, code, options = LOAD_KINDS[i % len(LOAD_KINDS)]
        where = f"{name}: load request {i} ({case_name})"
        try:
            got = exchange(port, method, API, body, options.get("chunked", False))
        except (OSError, ValueError, IndexError) as error:
            checks.fail(where, f"no answer: {error}")
            return
        check_answer(where, method, body, status, code, options, got, expected[case_name])

    with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
        list(pool.map(one, range(total)))
    for log, size in sizes.items():
        if os.path.exists(log):
            with open(log, "rb") as f:
                f.seek(size)
                for line in f.read().decode(errors="replace").splitlines():
                    checks.fail(f"{name}: during the load", f"{log} says: {line}")


def main():
    for name in OPENAPI["components"]["schemas"]:
        jsonschema.Draft202012Validator.check_schema(OPENAPI["components"]["schemas"][name])
    for spec in sys.argv[1:]:
        name, _, rest = spec.partition("=")
        port, _, logs = rest.partition(":")
        run_cases(name, int(port))
        if name == "lighttpd":
            run_host_cases(name, int(port))
        run_load(name, int(port), logs.split(",") if logs else [])
    return checks.report("all HTTP checks passed on " + ", ".join(sys.argv[1:]), limit=50)


if __name__ == "__main__":
    sys.exit(main())
