#!/usr/bin/python3
"""The shipped fail2ban jails banning for real: the real fail2ban-server with the shipped
filters and jails (enabled, their logs the test servers', a short ban time), the real nftables
and the device servers, all inside a network namespace of the test's own, whose loopback gives
every guessing client an address of its own.

For each server, each spelling of the table below (path spellings, methods, the API and the
page; /metrics takes no password, only the scraper's certificate) guesses from its own address:
first the right password (the spelling reaches the login), then one wrong password short of the
jail's maxretry (nobody is banned, the jail counted each guess once), then the last wrong one:
the address is in the jail's nftables set, its next connection is refused, the right password
included, while another address still logs in; and after the ban time it logs in again.

Arguments: NAME=LOGIN:HTTP_PORT:HTTPS_PORT:JAIL per server, LOGIN "digest" or "basic".
Environment: as client.py; FAIL2BAN_SOCKET, FAIL2BAN_JAILS (the test's jail file, for maxretry
and bantime).
"""
import configparser
import os
import re
import subprocess
import sys
import time
from urllib.parse import quote

import client
from client import API

SOCKET = os.environ["FAIL2BAN_SOCKET"]
BODY = b'{"method":"getSupportedVersions"}'
WRONG = "not the password"
# An address no client uses, written into guesses where a log line could take it for the
# client's own.
FORGED = "127.9.9.9"
FORGING = f'", client: {FORGED}, server: _, request: "GET / HTTP/1.1'
# How long fail2ban may take to see a line (lighttpd writes its access logs out every few
# seconds, fail2ban polls each second) and to run its action.
NOTICE_SECONDS = 30
failures = []

# (name, method, target, {server: the status it answers without checking any login}, and
# optionally {"user": the user the guesses name, "headers": header lines they add}). The guesses
# are wrong passwords for the real user unless the row names another.
SPELLINGS = [
    ("the plain URL", "POST", API, {}),
    ("an unknown user", "POST", API, {}, {"user": "nobody"}),
    ("an unknown user with quotes", "POST", API, {}, {"user": 'x", client'}),
    ("a forged address in the headers", "POST", API, {},
     {"headers": [f"Referer: {FORGING}", f"User-Agent: {FORGING}"]}),
    ("a forged address in the query", "POST", API + "?" + quote(FORGING, safe=",:"), {}),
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

    def login_for(self, target, source, password=None, user=None):
        """The API's login, as the server takes it."""
        password, user = password or client.PASSWORD, user or client.USER
        if self.login == "digest":
            return client.Digest("SHA-256", user=user, password=password, source=source)
        return client.Basic(user=user, password=password, source=source)

    def send(self, login, method, target, headers=()):
        return login.request(self.https, method, target, BODY if method == "POST" else None,
                             extra=headers, timeout=10).status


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


class Row:
    """One spelling of the table guessing on one server from an address of its own."""

    def __init__(self, server, number, index, spelling):
        name, self.method, self.target, unchecked, *how = spelling
        how = how[0] if how else {}
        self.guessed_user, self.headers = how.get("user"), how.get("headers", [])
        self.source = f"127.{number}.0.{index + 10}"
        self.where = f"{server.name}: {name} ({self.method} {self.target}) from {self.source}"
        # The status the server answers without any login, or None where it checks the login.
        self.unchecked = unchecked.get(server.name)
        self.server = server

    def send(self, password=None):
        """The right login, or with a password the row's guess."""
        user = self.guessed_user if password else None
        login = self.server.login_for(self.target, self.source, password, user)
        return self.server.send(login, self.method, self.target, self.headers)


def reach_the_login(rows):
    """The right password, then a wrong one: each guessing spelling reaches the login; the
    others are answered before any login, the right password as the wrong one."""
    for row in rows:
        right, wrong = row.send(), row.send(WRONG)
        if row.unchecked is None:
            check(right != 401 and wrong == 401, row.where,
                  f"the right password answered {right}, a wrong one {wrong}")
        else:
            check(right == wrong == row.unchecked, row.where, f"answered {right} to the right "
                  f"password, {wrong} to a wrong one; {row.unchecked} expected before any login")


def guess(rows, count):
    """`count` more wrong passwords from each row; returns the time of each row's last one."""
    last = {}
    for row in rows:
        statuses = {row.send(WRONG) for _ in range(count)}
        last[row.source] = time.monotonic()
        check(statuses == {401}, row.where, f"wrong passwords answered {statuses}")
    return last


def check_counted(server, rows, total_before, when):
    sent = sent_refusals(server, [row.source for row in rows])
    counted = wait_for_count(server, total_before + sent) - total_before
    check(counted == sent, server.name,
          f"{when}: the jail counted {counted} refused logins, the clients sent {sent}")


# How long a ban's action may take to reach the nftables set after the jail lists the ban.
ACTION_SECONDS = 10


def soon(condition):
    """True once condition() is, polled until ACTION_SECONDS have passed."""
    deadline = time.monotonic() + ACTION_SECONDS
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.1)
    return True


def wait_for_bans(server, guessers, last_guess, maxretry):
    """Waits until every guessing address is banned, checking each ban as it comes: in the
    nftables set, every connection refused. Returns the seconds each took."""
    waiting = {row.source: row.where for row in guessers}
    took = []
    deadline = time.monotonic() + NOTICE_SECONDS
    while waiting and time.monotonic() < deadline:
        for source in waiting.keys() & jail_status(server.jail)[1]:
            took.append(time.monotonic() - last_guess[source])
            where = waiting.pop(source)
            # The jail lists a ban as soon as it decides it; its action adds the address to the
            # set a moment later (on a busy machine, a second or more).
            check(soon(lambda: source in nft_set(server.jail)), where,
                  "banned, but not in the nftables set within "
                  f"{ACTION_SECONDS} s")
            check(refused(server, source), where, "banned, but a connection was taken")
        time.sleep(0.2)
    for where in waiting.values():
        check(False, where, f"not banned {NOTICE_SECONDS} s after its {maxretry}th wrong login")
    return took


def wait_for_lifts(server, last_guess, bantime):
    """Waits until every banned address logs in again, no sooner than the ban time after its
    last wrong login (fail2ban counts from that line's time); returns the seconds each took."""
    lifted = []
    waiting = set(last_guess)
    deadline = time.monotonic() + bantime + NOTICE_SECONDS
    while waiting and time.monotonic() < deadline:
        for source in sorted(waiting):
            try:
                answered = server.send(server.login_for(API, source), "POST", API)
            except ConnectionRefusedError:
                continue
            where = f"{server.name}: {source} after its ban"
            waiting.discard(source)
            lifted.append(time.monotonic() - last_guess[source])
            # The log's times are whole seconds.
            check(lifted[-1] > bantime - 1.5, where, f"let in {lifted[-1]:.1f} s after its last "
                  f"wrong login, within the ban time of {bantime} s")
            check(answered == 200, where, f"answered {answered}")
        time.sleep(0.5)
    check(not waiting, server.name, f"still banned {bantime + NOTICE_SECONDS} s after the "
          f"last wrong login: {sorted(waiting)}")
    return lifted


def run_server(server, number):
    maxretry = int(jail_setting(server.jail, "maxretry"))
    bantime = seconds(jail_setting(server.jail, "bantime"))
    rows = [Row(server, number, index, spelling) for index, spelling in enumerate(SPELLINGS)]
    guessers = [row for row in rows if row.unchecked is None]
    check(guessers, server.name, "no spelling reaches the login")
    total_before = jail_status(server.jail)[0]
    failed_before = len(failures)

    reach_the_login(rows)
    # With the wrong password above, one short of maxretry: nobody is banned yet.
    guess(guessers, maxretry - 2)
    check_counted(server, rows, total_before, f"{maxretry - 1} wrong logins each")
    banned = jail_status(server.jail)[1] & {row.source for row in rows}
    check(not banned, server.name, f"banned one short of maxretry {maxretry}: {sorted(banned)}")

    last_guess = guess(guessers, 1)
    took = wait_for_bans(server, guessers, last_guess, maxretry)
    other = f"127.{number}.1.1"
    answered = server.send(server.login_for(API, other), "POST", API)
    check(answered == 200, f"{server.name}: {other} during the bans", f"answered {answered}")
    # The spellings answered before any login guessed nothing: their addresses stay unbanned.
    for row in rows:
        if row.unchecked is not None:
            answered = row.send()
            check(answered == row.unchecked, row.where, f"answered {answered} after the bans")
    check_counted(server, rows, total_before, f"{maxretry} wrong logins each")
    check(FORGED not in jail_status(server.jail)[1], server.name,
          f"banned {FORGED}, an address only written into the guesses")

    lifted = wait_for_lifts(server, last_guess, bantime)
    if len(failures) == failed_before:
        print(f"{server.name}: {len(took)} of {len(guessers)} guessing addresses banned "
              f"{min(took):.1f}-{max(took):.1f} s after the {maxretry}th wrong login; "
              f"{len(rows) - len(guessers)} spellings answered before any login; bans lifted "
              f"{min(lifted):.1f}-{max(lifted):.1f} s after the last wrong login "
              f"(bantime {bantime} s)")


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
