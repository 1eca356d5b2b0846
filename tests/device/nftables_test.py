#!/usr/bin/python3
"""The nftables rule per client address (deploy/nftables/), run inside a network namespace of
its own with the device lighttpd on its loopback: without the rule, 17 connections from one
address are all taken; with it (loaded from NFT_RULES, its ports the test's), the 17th is
refused, on either port, while the 16 still answer and a login from another address is
answered within 1 s, and once the first address's connections close it may connect again.
Over IPv6 the count is the /64's: 16 connections each from a new address of one /64, and the
17th from yet another is refused, while the 16 still answer and another /64 is served.

Arguments: HTTP_PORT HTTPS_PORT. Environment: as client.py, NFT_RULES.
"""
import os
import subprocess
import sys
import time

import client
from client import API

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import checks  # noqa: E402
from checks import check  # noqa: E402

PER_ADDRESS = 16
# IPv6 networks the namespace routes to its loopback (scripts/lib/device.sh).
NETWORK, OTHER_NETWORK = "fd53:7e57:5:5", "fd53:7e57:5:6"

def connections(port, count, source="127.0.0.1"):
    """Opens up to `count` connections; returns (the open ones, how many were refused)."""
    opened, refused = [], 0
    for _ in range(count):
        try:
            opened.append(client.connect(port, source, timeout=5))
        except ConnectionRefusedError:
            refused += 1
    return opened, refused


def still_answering(opened, port, https):
    """How many of the open connections answer a request (over TLS on the HTTPS port): the rule
    refuses new connections, and must leave the open ones alone."""
    answering = 0
    for conn in opened:
        try:
            if port == https:
                conn = client.TLS.wrap_socket(conn, server_hostname="127.0.0.1")
            conn.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            answering += conn.recv(5) == b"HTTP/"
        except OSError:
            pass
    return answering


def close(opened):
    for conn in opened:
        conn.close()


def login_from(address, https):
    start = time.monotonic()
    answer = client.Digest("SHA-256", source=address).request(
        https, "POST", API, b'{"method":"getSupportedVersions"}', timeout=5)
    return answer.status, time.monotonic() - start


def main():
    http, https = int(sys.argv[1]), int(sys.argv[2])
    # Without the rule: one address takes as many as it likes.
    opened, refused = connections(https, PER_ADDRESS + 1)
    check(refused == 0, "without the rule", f"{refused} of {PER_ADDRESS + 1} refused")
    close(opened)
    time.sleep(0.5)

    subprocess.run(["nft", "-f", os.environ["NFT_RULES"]], check=True)
    for first, second in [(https, http), (http, https)]:
        where = f"with the rule, {PER_ADDRESS} on port {first}"
        # Connections closed a moment ago count until their close has gone through conntrack.
        deadline = time.monotonic() + 5
        while True:
            opened, refused = connections(first, PER_ADDRESS)
            if refused == 0 or time.monotonic() > deadline:
                break
            close(opened)
            time.sleep(0.2)
        check(refused == 0, where, f"{refused} of the first {PER_ADDRESS} refused")
        more, refused_more = connections(second, 1)
        check(refused_more == 1, where, f"the next one, on port {second}, was taken")
        answering = still_answering(opened, first, https)
        check(answering == PER_ADDRESS, where, f"{answering} of the {PER_ADDRESS} open answer")
        status, took = login_from("127.0.0.2", https)
        check(status == 200 and took < 1.0, f"{where}: a login from 127.0.0.2",
              f"status {status} after {took:.2f} s")
        close(opened + more)
        # The count drops as the connections end.
        deadline = time.monotonic() + 5
        while True:
            again, refused_again = connections(first, 1)
            close(again)
            if refused_again == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        check(refused_again == 0, where, "127.0.0.1 still refused after its connections closed")
    check_network(https)
    return checks.report(f"nftables: at most {PER_ADDRESS} connections per IPv4 address and "
                         "per IPv6 /64, others served")


def check_network(https):
    """IPv6: the cap counts the /64, so a new address of it for each connection gains nothing,
    while another /64 is served."""
    where = f"with the rule, {PER_ADDRESS} from as many addresses of {NETWORK}::/64"
    opened, refused = [], 0
    for number in range(1, PER_ADDRESS + 1):
        more, refused_more = connections(https, 1, f"{NETWORK}:{number:x}::{number:x}")
        opened += more
        refused += refused_more
    check(refused == 0, where, f"{refused} of the first {PER_ADDRESS} refused")
    more, refused_more = connections(https, 1, f"{NETWORK}::ffff")
    check(refused_more == 1, where, "the next one, from a new address of it, was taken")
    answering = still_answering(opened, https, https)
    check(answering == PER_ADDRESS, where, f"{answering} of the {PER_ADDRESS} open answer")
    status, took = login_from(f"{OTHER_NETWORK}::1", https)
    check(status == 200 and took < 1.0, f"{where}: a login from {OTHER_NETWORK}::/64",
          f"status {status} after {took:.2f} s")
    close(opened + more)


if __name__ == "__main__":
    sys.exit(main())
