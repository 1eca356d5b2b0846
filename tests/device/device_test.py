#!/usr/bin/python3
"""The device configurations end to end, as installed on a device.

Part one, the bus policy: a bus that refuses what the system bus refuses, the simulator owning
the service's name, and the program run by an unprivileged user, without and with
deploy/dbus/stream-status.conf. Part two, each web server from its device configuration
(workers as www-data, that policy in force): the login, HTTPS, the redirect from HTTP and the
404 for everything else. Every case asserts the program's syslog lines (or that there are
none), so that no case passes for another reason, such as no bus at all.

Each server runs a program only at its own path, and /metrics only for the scraper's client
certificate: 401 without a certificate, with the API's login, and with each certificate it must
refuse (another CA, a device's serverAuth one, another subject). Each server also: the headers of every answer (HSTS over
HTTPS, the API's and the page's policies, no version in Server), TLS protocols and ciphers
(openssl s_client), the environment the program is started with (a stand-in that prints it: no
request header), HSTS and nosniff on every answer the server writes itself over HTTPS, 64 idle
sockets from one address not keeping another address out and closed by the server within
seconds; the password guesses one address gets checked a minute, on new and on keep-alive
connections; nginx its limit of requests at a time per address; at the end fail2ban's filter
(fail2ban-regex) must find exactly the refused logins the cases sent, in the server's own log.

Part three: Debian's own lighttpd configuration with 10-cgi.conf, 10-ssl.conf and the snippet
for an existing lighttpd enabled: the API behind the login and HTTPS, nothing of it at
/cgi-bin/, the rest served as before.

Arguments: first "existing=HTTP_PORT:HTTPS_PORT:LOGIN_LOG:LOG[,LOG...]" (the existing
configuration, its page in EXISTING_PAGE), then NAME=LOGIN:HTTP_PORT:HTTPS_PORT:LOGIN_LOG:LOG[,...]
per device server, LOGIN "digest" or "basic"; LOGIN_LOG is the log fail2ban reads.
Environment: DEVICE_DIR (program, certificate, syslog capture, start marker, realm),
STREAM_STATUS_BUS, BUS_POLICY_DIR (the bus's system.d), POLICY (the policy file under test),
FAIL2BAN_FILTERS (deploy/fail2ban/filter.d), SERVER_ENV_MARKER (in the servers' environment),
SCRAPE_DIR (the client certificates), SCRAPE_REFUSED (the ones /metrics refuses, "NAME|WHY" per
line).
"""
import ipaddress
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

import client
from client import API

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import checks  # noqa: E402
from checks import check  # noqa: E402

POLICY = os.environ["POLICY"]
POLICY_DIR = os.environ["BUS_POLICY_DIR"]
SYSLOG = os.path.join(client.DEVICE_DIR, "syslog")
STARTS = os.path.join(client.DEVICE_DIR, "starts")
# The streams examples/streams.json publishes.
FIXTURE_IDS = {1, 2, 3, 4}
ALL_STREAMS = b'{"apiVersion":"1.0","context":"device","method":"getAllStreams"}'
ACCESS_DENIED = "failed to get om client: 'GDBus.Error:org.freedesktop.DBus.Error.AccessDenied"
NO_BUS = "failed to get d-bus connection"
with open(os.path.join(client.DEVICE_DIR, "realm")) as realm_file:
    REALM = realm_file.readline().strip()
FILTERS = os.environ["FAIL2BAN_FILTERS"]
SERVER_ENV_MARKER = os.environ["SERVER_ENV_MARKER"]
METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8"
SCRAPE_REFUSED = [line.split("|", 1) for line in os.environ["SCRAPE_REFUSED"].splitlines()]
HSTS = "max-age=31536000"
# The headers the servers set, by kind of answer.
API_HEADERS = {"cache-control": "no-store", "x-content-type-options": "nosniff",
               "content-security-policy": "default-src 'none'; frame-ancestors 'none'"}
PAGE_HEADERS = {"content-security-policy": "default-src 'self'; frame-ancestors 'none'",
                "x-content-type-options": "nosniff", "x-frame-options": "DENY",
                "referrer-policy": "no-referrer"}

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
        checks.fail(where, f"not a streams answer ({error}): {body[:200]!r}")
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


MANAGER_PATH = "/com/velko/Streamer/RTP/StreamProperties"
STREAM_INTERFACE = "com.velko.Streamer.RTP.StreamProperties"


def dbus_call(user, interface_member, path=MANAGER_PATH, *args):
    """A call of the service as the given user; returns dbus-send's error text or ""."""
    done = subprocess.run(client.as_user(user, "dbus-send", f"--bus={client.BUS}",
                                         "--print-reply", "--dest=com.velko.Streamer", path,
                                         interface_member, *args),
                          capture_output=True, timeout=30)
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
    # (what, interface.member, object path, arguments). Without the bus's refusal the service
    # would answer each, if only with an error of its own: AccessDenied is the bus's alone.
    for where, member, path, args in [
            ("another method", "org.freedesktop.DBus.Introspectable.Introspect", MANAGER_PATH, []),
            ("another method of the ObjectManager interface",
             "org.freedesktop.DBus.ObjectManager.GetManagedObjectsX", MANAGER_PATH, []),
            ("another path", manager, "/com/velko/Streamer", []),
            ("another interface", "org.freedesktop.DBus.Properties.GetAll", MANAGER_PATH, []),
            ("a Properties call on a stream", "org.freedesktop.DBus.Properties.Get",
             MANAGER_PATH + "/audio_out_1", [f"string:{STREAM_INTERFACE}", "string:id"])]:
        error = dbus_call("www-data", member, path, *args)
        check("AccessDenied" in error, f"policy: {where}", f"not refused by the bus: {error!r}")


def program_starts():
    with open(STARTS) as f:
        return sum(1 for _ in f)


def check_headers(where, answer, expected):
    for name, value in expected.items():
        check(answer.header(name) == value, where, f"{name}: {answer.header(name)!r}, "
              f"expected {value!r}")


class Server:
    def __init__(self, spec):
        name, _, rest = spec.partition("=")
        login, http, https, login_log, logs = rest.split(":", 4)
        self.name, self.login = name, login
        self.http, self.https = int(http), int(https)
        self.login_log = login_log
        self.logs = logs.split(",")
        self.software = "lighttpd" if login == "digest" else "nginx"

    def logins(self):
        """The right logins this server takes, by name."""
        if self.login == "digest":
            return {"Digest SHA-256": client.Digest("SHA-256")}
        return {"Basic": client.Basic()}

    def wrong_logins(self):
        if self.login == "digest":
            # The right password as an MD5 answer: SHA-256 is the only algorithm offered.
            return {"Digest, wrong password": client.Digest("SHA-256", password="wrong"),
                    "Digest, unknown user": client.Digest("SHA-256", user="intruder"),
                    "Digest MD5, right password": client.Digest("MD5", offered="SHA-256")}
        return {"Basic, wrong password": client.Basic(password="wrong"),
                "Basic, unknown user": client.Basic(user="intruder")}


NOT_SERVED = ["/", "/index.html", "/index.lighttpd.html", "/api/", "/api/stream-status.cgi/x",
              "/api/stream-status.cgix", "/cgi-bin/stream-status.cgi", "/stream-status.cgi",
              "/usr/lib/cgi-bin/stream-status.cgi", "/usr/libexec/stream-status/stream-status.cgi",
              "/etc/passwd", "/api/stream-status.cgi/", "/api/stream-metrics.cgi",
              "/api/metrics", "/metrics/", "/metrics/x", "/metricsx", "/metrics-scraper",
              "/stream-metrics.cgi", "/cgi-bin/stream-metrics.cgi",
              "/usr/libexec/stream-status/stream-metrics.cgi"]
# Requests that reach the program with a login: each answer must equal the program's own.
WITH_LOGIN = [("getAllStreams", "POST", ALL_STREAMS),
              ("getSupportedVersions", "POST", b'{"method":"getSupportedVersions"}'),
              ("GET", "GET", None)]


def login_any(server):
    return next(iter(server.logins().values()))


def check_metrics_access(server):
    """/metrics: 401 without a certificate (with or without the API's login), and with each
    certificate it must refuse, the metrics program never started; the scraper's certificate
    is answered (so that the 401s are the check's, not a /metrics that answers nothing), and
    opens nothing else: the API still wants its login. A login sent to /metrics is no guess
    (no password opens it): raw_http, so that fail2ban's count leaves it out."""
    where = f"{server.name}: /metrics"
    api_login = [*client.basic()]
    refused = [("without a certificate", client.TLS, []),
               ("with the API's user and password as Basic", client.TLS, api_login)]
    refused += [(why, client.tls_presenting(name), []) for name, why in SCRAPE_REFUSED]
    for name, tls, headers in refused:
        starts = program_starts()
        answer = client.raw_http.exchange(server.https, "GET", "/metrics", headers=headers, tls=tls,
                                          source=client.next_source())
        check(answer.status == 401, f"{where} {name}", f"status {answer.status}")
        check_headers(f"{where} {name}", answer, {"strict-transport-security": HSTS})
        check(program_starts() == starts, f"{where} {name}", "a program ran")
    scraper = client.tls_presenting("scraper")
    starts = program_starts()
    answer = client.exchange(server.https, "GET", "/metrics", tls=scraper)
    check(answer.status == 200 and answer.header("content-type") == METRICS_TYPE,
          f"{where} with the scraper's certificate",
          f"status {answer.status}, Content-Type {answer.header('content-type')}")
    check(program_starts() == starts + 1, f"{where} with the scraper's certificate",
          f"{program_starts() - starts} program starts, not 1")
    answer = client.exchange(server.https, "POST", API, ALL_STREAMS, tls=scraper)
    check(answer.status == 401, f"{server.name}: the API with the scraper's certificate",
          f"status {answer.status}")


# The servers check at most 300 guesses a minute from one address, after a burst of 20.
GUESSES_A_MINUTE = 300
GUESS_BURST = 20
# /metrics asked by one address without a certificate, 12 requests at a time for 3 s.
METRICS_CONNECTIONS = 12
METRICS_WINDOW = 3.0


def check_metrics_rate(server):
    """/metrics from one address without a certificate, 12 at a time for 3 s: the API's limit
    holds it too, the burst of 20 and then 5 a second answered 401 and the rest 429 (nginx delays
    the 11th to 21st of a burst instead, and refuses requests over 8 at a time), while another
    address is still answered 401 once the first is refused."""
    where = f"{server.name}: /metrics from one address"
    source, other = "127.0.11.5", "127.0.11.6"
    statuses, refused = [], threading.Event()
    start = time.monotonic()
    stop = start + METRICS_WINDOW

    def ask():
        while time.monotonic() < stop:
            status = client.exchange(server.https, "GET", "/metrics", source=source).status
            statuses.append(status)
            if status == 429:
                refused.set()

    threads = [threading.Thread(target=ask) for _ in range(METRICS_CONNECTIONS)]
    for thread in threads:
        thread.start()
    refused.wait(METRICS_WINDOW)
    other_status = client.exchange(server.https, "GET", "/metrics", source=other).status
    for thread in threads:
        thread.join()
    elapsed = time.monotonic() - start
    answered = statuses.count(401)
    allowed = GUESS_BURST + 1 + GUESSES_A_MINUTE * elapsed / 60
    check(GUESS_BURST <= answered <= allowed, where, f"{answered} answered 401 in {elapsed:.1f} s, "
          f"at least the burst of {GUESS_BURST} and at most {allowed:.0f}")
    check(statuses.count(429) > 0 and set(statuses) <= {401, 429}, where,
          f"{statuses.count(429)} refused 429, statuses {sorted(set(statuses))}")
    check(other_status == 401, f"{where}: another address meanwhile", f"status {other_status}")
    print(f"{where}: {answered} answered 401 in {elapsed:.1f} s, {statuses.count(429)} refused "
          f"429; another address {other_status}", flush=True)


PAGE_DIR = os.path.join(client.DEVICE_DIR, "web")
# The status page's files, with the types a browser needs to run and style it.
PAGE_FILES = [("/streams/", "index.html", "text/html"), ("/streams/status.js", "status.js",
              "text/javascript"), ("/streams/status.css", "status.css", "text/css"),
              ("/streams/favicon.svg", "favicon.svg", "image/svg+xml")]


def check_page(where, port, login, hsts):
    """The status page at /streams/: only with the login, each file whole, with its type, the
    policy the page is written for and the page's headers (with HSTS when `hsts`)."""
    headers = {**PAGE_HEADERS, **({"strict-transport-security": HSTS} if hsts else {})}
    for path, name, kind in PAGE_FILES:
        answer = client.exchange(port, "GET", path)
        check(answer.status == 401, f"{where}: GET {path} without a login", f"status {answer.status}")
        check_headers(f"{where}: GET {path} without a login", answer, headers)
        answer = login.request(port, "GET", path, None)
        with open(os.path.join(PAGE_DIR, name), "rb") as f:
            check(answer.status == 200 and answer.body == f.read(), f"{where}: GET {path}",
                  f"status {answer.status}, body {answer.body[:80]!r}")
        check((answer.header("content-type") or "").startswith(kind), f"{where}: GET {path}",
              f"Content-Type {answer.header('content-type')}")
        check_headers(f"{where}: GET {path}", answer, headers)
    answer = login.request(port, "GET", "/streams/none.js", None)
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
            found = client.challenges(answer)
            check(set(found) == {"SHA-256"}, f"{where}: challenges", f"{offered}")
            check(found.get("SHA-256", {}).get("realm") == REALM, f"{where}: realm",
                  f"{offered}, the device's realm is {REALM}")
        else:
            check(offered == ['Basic realm="stream-status"'], f"{where}: challenge",
                  f"{offered}")
        check_headers(f"{where}: {method} without a login", answer,
                      {**API_HEADERS, "strict-transport-security": HSTS})
    for name, login in server.wrong_logins().items():
        answer = login.request(server.https, "POST", API, ALL_STREAMS)
        check(answer.status == 401, f"{where}: {name}", f"status {answer.status}")
    check(program_starts() == starts, f"{where}: refused logins",
          f"the program was started {program_starts() - starts} times")

    # The right login: the program's own answer, byte for byte.
    for login_name, login in server.logins().items():
        for case, method, body in WITH_LOGIN:
            case_where = f"{where}: {login_name}: {case}"
            starts = program_starts()
            answer = login.request(server.https, method, API, body)
            check(program_starts() == starts + 1, case_where,
                  f"{program_starts() - starts} program starts, not 1")
            status, expected, _ = client.run_by_hand(method, body)
            check(answer.status == status, case_where,
                  f"status {answer.status}, the program wrote {status}")
            check(answer.body == expected, case_where,
                  f"body differs from the program's: {answer.body[:200]!r}")
            check(answer.header("content-type") == "application/json", case_where,
                  f"Content-Type {answer.header('content-type')}")
            check_headers(case_where, answer, {**API_HEADERS, "strict-transport-security": HSTS})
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
    for path in HTTP_REDIRECTED:
        starts = program_starts()
        answer = client.exchange(server.http, "POST", path, ALL_STREAMS, tls=False)
        check(answer.status == 308, f"{where}: HTTP POST {path}", f"status {answer.status}")
        check(answer.header("location") == https_url + path, f"{where}: HTTP POST {path}",
              f"Location {answer.header('location')}")
        check(program_starts() == starts, f"{where}: HTTP POST {path}", "the program ran")
        check(answer.header("server") == server.software, f"{where}: HTTP POST {path}",
              f"Server: {answer.header('server')}")
    followed = login.request(server.https, "POST", API, ALL_STREAMS)
    check(followed.body == client.run_by_hand("POST", ALL_STREAMS)[1],
          f"{where}: the redirect followed", f"body {followed.body[:200]!r}")

    check_page(where, server.https, login_any(server), hsts=True)

    # Everything else: 404, with or without a login (a Basic header or the server's own login),
    # and never a program: each runs at its own path alone.
    # Each path from an address of its own, within nginx's burst: no request waits on the limit.
    starts = program_starts()
    for index, path in enumerate(NOT_SERVED):
        source = f"127.0.1.{index + 1}"
        logins = [("with a login", client.Basic(source=source)),
                  *[(f"with the {name} login", login) for name, login in server.logins().items()]]
        for method, body in [("GET", None), ("POST", ALL_STREAMS)]:
            for login_name, login in [("without a login", None), *logins]:
                case_where = f"{where}: {method} {path} {login_name}"
                if login is None:
                    answer = client.exchange(server.https, method, path, body, source=source)
                else:
                    login.source = source
                    answer = login.request(server.https, method, path, body)
                check(answer.status == 404, case_where, f"status {answer.status}")
                check_headers(case_where, answer,
                              {"strict-transport-security": HSTS, "server": server.software})
    check(program_starts() == starts, f"{where}: other URLs",
          f"a program ran {program_starts() - starts} times")
    check_metrics_access(server)
    check_metrics_rate(server)
    answer = client.exchange(server.https, "GET", API)
    check(answer.header("server") == server.software, f"{where}: 401",
          f"Server: {answer.header('server')}")

    check_program_environment(server)
    check_server_answers(server)
    check_tls(server)
    check_idle_sockets(server)
    if server.login == "basic":
        check_nginx_limits(server)
    check_guess_rate(server)


# Over plain HTTP: each of these gets the redirect, before any login.
HTTP_REDIRECTED = [API, API + "?x=1", "/streams", "/streams/", "/streams/status.js", "/",
                   "/index.html"]

# What the program gets from each server beside what the test adds: the names a server must
# hand it (nginx: these and no other), and those it must never see.
PROGRAM_ENV = {"nginx": {"PATH", "GATEWAY_INTERFACE", "REQUEST_METHOD", "CONTENT_LENGTH",
                         "SCRIPT_FILENAME", "FCGI_ROLE"},
               "lighttpd": {"PATH", "GATEWAY_INTERFACE", "REQUEST_METHOD", "CONTENT_LENGTH"}}
TEST_ENV = {"DBUS_SYSTEM_BUS_ADDRESS", "LD_PRELOAD", "SYSLOG_CAPTURE_FILE", "START_MARKER_FILE"}
NEVER_ENV = {"HTTP_PROXY", SERVER_ENV_MARKER.split("=")[0]}
# Request headers the program must never see, sent with the login.
SENT_HEADERS = ["Proxy: http://127.0.0.9:1", "Cookie: session=not-for-the-program",
                "X-Forwarded-For: 192.0.2.1", "Forwarded: for=192.0.2.1",
                "X-Real-IP: 192.0.2.1", "User-Agent: not-for-the-program"]
# The request's type, sent with the login in a spelling of the name no server writes itself:
# lighttpd hands mod_magnet the name as the client spelt it and keeps the header whatever its
# letter case, handing it on as CONTENT_TYPE; nginx hands on only what the program reads, and
# the program reads no type.
SENT_TYPE = ("content-TYPE", "application/json")
HANDS_ON_TYPE = {"nginx": False, "lighttpd": True}
# The HTTP_* variables a server may still hand on: lighttpd keeps three headers whatever
# mod_magnet does, HTTP_HOST the host it checked itself (host-strict, host-normalize).
ALLOWED_HTTP = {"nginx": set(), "lighttpd": {"HTTP_HOST", "HTTP_CONNECTION", "HTTP_CONTENT_LENGTH"}}
# Where the login log is the server's own access log of the logins (lighttpd's), the address
# the stand-in's requests come from, so that their lines can be found.
ENV_SOURCE = "127.0.0.7"


def login_log_statuses(server, source):
    """The statuses of the login log's lines from `source` (lighttpd's login log)."""
    # Each line opens with what lighttpd decided: "[time] client status address", then the
    # request.
    decided = re.compile(r'\[[^\]]*\] \S+ (\d{3}) (\S+) "')
    with open(server.login_log, errors="replace") as f:
        return [int(m.group(1)) for m in map(decided.match, f) if m and m.group(2) == source]


def check_program_environment(server):
    """The stand-in in the program's place prints what it was started with: no request header
    reaches it (Authorization, cookies, forwarded addresses, Proxy), but for lighttpd the
    request's type, whatever the letter case of its name; a wrong password is still refused and
    the right one answered; lighttpd's login log still has the answered login."""
    where = f"{server.name}: the program's environment"
    program = client.PROGRAM
    saved = program + ".saved"
    login = next(iter(server.logins().values()))
    login.source = ENV_SOURCE
    wrong = next(iter(server.wrong_logins().values()))
    wrong.source = ENV_SOURCE
    starts = program_starts()
    os.replace(program, saved)
    try:
        shutil.copy(os.path.join(client.DEVICE_DIR, "print-env"), program)
        refused = wrong.request(server.https, "POST", API, b"{}", extra=SENT_HEADERS)
        refused_starts = program_starts() - starts
        answer = login.request(server.https, "POST", API, b"{}",
                               extra=[*SENT_HEADERS, ": ".join(SENT_TYPE)])
    finally:
        os.replace(saved, program)
    check(refused.status == 401 and refused_starts == 0, f"{where}: a wrong password",
          f"status {refused.status}, the program started {refused_starts} times")
    check(answer.status == 200, f"{where}: the right password", f"status {answer.status}")
    variables = dict(line.split("=", 1) for line in answer.body.decode().splitlines()
                     if "=" in line)
    names = set(variables)
    needed = PROGRAM_ENV[server.software]
    check(needed <= names, where, f"missing {sorted(needed - names)}")
    check(not names & NEVER_ENV, where, f"has {sorted(names & NEVER_ENV)}")
    headers = {name for name in names if name.startswith("HTTP_")}
    check(headers <= ALLOWED_HTTP[server.software], where,
          f"request headers reach it: {sorted(headers - ALLOWED_HTTP[server.software])}")
    leaked = [name for name, value in variables.items()
              if "not-for-the-program" in value or "192.0.2.1" in value]
    check(not leaked, where, f"the sent headers' values reach it in {sorted(leaked)}")
    expected_type = SENT_TYPE[1] if HANDS_ON_TYPE[server.software] else None
    check(variables.get("CONTENT_TYPE") == expected_type, f"{where}: {SENT_TYPE[0]} sent",
          f"CONTENT_TYPE {variables.get('CONTENT_TYPE')!r}, not {expected_type!r}")
    if server.software == "nginx":
        check(names <= needed | TEST_ENV, where, f"more than it needs: "
              f"{sorted(names - needed - TEST_ENV)}")
    print(f"{server.name}: the program's environment: {' '.join(sorted(names - TEST_ENV))}",
          flush=True)
    if server.software == "lighttpd":
        # lighttpd writes its access logs out every few seconds.
        deadline = time.monotonic() + 15
        while 200 not in login_log_statuses(server, ENV_SOURCE) and time.monotonic() < deadline:
            time.sleep(0.5)
        statuses = login_log_statuses(server, ENV_SOURCE)
        check(401 in statuses and 200 in statuses, f"{where}: the login log",
              f"statuses of {ENV_SOURCE}'s lines: {statuses}")


# Answers the servers write themselves over HTTPS, errors included (name, request, status by
# server): each must carry HSTS and nosniff, once.
API_LINE = f"POST {API} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
SERVER_ANSWERS = [
    ("a malformed header line", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nBad Header\r\n\r\n",
     {"lighttpd": 400, "nginx": 400}),
    ("a request without Host", "GET / HTTP/1.1\r\n\r\n", {"lighttpd": 400, "nginx": 400}),
    ("a Host that is no host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
     {"lighttpd": 400, "nginx": 400}),
    ("a 2 KiB body", API_LINE + "Content-Length: 2048\r\n\r\n" + "x" * 2048,
     {"lighttpd": 413, "nginx": 413}),
    ("an unknown transfer coding", API_LINE + "Transfer-Encoding: gzip\r\n\r\n",
     {"lighttpd": 501, "nginx": 501}),
    ("an unknown method", f"FOO_X {API} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
     {"lighttpd": 501, "nginx": 401}),
    ("a POST without a length", API_LINE + "\r\n", {"lighttpd": 411, "nginx": 401}),
    ("a 70 KB header", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: " + "a" * 70000 + "\r\n\r\n",
     {"lighttpd": 431, "nginx": 400}),
    ("a 70 KB URL", "GET /" + "a" * 70000 + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
     {"lighttpd": 431, "nginx": 414}),
    ("HTTP/2.0 in the request line", "GET / HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n",
     {"lighttpd": 505, "nginx": 505}),
    ("/streams without its slash", "GET /streams HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
     {"lighttpd": 301, "nginx": 301}),
    ("no login", API_LINE + "Content-Length: 2\r\n\r\n{}", {"lighttpd": 401, "nginx": 401}),
    ("an unknown URL", "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
     {"lighttpd": 404, "nginx": 404}),
]
ANSWER_HEADERS = {"strict-transport-security": HSTS, "x-content-type-options": "nosniff"}


def raw_exchange(port, request):
    """Sends the bytes as they are over HTTPS; returns the answer's (status, headers)."""
    conn = client.TLS.wrap_socket(client.connect(port, client.next_source()),
                                  server_hostname="127.0.0.1")
    received = b""
    with conn:
        try:
            conn.sendall(request)
        except OSError:
            pass  # the server may answer and close before it has read everything
        try:
            while chunk := conn.recv(65536):
                received += chunk
        except OSError:
            pass
    return client.parse_head(received.partition(b"\r\n\r\n")[0])


def check_server_answers(server):
    for name, request, statuses in SERVER_ANSWERS:
        where = f"{server.name}: {name}"
        status, headers = raw_exchange(server.https, request.encode())
        check(status == statuses[server.software], where,
              f"status {status}, expected {statuses[server.software]}")
        for header, value in ANSWER_HEADERS.items():
            check(headers.get(header) == [value], where, f"{header}: {headers.get(header)}")
    print(f"{server.name}: HSTS and nosniff on all {len(SERVER_ANSWERS)} of its own answers "
          "checked", flush=True)


# (what, openssl s_client options, whether the handshake must succeed)
TLS_CASES = [("TLS 1.0", ["-tls1", "-cipher", "DEFAULT@SECLEVEL=0"], False),
             ("TLS 1.1", ["-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"], False),
             ("TLS 1.2", ["-tls1_2"], True),
             ("TLS 1.3", ["-tls1_3"], True),
             ("TLS 1.2, static RSA, CBC, SHA-1", ["-tls1_2", "-cipher", "AES128-SHA"], False),
             ("TLS 1.2, static RSA, GCM", ["-tls1_2", "-cipher", "AES128-GCM-SHA256"], False),
             ("TLS 1.2, ECDHE, CBC", ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256"], False),
             ("TLS 1.2, CCM8", ["-tls1_2", "-cipher", "AES128-CCM8"], False)]


def check_tls(server):
    for what, options, accepted in TLS_CASES:
        done = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{server.https}",
                               "-servername", "127.0.0.1", *options], input=b"",
                              capture_output=True, timeout=30)
        output = done.stdout.decode(errors="replace")
        agreed = re.search(r"Cipher is (\S+)", output)
        handshake = done.returncode == 0 and agreed is not None and agreed.group(1) != "(NONE)"
        check(handshake == accepted, f"{server.name}: {what}",
              "accepted" if handshake else f"refused: {done.stderr.decode()[-200:]!r}")


def check_idle_sockets(server, count=64):
    """64 silent sockets from 127.0.0.1 on each port keep nobody else out: a login from
    127.0.0.2 is answered within 1 s; the server closes them itself within 15 s."""
    where = f"{server.name}: {count} idle sockets on each port"
    idle = [client.connect(port, "127.0.0.1", timeout=20)
            for port in (server.http, server.https) for _ in range(count)]
    try:
        start = time.monotonic()
        login = login_any(server)
        login.source = "127.0.0.2"
        answer = login.request(server.https, "POST", API, b'{"method":"getSupportedVersions"}',
                               timeout=5)
        took = time.monotonic() - start
        check(answer.status == 200 and took < 1.0, where,
              f"status {answer.status} after {took:.2f} s")
    except OSError as error:
        checks.fail(where, f"no answer from 127.0.0.2: {error}")
    deadline = time.monotonic() + 15
    still_open = list(idle)
    while still_open and time.monotonic() < deadline:
        for conn in list(still_open):
            conn.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                if conn.recv(1) == b"":
                    still_open.remove(conn)
            except socket.timeout:
                break
            except OSError:
                still_open.remove(conn)
    check(not still_open, where, f"{len(still_open)} still open after 15 s")
    for conn in idle:
        conn.close()


def check_nginx_limits(server):
    """nginx: 8 requests at a time per address (a 9th is 429 at once while another address is
    served)."""
    where = f"{server.name}: per address"
    held = []
    try:
        for _ in range(8):
            conn = client.TLS.wrap_socket(client.connect(server.https, "127.0.0.3"),
                                          server_hostname="127.0.0.1")
            # The body never comes: the request stays in progress.
            conn.sendall((f"POST {API} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          f"{client.basic()[0]}\r\nContent-Length: 100\r\n\r\n{{").encode())
            held.append(conn)
        time.sleep(0.3)
        start = time.monotonic()
        answer = client.Basic(source="127.0.0.3").request(server.https, "POST", API, ALL_STREAMS)
        check(answer.status == 429 and time.monotonic() - start < 1.0,
              f"{where}: a 9th request at once", f"status {answer.status}")
        answer = client.Basic(source="127.0.0.4").request(server.https, "POST", API, ALL_STREAMS)
        check(answer.status == 200, f"{where}: another address meanwhile",
              f"status {answer.status}")
    finally:
        for conn in held:
            conn.close()


# How the guessers send: each on a connection of its own per request, or each keeping one
# connection open for all its guesses.
GUESSERS = [("a connection per guess", False), ("keep-alive connections", True)]
GUESSING_CONNECTIONS = 8
GUESS_WINDOW = 10.0


def guess_headers(server):
    """A wrong login's header lines, for a guess on any connection."""
    if server.login == "basic":
        return client.basic(password="wrong")
    wrong = client.Digest("SHA-256", password="wrong")
    wrong.request(server.https, "POST", API, ALL_STREAMS)  # fetches the challenge
    return wrong.headers("POST", API)


def check_guess_rate(server):
    """Password guesses from one address, 8 at a time for 10 s, each on a connection of its own
    or on 8 keep-alive connections: the server checks no more than 300 a minute (after the
    burst), while the status page from another address (its files and both calls, then a call
    every 2 s) is never refused."""
    for index, (name, keep_alive) in enumerate(GUESSERS):
        where = f"{server.name}: password guesses, {name}"
        guesser, poller = f"127.0.{5 + 2 * index}.5", f"127.0.{5 + 2 * index}.6"
        checked, refused, polls = [], [], []
        stop = time.monotonic() + GUESS_WINDOW

        def guess():
            lines = guess_headers(server)
            conn = client.KeepAlive(server.https, guesser)
            while time.monotonic() < stop:
                if keep_alive:
                    status = conn.request("POST", API, ALL_STREAMS, lines).status
                else:
                    status = client.exchange(server.https, "POST", API, ALL_STREAMS, lines,
                                             source=guesser).status
                (checked if status == 401 else refused).append(status)
            conn.close()

        def poll():
            login = next(iter(server.logins().values()))
            login.source = poller
            for path, _, _ in PAGE_FILES:
                polls.append(login.request(server.https, "GET", path).status)
            polls.append(login.request(server.https, "POST", API,
                                       b'{"method":"getSupportedVersions"}').status)
            while time.monotonic() < stop:
                polls.append(login.request(server.https, "POST", API, ALL_STREAMS).status)
                time.sleep(2)

        threads = [threading.Thread(target=guess) for _ in range(GUESSING_CONNECTIONS)]
        threads.append(threading.Thread(target=poll))
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        allowed = GUESS_BURST + GUESSES_A_MINUTE * GUESS_WINDOW / 60
        check(len(checked) <= allowed, where, f"{len(checked)} checked in {GUESS_WINDOW:.0f} s, "
              f"at most {allowed:.0f} allowed ({len(refused)} refused)")
        check(set(refused) <= {429}, where, f"refused with {sorted(set(refused))}")
        check(polls and all(status == 200 for status in polls), f"{where}: the page meanwhile",
              f"statuses {polls}")
        print(f"{server.name}: {len(checked)} guesses checked in {GUESS_WINDOW:.0f} s from one "
              f"address over {GUESSING_CONNECTIONS} {name} ({len(refused)} refused 429)",
              flush=True)


def check_fail2ban(name, port_set, login_log, kind):
    """fail2ban's filter for the server, run over the server's own log: it finds every refused
    login the cases sent, from the address that sent it, and nothing else."""
    where = f"{name}: fail2ban"
    sent = {}
    for (port, source), count in client.refused_logins.items():
        if port in port_set:
            # The log names an IPv6 client by its /64, and fail2ban then names it so.
            if ":" in source:
                source = str(ipaddress.ip_network(f"{source}/64", strict=False))
            sent[source] = sent.get(source, 0) + count
    check(sum(sent.values()) > 0, where, "no refused login was sent")
    flt = os.path.join(FILTERS, f"stream-status-{kind}.conf")
    # lighttpd writes its access logs out every few seconds.
    deadline = time.monotonic() + 15
    while True:
        done = subprocess.run(["fail2ban-regex", "--print-no-missed", "-o", "ip", login_log, flt],
                              capture_output=True, timeout=60, text=True)
        found = {}
        for line in done.stdout.split():
            found[line] = found.get(line, 0) + 1
        if found == sent or time.monotonic() > deadline:
            break
        time.sleep(1)
    check(done.returncode == 0 and found == sent, where,
          f"fail2ban-regex found {found}, the cases sent {sent}: {done.stderr[-300:]}")


# What the servers log about the cases' own refusals; any other line is a failure.
EXPECTED_SERVER_LINES = [
    "server started", "auth failed for", "password mismatch", "was not found in",
    "request-size too long", "intended to send too large body", "limiting connections by zone",
    "limiting requests, excess", "digest: (MD5): invalid", "unsupported protocol",
    "no shared cipher", "SSL_do_handshake() failed", "oversized request-header",
    # lighttpd on each client certificate it refused: the error, and the issuer when unknown.
    "SSL: verify error:", "SSL: issuer="]


def run_existing_cases(http, https, page):
    """Debian's own lighttpd configuration with 10-cgi.conf, 10-ssl.conf and the snippet
    enabled: the API wants HTTPS and the login, nothing of it answers at /cgi-bin/, everything
    the configuration served before is served as before."""
    where = "existing lighttpd with the snippet"
    for path in ["/", "/index.html"]:
        answer = client.exchange(http, "GET", path, tls=False)
        check(answer.status == 200 and answer.body.decode(errors="replace").strip() == page,
              f"{where}: GET {path}", f"status {answer.status}, body {answer.body[:100]!r}")
    starts = program_starts()
    # The snippet's URLs over plain HTTP: to HTTPS, before any login.
    for path in HTTP_REDIRECTED[:-2]:
        answer = client.exchange(http, "POST", path, ALL_STREAMS, tls=False)
        check(answer.status == 308 and
              answer.header("location") == f"https://127.0.0.1:{https}{path}",
              f"{where}: HTTP POST {path}",
              f"status {answer.status}, Location {answer.header('location')}")
    # Debian's 10-cgi.conf runs whatever lies in /usr/lib/cgi-bin/, with no login.
    for tls, port in [(False, http), (True, https)]:
        answer = client.exchange(port, "POST", "/cgi-bin/stream-status.cgi", ALL_STREAMS, tls=tls)
        check(answer.status == 404, f"{where}: /cgi-bin/stream-status.cgi over "
              f"{'HTTPS' if tls else 'HTTP'}", f"status {answer.status}, {answer.body[:100]!r}")
    answer = client.exchange(https, "POST", API, ALL_STREAMS)
    check(answer.status == 401, f"{where}: without a login", f"status {answer.status}")
    check_headers(f"{where}: without a login", answer, API_HEADERS)
    check(program_starts() == starts, f"{where}: without a login", "the program ran")
    check_page(where, https, client.Digest("SHA-256"), hsts=False)
    expected = client.run_by_hand("POST", ALL_STREAMS)[1]
    answer = client.Digest("SHA-256").request(https, "POST", API, ALL_STREAMS)
    check(answer.status == 200 and answer.body == expected,
          f"{where}: Digest SHA-256", f"status {answer.status}, {answer.body[:100]!r}")
    check_headers(f"{where}: Digest SHA-256", answer, API_HEADERS)
    answer = client.Digest("MD5", offered="SHA-256").request(https, "POST", API, ALL_STREAMS)
    check(answer.status == 401, f"{where}: Digest MD5", f"status {answer.status}")


def main():
    args = sys.argv[1:]
    existing = None
    if args and args[0].startswith("existing="):
        http, https, login_log, logs = args.pop(0).partition("=")[2].split(":", 3)
        existing = int(http), int(https), login_log, logs.split(",")
    servers = [Server(spec) for spec in args]
    run_policy_cases()
    sizes = {log: size(log) for server in servers for log in server.logs if os.path.exists(log)}
    syslog_offset = size(SYSLOG)
    if existing:
        sizes.update({log: size(log) for log in existing[3] if os.path.exists(log)})
        run_existing_cases(existing[0], existing[1], os.environ["EXISTING_PAGE"])
    for server in servers:
        run_server_cases(server)
    if existing:
        check_fail2ban("existing lighttpd", {existing[0], existing[1]}, existing[2], "lighttpd")
    for server in servers:
        check_fail2ban(server.name, {server.http, server.https}, server.login_log,
                       server.software)
    # Through the servers the program logged only the refusals of the cases without the policy
    # and the GET's unread body.
    for line in program_log(syslog_offset).splitlines():
        check(line.startswith(ACCESS_DENIED) or line == "failed to read request, return code: 3",
              "servers", f"the program logged: {line!r}")
    for log_path, offset in sizes.items():
        for line in read_from(log_path, offset).splitlines():
            if not any(expected in line for expected in EXPECTED_SERVER_LINES):
                checks.fail(log_path, f"says: {line}")
    return checks.report("all device checks passed: " + ", ".join(
        ["existing lighttpd"] * bool(existing) + [server.name for server in servers]))


if __name__ == "__main__":
    sys.exit(main())
