#!/usr/bin/python3
"""The shipped fail2ban jails banning for real: the real fail2ban-server with the shipped
filters and jails (enabled, their logs the test servers', a short ban time), the real nftables
and the device servers, all inside a network namespace of the test's own, whose loopback gives
every guessing client an address of its own.

For each server, each spelling of the table below (path spellings, methods, the API and the
page, a long user name; /metrics takes no password, only the scraper's certificate) guesses
from its own client: first the right password (the spelling reaches the login), then nine wrong
ones (nobody is banned, the jail counted each guess once), then the tenth: the client is in the
jail's nftables set, its next connection is refused, the right password included, while another
client still logs in; and after the ban time it logs in again. A client is an IPv4 address, or
an IPv6 /64 whose every guess comes from a new address of it: the whole /64 is banned and let
in again, another /64 served. And lines written into the server's login log with past times
before fail2ban started (run first with --before-fail2ban and the same arguments): ten refused
logins spread over four and a half minutes banned their address, ten older than the find time
did not.

Arguments: NAME=LOGIN:HTTP_PORT:HTTPS_PORT:JAIL:LOGIN_LOG per server, LOGIN "digest" or
"basic". Environment: as client.py; FAIL2BAN_SOCKET, FAIL2BAN_LOG, FAIL2BAN_JAILS (the test's
jail file, for the test's short ban time).
"""
import configparser
import datetime
import ipaddress
import itertools
import os
import re
import subprocess
import sys
import time
from urllib.parse import quote

import client
from client import API

SOCKET = os.environ.get("FAIL2BAN_SOCKET")
BODY = b'{"method":"getSupportedVersions"}'
WRONG = "not the password"
# What the jails promise (deploy/fail2ban/jail.d/stream-status.conf): the 10th refused login
# within 10 minutes bans. The stage shortens the ban time alone.
MAXRETRY = 10
FINDTIME = 600
# An address no client uses, written into guesses where a log line could take it for the
# client's own: as nginx's error log writes a client, and as both login logs do.
FORGED = "127.9.9.9"
FORGING = (f'", client: {FORGED}, server: _, request: "GET / HTTP/1.1 '
           f'[01/Jan/2027:00:00:00 +0000] {FORGED} 401 {FORGED} "')
# How long fail2ban may take to see a line (lighttpd writes its access logs out every few
# seconds, fail2ban polls each second) and to run its action.
NOTICE_SECONDS = 30
failures = []

# (name, method, target, {server: the status it answers without checking any login}, and
# optionally {"user": the user the guesses name, "headers": header lines they add}). The guesses
# are wrong passwords for the real user unless the row names another.
SPELLINGS = [
    ("the plain URL", "POST", API, {}),
    ("the plain URL from a new address of one IPv6 /64 each time", "POST", API, {},
     {"network": True}),
    ("an unknown user", "POST", API, {}, {"user": "nobody"}),
    # nginx's error log cuts its line at 2048 bytes, the client's address after the user name.
    ("an unknown user of 3000 bytes", "POST", API, {}, {"user": "x" * 3000}),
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


def client_of(text):
    """The client an address or a ban names: an IPv4 address, an IPv6 /64 (as a network)."""
    if "/" in text:
        return ipaddress.ip_network(text)
    if ":" in text:
        return ipaddress.ip_network(f"{text}/64", strict=False)
    return ipaddress.ip_network(text)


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


def banned_clients(jail):
    """The clients the jail lists as banned, each as written (an address or a network)."""
    return jail_status(jail)[1]


def nft_set(jail):
    """The elements of the jail's nftables sets, IPv4 and IPv6, as networks (empty while a set
    does not exist)."""
    elements = set()
    for name in (f"addr-set-{jail}", f"addr6-set-{jail}"):
        done = subprocess.run(["nft", "list", "set", "inet", "f2b-table", name],
                              capture_output=True, text=True, timeout=10)
        listed = re.search(r"elements = \{([^}]*)\}", done.stdout)
        for element in (listed.group(1).split(",") if listed else []):
            elements.add(ipaddress.ip_network(element.split()[0]))
    return elements


class Server:
    def __init__(self, spec):
        self.name, rest = spec.split("=", 1)
        login, http, https, self.jail, self.login_log = rest.split(":", 4)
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


def wait_for_count(server, expected):
    """Waits until the jail has counted `expected` failures, then as long again as lighttpd may
    hold a line, so that a guess counted twice would show; returns the count."""
    deadline = time.monotonic() + NOTICE_SECONDS
    while jail_status(server.jail)[0] < expected and time.monotonic() < deadline:
        time.sleep(0.5)
    time.sleep(5)
    return jail_status(server.jail)[0]


class Row:
    """One spelling of the table guessing on one server as a client of its own: an IPv4
    address, or an IPv6 /64 whose every request comes from a new address of it."""

    def __init__(self, server, number, index, spelling):
        name, self.method, self.target, unchecked, *how = spelling
        how = how[0] if how else {}
        self.guessed_user, self.headers = how.get("user"), how.get("headers", [])
        if how.get("network"):
            self.client = ipaddress.ip_network(f"fd53:7e57:{number}:{index + 10}::/64")
        else:
            self.client = ipaddress.ip_network(f"127.{number}.0.{index + 10}")
        self.hosts = itertools.count(1)
        self.where = f"{server.name}: {name} ({self.method} {self.target[:60]}) from {self.client}"
        # The status the server answers without any login, or None where it checks the login.
        self.unchecked = unchecked.get(server.name)
        self.server = server
        self.refusals = 0

    def address(self):
        """The address of the client's next request."""
        if self.client.num_addresses == 1:
            return str(self.client.network_address)
        return str(self.client.network_address + next(self.hosts) * 0x10001)

    def send(self, password=None):
        """The right login, or with a password the row's guess."""
        user = self.guessed_user if password else None
        login = self.server.login_for(self.target, self.address(), password, user)
        status = self.server.send(login, self.method, self.target, self.headers)
        self.refusals += status == 401
        return status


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
        statuses = set()
        for _ in range(count):
            try:
                statuses.add(row.send(WRONG))
            except ConnectionRefusedError:
                statuses.add("a refused connection (banned too early)")
                break
        last[row.client] = time.monotonic()
        check(statuses == {401}, row.where, f"wrong passwords answered {statuses}")
    return last


def check_counted(server, rows, total_before, when):
    sent = sum(row.refusals for row in rows)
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


def wait_for_bans(server, guessers, last_guess):
    """Waits until every guessing client is banned, checking each ban as it comes: the client
    alone in the jail's list (an IPv6 client as its /64, no address of it), in the nftables
    set, every connection refused. Returns the seconds each took."""
    waiting = {row.client: row for row in guessers}
    took = []
    deadline = time.monotonic() + NOTICE_SECONDS
    while waiting and time.monotonic() < deadline:
        banned = {client_of(text): text for text in banned_clients(server.jail)}
        for network in waiting.keys() & banned.keys():
            took.append(time.monotonic() - last_guess[network])
            row = waiting.pop(network)
            inside = sorted(text for found, text in banned.items()
                            if found.version == network.version and found != network
                            and found.subnet_of(network))
            check(not inside, row.where, f"addresses of it banned on their own: {inside}")
            # The jail lists a ban as soon as it decides it; its action adds the client to the
            # set a moment later (on a busy machine, a second or more).
            check(soon(lambda: network in nft_set(server.jail)), row.where,
                  f"banned, but not in the nftables set within {ACTION_SECONDS} s")
            check(refused(server, row.address()), row.where, "banned, but a connection was taken")
        time.sleep(0.2)
    for row in waiting.values():
        check(False, row.where, f"not banned {NOTICE_SECONDS} s after its {MAXRETRY}th wrong "
              "login")
    return took


def wait_for_lifts(server, rows, last_guess, bantime):
    """Waits until every banned client logs in again (a new address of an IPv6 /64), no sooner
    than the ban time after its last wrong login (fail2ban counts from that line's time);
    returns the seconds each took."""
    lifted = []
    waiting = {row.client: row for row in rows if row.client in last_guess}
    deadline = time.monotonic() + bantime + NOTICE_SECONDS
    while waiting and time.monotonic() < deadline:
        for network, row in sorted(waiting.items(), key=lambda item: str(item[0])):
            try:
                answered = server.send(server.login_for(API, row.address()), "POST", API)
            except ConnectionRefusedError:
                continue
            where = f"{server.name}: {network} after its ban"
            del waiting[network]
            lifted.append(time.monotonic() - last_guess[network])
            # The log's times are whole seconds.
            check(lifted[-1] > bantime - 1.5, where, f"let in {lifted[-1]:.1f} s after its last "
                  f"wrong login, within the ban time of {bantime} s")
            check(answered == 200, where, f"answered {answered}")
        time.sleep(0.5)
    check(not waiting, server.name, f"still banned {bantime + NOTICE_SECONDS} s after the "
          f"last wrong login: {sorted(map(str, waiting))}")
    return lifted


# The clients of the past refused logins: ten spread over 270 s (more than a minute, inside
# the find time), ten older than the find time.
def past_clients(number):
    return f"127.{number}.2.1", f"127.{number}.2.2"


def write_refusals(server, address, ages):
    """Lines of refused logins from `address` written into the server's login log, as the
    server writes them, each `ages` seconds old."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    with open(server.login_log, "a") as log:
        for age in ages:
            when = (now - datetime.timedelta(seconds=age)).strftime("%d/%b/%Y:%H:%M:%S %z")
            log.write(f'[{when}] {address} 401 {address} "POST {API} HTTP/1.1" "{client.USER}"\n')


def write_past_refusals(servers):
    """Before fail2ban starts: it reads a log's past lines by their times, while in operation it
    takes a line more than a minute old for one of now."""
    for number, server in enumerate(servers, start=1):
        inside, outside = past_clients(number)
        write_refusals(server, outside, range(FINDTIME + 300, FINDTIME, -30))
        write_refusals(server, inside, range(270, -1, -30))


def check_find_time(server, number):
    """The past refused logins: the ten inside the find time banned their client (a ban of
    the test's short ban time may be over by now: fail2ban's log says), the ten older were not
    counted (their ban would have ended before fail2ban started, so only the count shows them).
    The older lines come first in the log: once the ban is there, fail2ban has read them, and
    this server's jail has counted nothing else yet."""
    inside, outside = past_clients(number)
    deadline = time.monotonic() + NOTICE_SECONDS
    while True:
        with open(os.environ["FAIL2BAN_LOG"], errors="replace") as f:
            bans = set(re.findall(rf"\[{re.escape(server.jail)}\] Ban (\S+)", f.read()))
        if inside in bans or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    check(inside in bans, f"{server.name}: ten refused logins over 270 s, in its log before "
          "fail2ban started", f"{inside} not banned")
    counted = jail_status(server.jail)[0]
    check(outside not in bans and counted == MAXRETRY, f"{server.name}: ten refused logins "
          f"older than the find time of {FINDTIME} s, in its log before fail2ban started",
          f"{outside} banned" if outside in bans else f"the jail counted {counted} of the 20 "
          f"lines, not the {MAXRETRY} inside the find time")


def run_server(server, number):
    bantime = seconds(jail_setting(server.jail, "bantime"))
    rows = [Row(server, number, index, spelling) for index, spelling in enumerate(SPELLINGS)]
    guessers = [row for row in rows if row.unchecked is None]
    check(guessers, server.name, "no spelling reaches the login")
    total_before = jail_status(server.jail)[0]
    failed_before = len(failures)
    check_find_time(server, number)

    reach_the_login(rows)
    # With the wrong password above, nine: nobody is banned yet.
    guess(guessers, MAXRETRY - 2)
    check_counted(server, rows, total_before, f"{MAXRETRY - 1} wrong logins each")
    banned = {client_of(text) for text in banned_clients(server.jail)}
    early = sorted(str(row.client) for row in rows if row.client in banned)
    check(not early, server.name, f"banned after {MAXRETRY - 1} wrong logins: {early}")

    last_guess = guess(guessers, 1)
    took = wait_for_bans(server, guessers, last_guess)
    for other in (f"127.{number}.1.1", f"fd53:7e57:{number}:1::1"):
        answered = server.send(server.login_for(API, other), "POST", API)
        check(answered == 200, f"{server.name}: {other} during the bans", f"answered {answered}")
    # The spellings answered before any login guessed nothing: their clients stay unbanned.
    for row in rows:
        if row.unchecked is not None:
            answered = row.send()
            check(answered == row.unchecked, row.where, f"answered {answered} after the bans")
    check_counted(server, rows, total_before, f"{MAXRETRY} wrong logins each")
    check(FORGED not in banned_clients(server.jail), server.name,
          f"banned {FORGED}, an address only written into the guesses")

    lifted = wait_for_lifts(server, rows, last_guess, bantime)
    if len(failures) == failed_before:
        print(f"{server.name}: {len(took)} of {len(guessers)} guessing clients banned "
              f"{min(took):.1f}-{max(took):.1f} s after the {MAXRETRY}th wrong login; "
              f"{len(rows) - len(guessers)} spellings answered before any login; bans lifted "
              f"{min(lifted):.1f}-{max(lifted):.1f} s after the last wrong login "
              f"(bantime {bantime} s); ten refused logins over 270 s banned, ten older than "
              f"{FINDTIME} s ignored")


def main():
    if sys.argv[1] == "--before-fail2ban":
        write_past_refusals([Server(spec) for spec in sys.argv[2:]])
        return 0
    servers = [Server(spec) for spec in sys.argv[1:]]
    for number, server in enumerate(servers, start=1):
        run_server(server, number)
    for failure in failures:
        print("FAIL ban:", failure)
    if failures:
        print(f"{len(failures)} failed checks")
        return 1
    print(f"fail2ban: every spelling of {len(SPELLINGS)} counted once and banned at the "
          f"firewall on {len(servers)} servers, IPv6 clients by their /64, other clients "
          "served, the bans lifted, the find time kept")
    return 0


if __name__ == "__main__":
    sys.exit(main())
