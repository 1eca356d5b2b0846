#!/usr/bin/python3
"""The guess limit per IPv6 network: a host may use any address of its /64, so every server
counts an IPv6 client by its /64. Inside a network namespace of its own, where the test routes
whole ULA networks to the loopback, guesses from 8 connections at once, each from a new
address of one /64, for a few seconds: a server checks no more than it would from one IPv4
address (a burst of 20, then 5 a second), and a login from another /64 is still served. The
networks are chosen so that their text forms differ: one whose network part the address's "::"
swallows, one without a zero group.

Then the login log that fail2ban reads: a wrong login from each address of a table, whose text
forms put "::" in every place the server's text form can, gets a line naming the address's
/64 as the client (an IPv4 address itself), so that fail2ban counts and bans the network.

A server that speaks HTTP/2 (Debian's lighttpd with the snippet) is guessed over it as well:
curl multiplexes guesses on one connection from each of two addresses of one /64, and no more
are checked than from one address, their log lines naming the /64.

Arguments: NAME=LOGIN:HTTPS_PORT:LOGIN_LOG[:h2] per server, LOGIN "digest" or "basic", "h2" for
a server that speaks HTTP/2. Environment: as client.py; the namespace lets curl bind any
address (net.ipv6.ip_nonlocal_bind).
"""
import ipaddress
import itertools
import os
import subprocess
import sys
import threading
import time

import client
from client import API

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import checks  # noqa: E402
from checks import check  # noqa: E402

ALL_STREAMS = b'{"apiVersion":"1.0","context":"device","method":"getAllStreams"}'
# The guesser's /64s, and for each the /64 whose login must still be served meanwhile. The
# namespace routes fd53::/16 to the loopback (scripts/lib/device.sh).
NETWORKS = [
    ("a /64 of zero groups, written with '::'", "fd53:7e57:0:0", "fd53:7e57:0:1"),
    ("a /64 without a zero group", "fd53:7e57:1:2", "fd53:7e57:1:3"),
]
# The host parts each guess takes in turn: zero groups at either end and inside, so that the
# server sees "::" in every place.
HOST_PARTS = ["{n:x}:0:0:0", "0:0:0:{n:x}", "{n:x}:0:0:{n:x}", "0:{n:x}:{n:x}:0", "ffff:{n:x}:0:1"]
# Addresses whose text forms (no leading zeros, the longest run of two or more zero groups
# written "::") reach every row of nginx's map: no "::", "::" after the fourth, third, second and
# first group (with five groups after it, and fewer), and in front (with six groups after it,
# five, and fewer). The namespace routes their networks to the loopback (scripts/lib/device.sh).
# Each its own /64, none of those the guessers above emptied.
LOG_ADDRESSES = ["fd53:7e57:4:5:3:4:5:6", "fd53:7e57:4:6::5", "fd53:7e57:4::5", "fd53:7e58::1:2:3",
                 "fd53::5:6:7:8:9", "fd53::6:7:8", "::5:6:7:8:9:a", "::5:6:7:8:9", "::5:6:7:8",
                 "127.0.6.1"]
# lighttpd writes its access logs out every few seconds.
LOG_SECONDS = 15
CONNECTIONS = 8
WINDOW = 5.0
# What one IPv4 address gets: the burst, then 5 a second.
BURST, RATE = 20, 5


def wrong_login(server, source):
    """A wrong login's header lines."""
    if server["login"] == "basic":
        return client.basic(password="wrong")
    wrong = client.Digest("SHA-256", password="wrong", source=source)
    wrong.request(server["https"], "POST", API, ALL_STREAMS)  # fetches the challenge
    return wrong.headers("POST", API)


def right_login(server, source):
    if server["login"] == "basic":
        return client.Basic(source=source)
    return client.Digest("SHA-256", source=source)


def check_network(server, name, network, other):
    where = f"{server['name']}: {name}"
    numbers = itertools.count(1)
    lock = threading.Lock()

    def next_address():
        with lock:
            number = next(numbers)
        return f"{network}:" + HOST_PARTS[number % len(HOST_PARTS)].format(n=number)

    lines = wrong_login(server, next_address())
    checked, refused = [], []
    stop = time.monotonic() + WINDOW

    def guess():
        while time.monotonic() < stop:
            status = client.exchange(server["https"], "POST", API, ALL_STREAMS, lines,
                                     source=next_address()).status
            (checked if status == 401 else refused).append(status)

    threads = [threading.Thread(target=guess) for _ in range(CONNECTIONS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    allowed = BURST + RATE * WINDOW
    check(BURST <= len(checked) <= allowed, where, f"{len(checked)} checked from "
          f"{next(numbers) - 1} addresses in {WINDOW:.0f} s, at least the burst of {BURST} and "
          f"at most {allowed:.0f} allowed ({len(refused)} refused)")
    check(set(refused) <= {429}, where, f"refused with {sorted(set(refused))}")
    answer = right_login(server, f"{other}::1").request(server["https"], "POST", API,
                                                         ALL_STREAMS)
    check(answer.status == 200, f"{where}: a login from {other}::/64 meanwhile",
          f"status {answer.status}")
    print(f"{where}: {len(checked)} guesses checked in {WINDOW:.0f} s from "
          f"{next(numbers) - 1} addresses of {network}::/64 ({len(refused)} refused 429)",
          flush=True)


# The HTTP/2 guessers: two addresses of one /64, each one connection of guesses. The first
# sends half the burst, so that the second still finds guesses in the bucket however slowly
# a busy machine starts its curl: both addresses then have login lines to compare.
H2_NETWORK = "fd53:7e57:7:7"
H2_GUESSES = 30
H2_FIRST_GUESSES = BURST // 2


def curl_guesses(server, source, lines, count):
    """`count` wrong logins multiplexed on one HTTP/2 connection from `source` (curl);
    returns the (status, HTTP version) of each."""
    url = f"https://127.0.0.1:{server['https']}{API}"
    command = ["curl", "--http2", "--silent", "--parallel", "--parallel-max", str(count),
               "--cacert", os.path.join(client.DEVICE_DIR, "stream-status.crt"),
               "--connect-to", f"127.0.0.1:{server['https']}:[::1]:{server['https']}",
               "--interface", source, "--max-time", "20", "-X", "POST",
               "--data-binary", ALL_STREAMS.decode(), "-w", "%{http_code} %{http_version}\n"]
    for line in lines:
        command += ["-H", line]
    for _ in range(count):
        command += [url, "-o", "/dev/null"]
    done = subprocess.run(command, capture_output=True, text=True, timeout=60)
    return [tuple(line.split()) for line in done.stdout.splitlines() if line.strip()]


def check_http2(server):
    where = f"{server['name']}: over HTTP/2"
    sources = [f"{H2_NETWORK}::1", f"{H2_NETWORK}:ffff::2"]
    lines = wrong_login(server, sources[0])
    started = time.monotonic()
    sent = [answer for source, count in zip(sources, (H2_FIRST_GUESSES, H2_GUESSES))
            for answer in curl_guesses(server, source, lines, count)]
    took = time.monotonic() - started
    # A transfer curl gave up on (000: a stream the busy server reset) was checked by nobody.
    answers = [(status, version) for status, version in sent if status != "000"]
    versions = {version for _, version in answers}
    checked = sum(status == "401" for status, _ in answers)
    allowed = BURST + RATE * took + 1
    check(len(answers) >= H2_GUESSES and versions == {"2"}, where,
          f"{len(answers)} answers of {len(sent)} guesses, HTTP versions {sorted(versions)}")
    # With Digest, fetching the challenge took two of the burst (the request without a login
    # and the wrong login sent with the challenge), and a transfer given up on may have taken
    # one; the rest is checked, then refused.
    spent = (0 if server["login"] == "basic" else 2) + len(sent) - len(answers)
    statuses = {status for status, _ in answers}
    check(BURST - spent <= checked <= allowed and statuses <= {"401", "429"},
          where, f"{checked} of {len(answers)} guesses from two addresses of {H2_NETWORK}::/64 "
          f"checked in {took:.1f} s, at least {BURST - spent} and at most {allowed:.0f} allowed: "
          f"{sorted(statuses)}")
    network = network_of(sources[0])
    deadline = time.monotonic() + LOG_SECONDS
    while time.monotonic() < deadline:
        logged = logged_clients(server)
        if all(source in logged for source in sources):
            break
        time.sleep(0.5)
    for source in sources:
        named = {network_of_text(text) for text in logged.get(source, ())}
        check(named == {network}, f"{where}: the login log's lines of {source}",
              f"name {named}, not {network}")
    print(f"{where}: {checked} of {len(answers)} guesses checked in {took:.1f} s from two "
          f"addresses of {H2_NETWORK}::/64, one connection each", flush=True)


def network_of(address):
    """The client fail2ban is to count: an IPv4 address, an IPv6 address's /64."""
    if ":" not in address:
        return ipaddress.ip_network(address)
    return ipaddress.ip_network(f"{address}/64", strict=False)


def logged_clients(server):
    """{address: the clients named by its lines} from the server's login log, each line
    "[time] client status address ..."."""
    logged = {}
    with open(server["login_log"], errors="replace") as f:
        for line in f:
            fields = line.split("] ", 1)[-1].split(" ")
            if len(fields) >= 3 and fields[1] == "401" and network_of_text(fields[2]):
                logged.setdefault(fields[2], set()).add(fields[0])
    return logged


def check_login_log(server):
    sent = {}
    for address in LOG_ADDRESSES:
        lines = wrong_login(server, address)
        status = client.exchange(server["https"], "POST", API, ALL_STREAMS, lines,
                                 source=address).status
        check(status == 401, f"{server['name']}: a wrong login from {address}", f"status {status}")
        sent[ipaddress.ip_address(address)] = network_of(address)
    deadline = time.monotonic() + LOG_SECONDS
    while True:
        logged = {ipaddress.ip_address(address): {network_of_text(text) for text in clients}
                  for address, clients in logged_clients(server).items()}
        if all(address in logged for address in sent) or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    for address, network in sent.items():
        where = f"{server['name']}: the login log's line of {address}"
        check(logged.get(address) == {network}, where,
              f"names {logged.get(address)}, not {network}")
    print(f"{server['name']}: the login log names {len(sent)} clients by their networks",
          flush=True)


def network_of_text(text):
    """The client a login log's line names, as fail2ban reads it; None when it names none."""
    try:
        return ipaddress.ip_network(text)
    except ValueError:
        return None


def main():
    servers = []
    for spec in sys.argv[1:]:
        name, _, rest = spec.partition("=")
        login, https, login_log, *protocols = rest.split(":")
        servers.append({"name": name, "login": login, "https": int(https),
                        "login_log": login_log, "h2": "h2" in protocols})
    for server in servers:
        for name, network, other in NETWORKS:
            check_network(server, name, network, other)
        check_login_log(server)
        if server["h2"]:
            check_http2(server)
    return checks.report("guesses per IPv6 /64 held to one address's: " +
                         ", ".join(server["name"] for server in servers))


if __name__ == "__main__":
    sys.exit(main())
