"""The device tests' HTTP client: one request per connection, from any loopback address, over
HTTPS checked against the test's certificate or over plain HTTP, with HTTP Basic or Digest
(SHA-256 or MD5) logins, and the program run by hand as the web server's user for comparison.
It counts the refused logins it sent per port and address, for the fail2ban checks."""
import base64
import hashlib
import itertools
import os
import pwd
import re
import ssl
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import raw_http  # noqa: E402
from raw_http import Answer, connect, parse_head, request_bytes  # noqa: E402,F401

API = "/api/stream-status.cgi"
DEVICE_DIR = os.environ["DEVICE_DIR"]
BUS = os.environ["STREAM_STATUS_BUS"]
PROGRAM = os.path.join(DEVICE_DIR, "stream-status.cgi")
USER = os.environ.get("TEST_USER", "operator")
PASSWORD = os.environ.get("TEST_PASSWORD", "stream-status-test")
WEB_USER = os.environ.get("WEB_USER", "www-data")

TLS = ssl.create_default_context(cafile=os.path.join(DEVICE_DIR, "stream-status.crt"))
# The client certificates that try /metrics, NAME.crt and NAME.key (scripts/lib/device.sh).
SCRAPE_DIR = os.environ.get("SCRAPE_DIR")


def tls_presenting(name):
    """HTTPS checked against the test's certificate, presenting the client certificate NAME."""
    context = ssl.create_default_context(cafile=os.path.join(DEVICE_DIR, "stream-status.crt"))
    context.load_cert_chain(os.path.join(SCRAPE_DIR, f"{name}.crt"),
                            os.path.join(SCRAPE_DIR, f"{name}.key"))
    return context


# (port, client address) -> the number of 401 answers to requests that carried a login.
refused_logins = {}
refused_lock = threading.Lock()


# The addresses of the requests and logins that name none: each its own of a series, as from
# many clients, so that the servers' guess limits per address (5 a second after 20) do not
# refuse the tests' own requests; the tests of those limits name their addresses.
_sources = itertools.count()
_sources_lock = threading.Lock()


def next_source():
    with _sources_lock:
        number = next(_sources)
    return f"127.1.{number // 250 % 250}.{number % 250 + 1}"


def count_refused(answer, port, source, headers):
    if answer.status == 401 and any(h.lower().startswith("authorization:") for h in headers):
        with refused_lock:
            refused_logins[port, source] = refused_logins.get((port, source), 0) + 1


def exchange(port, method, path, body=None, headers=(), tls=True, timeout=40, source=None):
    """One request on its own connection (Connection: close), over HTTPS checked against the
    test's certificate unless `tls` is false (or with the ssl.SSLContext `tls`); returns an
    Answer."""
    source = source or next_source()
    context = TLS if tls is True else tls or None
    answer = raw_http.exchange(port, method, path, body, headers, tls=context,
                               timeout=timeout, source=source)
    count_refused(answer, port, source, headers)
    return answer


class KeepAlive:
    """Requests one after another on one HTTPS connection, as a browser or a guesser keeps it
    open; a new connection only when the server closed the last one."""

    def __init__(self, port, source="127.0.0.1", timeout=40):
        self.port, self.source, self.timeout = port, source, timeout
        self.conn, self.buffer = None, b""
        self.connections = 0

    def _receive(self):
        chunk = self.conn.recv(65536)
        if not chunk:
            raise ConnectionError("the server closed the connection")
        self.buffer += chunk

    def request(self, method, path, body=None, headers=()):
        if self.conn is None:
            raw = connect(self.port, self.source, self.timeout)
            self.conn = TLS.wrap_socket(raw, server_hostname="127.0.0.1")
            self.buffer = b""
            self.connections += 1
        self.conn.sendall(request_bytes(method, path, f"127.0.0.1:{self.port}", headers, body))
        while b"\r\n\r\n" not in self.buffer:
            self._receive()
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        status, found = parse_head(head)
        length = int(found.get("content-length", ["0"])[0])
        while len(self.buffer) < length:
            self._receive()
        answer = Answer(status, found, self.buffer[:length])
        self.buffer = self.buffer[length:]
        if "close" in (value.lower() for value in found.get("connection", [])):
            self.close()
        count_refused(answer, self.port, self.source, headers)
        return answer

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def basic(user=USER, password=PASSWORD):
    token = base64.b64encode(f"{user}:{password}".encode()).decode()
    return [f"Authorization: Basic {token}"]


HASHES = {"SHA-256": hashlib.sha256, "MD5": hashlib.md5}


def challenges(answer):
    """The Digest challenges of a 401, by algorithm: {"SHA-256": {"nonce": ..., ...}}."""
    found = {}
    for value in answer.headers.get("www-authenticate", []):
        if not value.startswith("Digest "):
            continue
        fields = {name: quoted or bare for name, quoted, bare in
                  re.findall(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', value[7:])}
        found[fields.get("algorithm", "MD5")] = fields
    return found


class Digest:
    """A Digest login that keeps its server nonce and counts its requests, as a browser does. It
    answers the challenge of the `offered` algorithm (by default its own) with its own."""

    def __init__(self, algorithm, user=USER, password=PASSWORD, offered=None, source=None):
        self.algorithm, self.user, self.password = algorithm, user, password
        self.offered = offered or algorithm
        self.source = source or next_source()
        self.challenge = None
        self.count = 0
        self.lock = threading.Lock()

    def headers(self, method, path):
        if self.challenge is None:
            return []
        h = lambda text: HASHES[self.algorithm](text.encode()).hexdigest()
        with self.lock:
            self.count += 1
            nc = f"{self.count:08x}"
        cnonce = os.urandom(8).hex()
        realm, nonce = self.challenge["realm"], self.challenge["nonce"]
        ha1 = h(f"{self.user}:{realm}:{self.password}")
        ha2 = h(f"{method}:{path}")
        response = h(f"{ha1}:{nonce}:{nc}:{cnonce}:auth:{ha2}")
        return [f'Authorization: Digest username="{self.user}", realm="{realm}", '
                f'nonce="{nonce}", uri="{path}", algorithm={self.algorithm}, '
                f'response="{response}", qop=auth, nc={nc}, cnonce="{cnonce}"']

    def request(self, port, method, path, body=None, extra=(), **options):
        """Sends the request (with the `extra` header lines), first fetching (or renewing) the
        server's challenge."""
        options.setdefault("source", self.source)
        for _ in range(3):
            answer = exchange(port, method, path, body, [*self.headers(method, path), *extra],
                              **options)
            if answer.status != 401:
                return answer
            offered = challenges(answer).get(self.offered)
            if offered is None:
                return answer
            if self.challenge is not None and offered.get("stale") != "true":
                return answer  # refused with a valid nonce: wrong user or password
            self.challenge = offered
        return answer


class Basic:
    def __init__(self, user=USER, password=PASSWORD, source=None):
        self.user, self.password, self.source = user, password, source or next_source()

    def request(self, port, method, path, body=None, extra=(), **options):
        options.setdefault("source", self.source)
        return exchange(port, method, path, body, [*basic(self.user, self.password), *extra],
                        **options)


def as_user(user, *command):
    """The command run as the given user with the user's own group and no other."""
    entry = pwd.getpwnam(user)
    return ["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}", "--clear-groups",
            "--", *command]


def run_by_hand(method, body, user=WEB_USER, bus=BUS):
    """The program run as a CGI by the web server's user; returns (status, body, exit status)."""
    env = {"REQUEST_METHOD": method, "GATEWAY_INTERFACE": "CGI/1.1",
           "DBUS_SYSTEM_BUS_ADDRESS": bus}
    if body is not None:
        env["CONTENT_LENGTH"] = str(len(body))
    done = subprocess.run(as_user(user, PROGRAM), input=body or b"", env=env,
                          capture_output=True, timeout=60)
    head, _, content = done.stdout.partition(b"\r\n\r\n")
    fields = dict(line.split(": ", 1) for line in head.decode().split("\r\n") if ": " in line)
    return int(fields["Status"].split()[0]), content, done.returncode
