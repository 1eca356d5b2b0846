#!/usr/bin/python3
"""Trickling connections from many addresses against a device server, inside a network
namespace of its own with the shipped nftables rule loaded: from as many addresses as the rule's
cap per address needs to fill the server's connections (CAPACITY, set low by the test), each
connection sends one byte of its request every few seconds (on HTTPS, of its TLS handshake).
Meanwhile the logged-in owner, from another address, must be answered within 2 s, on HTTPS (the
API) and on HTTP (the redirect).

lighttpd 1.4.69 has no bound on the time of a whole request header, so there the owner is not
answered while the trickles last: that is the stated limit (docs/deploy.md, "Limits"), printed
as such, not as a pass; were lighttpd to answer, the test fails so that the guide is corrected.

Arguments: NAME=LOGIN:HTTP_PORT:HTTPS_PORT:CAPACITY:EXPECTED ("holds" or "held") per server.
Environment: as client.py.
"""
import ssl
import sys
import threading
import time

import client
from client import API

PER_ADDRESS = 16
TRICKLE_EVERY = 3.0
OWNER_WITHIN = 2.0
HOLD_SECONDS = 8.0
failures = []


def check(ok, where, what):
    if not ok:
        failures.append(f"{where}: {what}")
    return ok


def first_bytes(tls):
    """What a trickle sends, a byte at a time: a request, or a TLS handshake's start."""
    if not tls:
        return b"GET /api/stream-status.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X: y\r\n" * 200
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    handshake = ssl.create_default_context().wrap_bio(incoming, outgoing,
                                                       server_hostname="127.0.0.1")
    try:
        handshake.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


class Trickles:
    """`count` connections from addresses 127.0.20.X, PER_ADDRESS each, each sending a byte every
    TRICKLE_EVERY seconds until stopped."""

    def __init__(self, port, count, tls):
        self.data = first_bytes(tls)
        self.conns, self.refused = [], 0
        for index in range(count):
            address = f"127.0.20.{index // PER_ADDRESS + 1}"
            try:
                self.conns.append(client.connect(port, address, timeout=5))
            except OSError:
                self.refused += 1
        self.stop = threading.Event()
        self.closed_by_server = 0
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        sent = 0
        while not self.stop.wait(TRICKLE_EVERY) and sent < len(self.data):
            for conn in list(self.conns):
                try:
                    conn.sendall(self.data[sent:sent + 1])
                except OSError:
                    self.conns.remove(conn)
                    self.closed_by_server += 1
            sent += 1

    def end(self):
        self.stop.set()
        self.thread.join()
        for conn in self.conns:
            conn.close()


def owner_answers(kind, http, https):
    """The owner's API call over HTTPS and its redirect over HTTP: (what, status or error,
    seconds) each."""
    login = client.Digest("SHA-256", source="127.0.0.2") if kind == "digest" else \
        client.Basic(source="127.0.0.2")
    found = []
    for what, call in [
            ("the API over HTTPS", lambda: login.request(
                https, "POST", API, b'{"method":"getSupportedVersions"}', timeout=OWNER_WITHIN)),
            ("the redirect over HTTP", lambda: client.exchange(
                http, "GET", API, tls=False, timeout=OWNER_WITHIN, source="127.0.0.2"))]:
        start = time.monotonic()
        try:
            status = call().status
        except OSError as error:
            status = type(error).__name__
        found.append((what, status, time.monotonic() - start))
    return found


def run_server(spec):
    name, _, rest = spec.partition("=")
    kind, http, https, capacity, expected = rest.split(":")
    http, https, capacity = int(http), int(https), int(capacity)
    held = []
    # Fills the server: capacity / PER_ADDRESS addresses, on one port and then the other.
    for port, tls in [(http, False), (https, True)]:
        where = f"{name}: {capacity} trickles from {capacity // PER_ADDRESS} addresses on {port}"
        # The owner is answered before, so that a failure below is the trickles' doing.
        before = owner_answers(kind, http, https)
        check(all(status in (200, 308) for _, status, _ in before), f"{where}: before",
              f"{before}")
        trickles = Trickles(port, capacity, tls)
        time.sleep(1)
        during = owner_answers(kind, http, https)
        time.sleep(max(0.0, HOLD_SECONDS - 1))
        still_open = len(trickles.conns)
        trickles.end()
        answered = all(status in (200, 308) and took < OWNER_WITHIN for _, status, took in during)
        print(f"{where}: {trickles.refused} refused by the rule, {still_open} still open after "
              f"{HOLD_SECONDS:.0f} s; the owner: " +
              ", ".join(f"{what} {status} after {took:.2f} s" for what, status, took in during),
              flush=True)
        held.append(not answered)
        # The server recovers once the trickles end.
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            after = owner_answers(kind, http, https)
            if all(status in (200, 308) for _, status, _ in after):
                break
            time.sleep(0.5)
        check(all(status in (200, 308) for _, status, _ in after), f"{where}: after", f"{after}")
    if expected == "holds":
        check(not any(held), name, "the owner was not answered within "
              f"{OWNER_WITHIN:.0f} s while the trickles lasted")
    else:
        check(all(held), name, "the owner was answered while the trickles lasted: the limit "
              "docs/deploy.md states no longer holds; correct the guide")
        if all(held):
            print(f"{name}: KNOWN LIMIT, not a pass: trickles from {capacity // PER_ADDRESS} "
                  f"addresses keep the owner out for as long as they last", flush=True)


def main():
    for spec in sys.argv[1:]:
        run_server(spec)
    for failure in failures:
        print("FAIL trickles:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
