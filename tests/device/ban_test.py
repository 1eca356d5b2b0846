#!/usr/bin/python3
"""The shipped fail2ban jails banning for real: the real fail2ban-server with the shipped
filters and jails (enabled, their logs the test servers', a short ban time), the real nftables
and the device servers, all inside a network namespace of the test's own, whose loopback gives
every guessing client an address of its own.

For each server, each spelling of the table below (path spellings, methods, the API, the page
and /metrics) guesses from its own address: first the right password (the spelling reaches the
login), then one wrong password short of the jail's maxretry (nobody is banned, the jail counted
each guess once), then the last wrong one: the address is in the jail's nftables set, its next
connection is refused, the right password included, while another address still logs in; and
after the ban time it logs in again.

Arguments: NAME=LOGIN:HTTP_PORT:HTTPS_PORT:JAIL per server, LOGIN "digest" or "basic".
Environment: as client.py; FAIL2BAN_SOCKET, FAIL2BAN_JAILS (the test's jail file, for maxretry
and bantime), METRICS_USER, METRICS_PASSWORD.
"""
import configparser
import os
import re
import subprocess
import sys
import time

import client
from client import API

SOCKET = os.environ["FAIL2BAN_SOCKET"]
METRICS_LOGIN = (os.environ["METRICS_USER"], os.environ["METRICS_PASSWORD"])
BODY = b'{"method":"getSupportedVersions"}'
WRONG = "not the password"
# How long fail2ban may take to see a line (lighttpd writes its access logs out every few
# seconds, fail2ban polls each second) and to run its action.
NOTICE_SECONDS = 30
failures = []

# (name, method, target, {server: the status it answers without checking any login}). The
# login of /metrics is the scrape login, HTTP Basic on both servers.
SPELLINGS = [
    ("the plain URL", "POST", API, {}),
    ("a dot segment", "POST", "/./api/stream-status.cgi", {}),
    ("a doubled slash", "POST", "//api/stream-status.cgi", {}),
    ("a percent-encoded letter", "POST", "/%61pi/stream-status.cgi", {}),
    ("a percent-encoded dot", "POST", "/api/stream-status%2ecgi", {}),
    ("a percent-encoded slash", "POST", "/api%2fstream-status.cgi", {}),
    ("a dot-dot segment", "POST", "/api/x/../stream-status.cgi", {}),
    ("a fragment", "POST", API + "#f", {}),
    ("a query", "POST", API + "?x=1", {}),
    ("a method of letters and -", "VERSION-CONTROL", API, {}),
    ("a method with _", "GET_X", API, {"lighttpd": 501}),
    ("a method with _ inside", "PO_ST", API, {"lighttpd": 501}),
    ("a method with -", "X-Y", API, {"lighttpd": 501}),
    ("the page", "GET", "/streams/", {}),
    ("the page, percent-encoded", "GET", "/%73treams/", {}),
    ("a file of the page", "GET", "/streams/index.html", {}),
    ("the metrics", "GET", "/metrics", {}),
    ("the metrics, percent-encoded", "GET", "/%6detrics", {}),
    ("the metrics, doubled slash", "GET", "//metrics", {}),
]


def check(ok, where, what):
    if not ok:
        failures.append(f"{where}: {what}")
    return ok


def jail_setting(jail, name):
    config = configparser.ConfigParser(interpolation=None)
    config.read(os.environ["FAIL2BAN_JAILS"])
    return config[jail][name]


def seconds(text):
    units = {"s": 1, "m": 60, "h": 3600}
    return int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text)


def jail_status(jail):
    """(total failures counted, the banned addresses) as fail2ban-client reports them."""
    out = subprocess.run(["fail2ban-client", "-s", SOCKET, "status", jail], check=True,
                         capture_output=True, text=True, timeout=10).stdout
    total = int(re.search(r"Total failed:\s*(\d+)", out).group(1))
    banned = re.search(r"Banned IP list:\s*(.*)", out).group(1).split()
    return total, set(banned)


def nft_set(jail):
    """The addresses in the jail's nftables set (empty while the set does not exist)."""
    done = subprocess.run(["nft", "list", "set", "inet", "f2b-table", f"addr-set-{jail}"],
                          capture_output=True, text=True, timeout=10)
    return set(re.findall(r"\d+\.\d+\.\d+\.\d+", done.stdout))


class Server:
    def __init__(self, spec):
        self.name, rest = spec.split("=", 1)
        login, http, https, self.jail = rest.split(":")
        self.login, self.http, self.https = login, int(http), int(https)

    def login_for(self, target, source, password=None):
        """The login the target wants: the scrape login for /metrics, else the API's."""
        if "etrics" in target:
            user, right = METRICS_LOGIN
            return client.Basic(user, password or right, source=source)
        if self.login == "digest":
            return client.Digest("SHA-256", password=password or client.PASSWORD, source=source)
        return client.Basic(password=password or client.PASSWORD, source=source)

    def send(self, login, method, target):
        return login.request(self.https, method, target, BODY if method == "POST" else None,
                             timeout=10).status


def refused(server, source):
    """True when every connection from the address is refused, on both ports, the right
    password included."""
    for port in (server.http, server.https):
        try:
            client.connect(port, source, timeout=5).close()
            return False
        except ConnectionRefusedError:
            pass
    try:
        server.send(server.login_for(API, source), "POST", API)
        return False
    except ConnectionRefusedError:
        return True


def sent_refusals(server, sources):
    return sum(client.refused_logins.get((server.https, source), 0) for source in sources)


def wait_for_count(server, expected):
    """Waits until the jail has counted `expected` failures, then as long again as lighttpd may
    hold a line, so that a guess counted twice would show; returns the count."""
    deadline = time.monotonic() + NOTICE_SECONDS
    while jail_status(server.jail)[0] < expected and time.monotonic() < deadline:
        time.sleep(0.5)
    time.sleep(5)
    return jail_status(server.jail)[0]


def run_server(server, number):
    maxretry = int(jail_setting(server.jail, "maxretry"))
    bantime = seconds(jail_setting(server.jail, "bantime"))
    rows = []
    for index, (name, method, target, unchecked) in enumerate(SPELLINGS):
        source = f"127.{number}.0.{index + 10}"
        rows.append((f"{server.name}: {name} ({method} {target}) from {source}", method, target,
                     unchecked.get(server.name), source))
    guessers = [row for row in rows if row[3] is None]
    other = f"127.{number}.1.1"
    check(guessers, server.name, "no spelling reaches the login")
    total_before = jail_status(server.jail)[0]

    # The right password first: each guessing spelling reaches the login; the others are
    # answered before any login, the right password as the wrong one.
    for where, method, target, status, source in rows:
        right = server.send(server.login_for(target, source), method, target)
        wrong = server.send(server.login_for(target, source, WRONG), method, target)
        if status is None:
            check(right != 401 and wrong == 401, where,
                  f"the right password answered {right}, a wrong one {wrong}")
        else:
            check(right == wrong == status, where, f"answered {right} to the right password, "
                  f"{wrong} to a wrong one; {status} expected before any login")
    # The wrong guess above was the first; one short of maxretry in all.
    for where, method, target, _, source in guessers:
        guess = server.login_for(target, source, WRONG)
        statuses = {server.send(guess, method, target) for _ in range(maxretry - 2)}
        check(statuses == {401}, where, f"wrong passwords answered {statuses}")
    sources = [row[4] for row in rows]
    sent = sent_refusals(server, sources)
    counted = wait_for_count(server, total_before + sent) - total_before
    check(counted == sent, server.name,
          f"the jail counted {counted} refused logins, the clients sent {sent}")
    banned = jail_status(server.jail)[1]
    check(not banned & set(sources), server.name,
          f"banned one short of maxretry {maxretry}: {sorted(banned & set(sources))}")

    # The last guess.
    last_guess = time.monotonic()
    for where, method, target, _, source in guessers:
        status = server.send(server.login_for(target, source, WRONG), method, target)
        check(status == 401, where, f"the last wrong password answered {status}")
    waiting = {row[4]: row[0] for row in guessers}
    ban_took, banned_at = [], {}
    deadline = time.monotonic() + NOTICE_SECONDS
    while waiting and time.monotonic() < deadline:
        for source in waiting.keys() & jail_status(server.jail)[1]:
            banned_at[source] = time.monotonic()
            ban_took.append(banned_at[source] - last_guess)
            where = waiting.pop(source)
            check(source in nft_set(server.jail), where, "banned, but not in the nftables set")
            check(refused(server, source), where, "banned, but a connection was taken")
        time.sleep(0.2)
    for source, where in waiting.items():
        check(False, where, f"not banned {NOTICE_SECONDS} s after its {maxretry}th wrong login")
    answered = server.send(server.login_for(API, other), "POST", API)
    check(answered == 200, f"{server.name}: {other} during the bans", f"answered {answered}")
    # The spellings answered before any login guessed nothing: their addresses stay unbanned.
    for where, method, target, status, source in rows:
        if status is not None:
            answered = server.send(server.login_for(target, source), method, target)
            check(answered == status, where, f"answered {answered} after the others' bans")
    counted = wait_for_count(server, total_before + sent_refusals(server, sources)) - total_before
    check(counted == sent_refusals(server, sources), server.name,
          f"the jail counted {counted} refused logins in all, the clients sent "
          f"{sent_refusals(server, sources)}")

    # The bans lift after their time.
    lifted = []
    deadline = time.monotonic() + bantime + NOTICE_SECONDS
    waiting = dict(banned_at)
    while waiting and time.monotonic() < deadline:
        for source in list(waiting):
            try:
                answered = server.send(server.login_for(API, source), "POST", API)
            except ConnectionRefusedError:
                continue
            lifted.append(time.monotonic() - waiting.pop(source))
            check(answered == 200, f"{server.name}: {source} after its ban", f"answered {answered}")
        time.sleep(0.5)
    check(not waiting, server.name, f"still banned {bantime + NOTICE_SECONDS} s after the ban: "
          f"{sorted(waiting)}")
    if ban_took and lifted and not failures:
        print(f"{server.name}: {len(banned_at)} of {len(guessers)} guessing addresses banned "
              f"{min(ban_took):.1f}-{max(ban_took):.1f} s after the {maxretry}th wrong login; "
              f"{len(rows) - len(guessers)} spellings answered before any login; bans lifted "
              f"{min(lifted):.1f}-{max(lifted):.1f} s after they began (bantime {bantime} s)")


def main():
    servers = [Server(spec) for spec in sys.argv[1:]]
    for number, server in enumerate(servers, start=1):
        run_server(server, number)
    for failure in failures:
        print("FAIL ban:", failure)
    if failures:
        print(f"{len(failures)} failed checks")
        return 1
    print(f"fail2ban: every spelling of {len(SPELLINGS)} counted once and banned at the "
          f"firewall on {len(servers)} servers, other addresses served, the bans lifted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
