#!/usr/bin/python3
"""The device configurations end to end, as installed on a device.

Part one, the bus policy: a bus that refuses what the system bus refuses, the simulator owning
the service's name, and the program run by an unprivileged user, without and with
deploy/dbus/stream-status.conf. Part two, each web server from its device configuration
(workers as www-data, that policy in force): the login, HTTPS, the redirect from HTTP and the
404 for everything else. Every case asserts the program's syslog lines (or that there are
none), so that no case passes for another reason, such as no bus at all.

Part three: Debian's own lighttpd configuration with the snippet for an existing lighttpd
enabled: the API behind the login, the rest served as before.

Arguments: first "existing=PORT:LOG[,LOG...]" (the existing configuration, its page in
EXISTING_PAGE), then NAME=LOGIN:HTTP_PORT:HTTPS_PORT:LOG[,LOG...] per device server, LOGIN
"digest" or "basic".
Environment: DEVICE_DIR (program, certificate, syslog capture, start marker), STREAM_STATUS_BUS,
BUS_POLICY_DIR (the bus's system.d), POLICY (the policy file under test).
"""
import json
import os
import shutil
import subprocess
import sys

import client
from client import API

POLICY = os.environ["POLICY"]
POLICY_DIR = os.environ["BUS_POLICY_DIR"]
SYSLOG = os.path.join(client.DEVICE_DIR, "syslog")
STARTS = os.path.join(client.DEVICE_DIR, "starts")
# The streams examples/streams.json publishes.
FIXTURE_IDS = {1, 2, 3, 4}
ALL_STREAMS = b'{"apiVersion":"1.0","context":"device","method":"getAllStreams"}'
ACCESS_DENIED = "failed to get om client: 'GDBus.Error:org.freedesktop.DBus.Error.AccessDenied"
NO_BUS = "failed to get d-bus connection"

failures = []
checks = [0]


def check(ok, where, what):
    checks[0] += 1
    if not ok:
        failures.append(f"{where}: {what}")
    return ok


def read_from(path, offset):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read().decode(errors="replace")


def size(path):
    return os.path.getsize(path)


def program_log(offset):
    """The program's syslog messages captured since `offset`, without their priorities (the
    capture's "openlog" lines are not messages)."""
    lines = read_from(SYSLOG, offset).splitlines()
    return "\n".join(line.split(" ", 1)[1] for line in lines if not line.startswith("openlog "))


def set_policy(present):
    target = os.path.join(POLICY_DIR, os.path.basename(POLICY))
    if present:
        shutil.copy(POLICY, target)
    elif os.path.exists(target):
        os.remove(target)
    subprocess.run(["dbus-send", f"--bus={client.BUS}", "--print-reply",
                    "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.ReloadConfig"], check=True, capture_output=True)


def streams_of(where, body):
    try:
        document = json.loads(body)
        return {stream["id"] for stream in document["data"]["streams"]}
    except (ValueError, KeyError, TypeError) as error:
        failures.append(f"{where}: not a streams answer ({error}): {body[:200]!r}")
        return None


def check_refused(where, status, body, log):
    """Error 1100 with the AccessDenied line: the bus refused the call."""
    check(status == 500, where, f"status {status}, expected 500")
    try:
        code = json.loads(body)["error"]["code"]
    except (ValueError, KeyError, TypeError):
        code = None
    check(code == 1100, where, f"expected error 1100: {body[:200]!r}")
    check(ACCESS_DENIED in log, where, f"no AccessDenied line in the log: {log!r}")
    check(NO_BUS not in log, where, f"no bus at all: {log!r}")


def check_streams(where, status, body, log):
    check(status == 200, where, f"status {status}, expected 200")
    ids = streams_of(where, body)
    check(ids == FIXTURE_IDS, where, f"stream ids {ids}")
    check(log == "", where, f"the program logged: {log!r}")


# name, policy installed, user, check
POLICY_CASES = [
    ("www-data without the policy", False, "www-data", check_refused),
    ("www-data with the policy", True, "www-data", check_streams),
    ("nobody with the policy", True, "nobody", check_refused),
]


def run_by_hand_logged(user):
    """The program by hand with the syslog capture; returns (status, body, log lines)."""
    env = {"REQUEST_METHOD": "POST", "GATEWAY_INTERFACE": "CGI/1.1",
           "CONTENT_LENGTH": str(len(ALL_STREAMS)), "DBUS_SYSTEM_BUS_ADDRESS": client.BUS,
           "LD_PRELOAD": os.path.join(client.DEVICE_DIR, "syslog_capture.so"),
           "SYSLOG_CAPTURE_FILE": SYSLOG}
    offset = size(SYSLOG)
    done = subprocess.run(client.as_user(user, client.PROGRAM), input=ALL_STREAMS, env=env,
                          capture_output=True, timeout=60)
    head, _, body = done.stdout.partition(b"\r\n\r\n")
    status_line = [line for line in head.decode().split("\r\n") if line.startswith("Status:")]
    status = int(status_line[0].split()[1]) if status_line else 0
    return status, body, program_log(offset)


def dbus_call(user, interface_member, path="/com/velko/Streamer/RTP/StreamProperties"):
    """A call of the service as the given user; returns dbus-send's error text or ""."""
    done = subprocess.run(client.as_user(user, "dbus-send", f"--bus={client.BUS}",
                                         "--print-reply", "--dest=com.velko.Streamer", path,
                                         interface_member), capture_output=True, timeout=30)
    return "" if done.returncode == 0 else done.stderr.decode(errors="replace")


def run_policy_cases():
    for name, present, user, expect in POLICY_CASES:
        set_policy(present)
        where = f"policy: {name}"
        status, body, log = run_by_hand_logged(user)
        expect(where, status, body, log)
    # With the policy in force: that one call and nothing else of the service.
    set_policy(True)
    manager = "org.freedesktop.DBus.ObjectManager.GetManagedObjects"
    check(dbus_call("www-data", manager) == "", "policy: GetManagedObjects", "refused")
    for where, member, path in [
            ("another method", "org.freedesktop.DBus.Introspectable.Introspect", None),
            ("another path", manager, "/com/velko/Streamer"),
            ("another interface", "org.freedesktop.DBus.Properties.GetAll", None)]:
        error = dbus_call("www-data", member, *([path] if path else []))
        check("AccessDenied" in error, f"policy: {where}", f"not refused by the bus: {error!r}")


def program_starts():
    with open(STARTS) as f:
        return sum(1 for _ in f)


class Server:
    def __init__(self, spec):
        name, _, rest = spec.partition("=")
        login, http, https, logs = rest.split(":", 3)
        self.name, self.login = name, login
        self.http, self.https = int(http), int(https)
        self.logs = logs.split(",")

    def logins(self):
        """The right logins this server takes, by name."""
        if self.login == "digest":
            return {"Digest SHA-256": client.Digest("SHA-256"), "Digest MD5": client.Digest("MD5")}
        return {"Basic": client.Basic()}

    def wrong_logins(self):
        if self.login == "digest":
            return {"Digest, wrong password": client.Digest("SHA-256", password="wrong"),
                    "Digest, unknown user": client.Digest("MD5", user="intruder")}
        return {"Basic, wrong password": client.Basic(password="wrong"),
                "Basic, unknown user": client.Basic(user="intruder")}


NOT_SERVED = ["/", "/index.html", "/index.lighttpd.html", "/api/", "/api/stream-status.cgi/x",
              "/api/stream-status.cgix", "/cgi-bin/stream-status.cgi", "/stream-status.cgi",
              "/usr/lib/cgi-bin/stream-status.cgi", "/etc/passwd"]
# Requests that reach the program with a login: each answer must equal the program's own.
WITH_LOGIN = [("getAllStreams", "POST", ALL_STREAMS),
              ("getSupportedVersions", "POST", b'{"method":"getSupportedVersions"}'),
              ("GET", "GET", None)]


def login_any(server):
    return next(iter(server.logins().values()))


PAGE_DIR = os.path.join(client.DEVICE_DIR, "web")
# The status page's files, with the types a browser needs to run and style it.
PAGE_FILES = [("/streams/", "index.html", "text/html"), ("/streams/status.js", "status.js",
              "text/javascript"), ("/streams/status.css", "status.css", "text/css"),
              ("/streams/favicon.svg", "favicon.svg", "image/svg+xml")]


def check_page(where, port, login, tls=True):
    """The status page at /streams/: only with the login, each file whole, with its type and
    the policy the page is written for."""
    for path, name, kind in PAGE_FILES:
        answer = client.exchange(port, "GET", path, tls=tls)
        check(answer.status == 401, f"{where}: GET {path} without a login", f"status {answer.status}")
        answer = login.request(port, "GET", path, None, tls=tls)
        with open(os.path.join(PAGE_DIR, name), "rb") as f:
            check(answer.status == 200 and answer.body == f.read(), f"{where}: GET {path}",
                  f"status {answer.status}, body {answer.body[:80]!r}")
        check((answer.header("content-type") or "").startswith(kind), f"{where}: GET {path}",
              f"Content-Type {answer.header('content-type')}")
        check(answer.header("content-security-policy") == "default-src 'self'",
              f"{where}: GET {path}", f"CSP {answer.header('content-security-policy')}")
    answer = login.request(port, "GET", "/streams/none.js", None, tls=tls)
    check(answer.status == 404, f"{where}: GET /streams/none.js", f"status {answer.status}")


def run_server_cases(server):
    where = server.name
    starts = program_starts()
    # No login, or a wrong one: 401, and the program is not started.
    for method, body in [("POST", ALL_STREAMS), ("GET", None)]:
        answer = client.exchange(server.https, method, API, body)
        check(answer.status == 401, f"{where}: {method} without a login",
              f"status {answer.status}")
        offered = answer.headers.get("www-authenticate", [])
        if server.login == "digest":
            check(set(client.challenges(answer)) == {"SHA-256", "MD5"},
                  f"{where}: challenges", f"{offered}")
        else:
            check(offered == ['Basic realm="stream-status"'], f"{where}: challenge",
                  f"{offered}")
    for name, login in server.wrong_logins().items():
        answer = login.request(server.https, "POST", API, ALL_STREAMS)
        check(answer.status == 401, f"{where}: {name}", f"status {answer.status}")
    check(program_starts() == starts, f"{where}: refused logins",
          f"the program was started {program_starts() - starts} times")

    # The right login: the program's own answer, byte for byte.
    for login_name, login in server.logins().items():
        for case, method, body in WITH_LOGIN:
            case_where = f"{where}: {login_name}: {case}"
            answer = login.request(server.https, method, API, body)
            status, expected, _ = client.run_by_hand(method, body)
            check(answer.status == status, case_where,
                  f"status {answer.status}, the program wrote {status}")
            check(answer.body == expected, case_where,
                  f"body differs from the program's: {answer.body[:200]!r}")
            check(answer.header("content-type") == "application/json", case_where,
                  f"Content-Type {answer.header('content-type')}")
        answer = login.request(server.https, "POST", API, b"{" + b" " * 2046 + b"}")
        check(answer.status == 413, f"{where}: {login_name}: 2 KiB body",
              f"status {answer.status}")

    # Through the server without the policy: the bus refuses the web server's user.
    set_policy(False)
    offset = size(SYSLOG)
    answer = login_any(server).request(server.https, "POST", API, ALL_STREAMS)
    check_refused(f"{where}: without the policy", answer.status, answer.body,
                  program_log(offset))
    set_policy(True)

    # Plain HTTP: only the redirect, which keeps the POST and leads to the same answer.
    login = login_any(server)
    https_url = f"https://127.0.0.1:{server.https}"
    for path in [API, API + "?x=1", "/", "/index.html"]:
        starts = program_starts()
        answer = client.exchange(server.http, "POST", path, ALL_STREAMS, tls=False)
        check(answer.status == 308, f"{where}: HTTP POST {path}", f"status {answer.status}")
        check(answer.header("location") == https_url + path, f"{where}: HTTP POST {path}",
              f"Location {answer.header('location')}")
        check(program_starts() == starts, f"{where}: HTTP POST {path}", "the program ran")
    followed = login.request(server.https, "POST", API, ALL_STREAMS)
    check(followed.body == client.run_by_hand("POST", ALL_STREAMS)[1],
          f"{where}: the redirect followed", f"body {followed.body[:200]!r}")

    check_page(where, server.https, login_any(server))

    # Everything else: 404, with or without a login, and never the program.
    starts = program_starts()
    for path in NOT_SERVED:
        for login_name, headers in [("without a login", []),
                                    ("with a login", client.basic())]:
            answer = client.exchange(server.https, "GET", path, None, headers)
            check(answer.status == 404, f"{where}: GET {path} {login_name}",
                  f"status {answer.status}")
    check(program_starts() == starts, f"{where}: other URLs", "the program ran")


# What the servers log about the cases' own refusals; any other line is a failure.
EXPECTED_SERVER_LINES = [
    "server started", "auth failed for", "password mismatch", "was not found in",
    "request-size too long", "intended to send too large body"]


def run_existing_cases(port, page):
    """Debian's own lighttpd configuration with the snippet enabled: the API wants the login,
    everything the configuration served before is served as before."""
    where = "existing lighttpd with the snippet"
    for path in ["/", "/index.html"]:
        answer = client.exchange(port, "GET", path, tls=False)
        check(answer.status == 200 and answer.body.decode(errors="replace").strip() == page,
              f"{where}: GET {path}", f"status {answer.status}, body {answer.body[:100]!r}")
    starts = program_starts()
    answer = client.exchange(port, "POST", API, ALL_STREAMS, tls=False)
    check(answer.status == 401, f"{where}: without a login", f"status {answer.status}")
    check(program_starts() == starts, f"{where}: without a login", "the program ran")
    check_page(where, port, client.Digest("SHA-256"), tls=False)
    expected = client.run_by_hand("POST", ALL_STREAMS)[1]
    for algorithm in ["SHA-256", "MD5"]:
        answer = client.Digest(algorithm).request(port, "POST", API, ALL_STREAMS, tls=False)
        check(answer.status == 200 and answer.body == expected,
              f"{where}: Digest {algorithm}", f"status {answer.status}, {answer.body[:100]!r}")


def main():
    args = sys.argv[1:]
    existing = None
    if args and args[0].startswith("existing="):
        port, _, page_logs = args.pop(0).partition("=")[2].partition(":")
        existing = int(port), os.environ["EXISTING_PAGE"], page_logs.split(",")
    servers = [Server(spec) for spec in args]
    run_policy_cases()
    sizes = {log: size(log) for server in servers for log in server.logs if os.path.exists(log)}
    syslog_offset = size(SYSLOG)
    if existing:
        sizes.update({log: size(log) for log in existing[2] if os.path.exists(log)})
        run_existing_cases(existing[0], existing[1])
    for server in servers:
        run_server_cases(server)
    # Through the servers the program logged only the refusals of the cases without the policy
    # and the GET's unread body.
    for line in program_log(syslog_offset).splitlines():
        check(line.startswith(ACCESS_DENIED) or line == "failed to read request, return code: 3",
              "servers", f"the program logged: {line!r}")
    for log_path, offset in sizes.items():
        for line in read_from(log_path, offset).splitlines():
            if not any(expected in line for expected in EXPECTED_SERVER_LINES):
                failures.append(f"{log_path} says: {line}")
    for failure in failures[:60]:
        print("FAIL", failure)
    if failures:
        print(f"{len(failures)} failed checks")
        return 1
    print(f"all {checks[0]} device checks passed:",
          ", ".join(["existing lighttpd"] * bool(existing) + [server.name for server in servers]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
