#!/usr/bin/python3
"""lighttpd's guess limit (deploy/lighttpd/stream-status-limit.lua) from both sides, on the
clocks the test sets: the script runs in lighttpd's own mod_magnet for every request of a
server of its own on a free loopback port, its boot clock a file the test writes and its wall
clock stepped by the test, its sweep every second. A bucket holds 20 and refills at 5 a second:
an emptied one admits 5 per second waited and no more, a client at 5 a second is never
refused, a sweep leaves an emptied bucket empty, and a wall clock stepped back or forward an
hour neither locks an address out nor refills its bucket early. An IPv6 client is its /64,
however its address is written, and an IPv4 address mapped into IPv6 is that IPv4 address.

device_test.py checks the same script on the real clock, through the device configuration.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, report  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "deploy", "lighttpd", "stream-status-limit.lua")
RENDER = os.path.join(ROOT, "tests", "device", "render_config.py")
HOUR = 3600

# Each case from an address of its own; its steps run in turn: (seconds the boot clock goes
# on, the wall clock's offset from now, requests sent at once, how many of them are admitted).
CASES = [
    ("a new address gets its burst of 20 and no more", "127.0.3.1", [(0, 0, 25, 20)]),
    ("an emptied bucket admits 5 for each second waited", "127.0.3.2",
     [(0, 0, 20, 20), (2, 0, 15, 10), (0.4, 0, 5, 2)]),
    ("a client at 5 a second is never refused, one more at once is", "127.0.3.3",
     [(0, 0, 20, 20)] + [(0.2, 0, 1, 1)] * 50 + [(0, 0, 1, 0)]),
    ("a sweep leaves an emptied bucket empty", "127.0.3.4",
     [(0, 0, 20, 20), (1.5, 0, 10, 7), (1.5, 0, 0, 0), (0, 0, 10, 8)]),
    ("the wall clock an hour back locks nobody out", "127.0.3.5",
     [(0, 0, 20, 20), (1, -HOUR, 10, 5), (1, -HOUR, 10, 5)]),
    ("the wall clock an hour forward refills nothing early", "127.0.3.6",
     [(0, 0, 20, 20), (1, HOUR, 10, 5), (1, HOUR, 10, 5)]),
]

# A bucket per client, an IPv6 client being its /64, whatever the text form of its address:
# the test copy takes the address from X-Test-Address when a request has it, as no connection
# can spell its own. Each step sends the spellings in turn (None: the connection's own address,
# the case's), all at once on the stopped clock.
SPELLING_CASES = [
    ("every spelling of one /64 takes from one bucket", "127.0.4.1",
     [(["fd53:0:0:7::1", "FD53::7:0:0:0:2", "fd53:0000:0000:0007:0000:0000:0000:0003",
        "fd53:0:0:7:4::", "fd53::7:0:0:1.2.3.4", "fd53:0:0:7::5%eth0", "fd53:0:0:7::"],
       25, 20)]),
    ("'::' after the third group leaves the fourth zero", "127.0.4.2",
     [(["fd53:0:7::1", "fd53:0:7:0:ffff::"], 20, 20), (["fd53:0:0:7::9"], 1, 0)]),
    ("'::' in front and no '::' are /64s of their own", "127.0.4.3",
     [(["::7:0:0:1"], 20, 20), (["fd53:1:2:3:4:5:6:7"], 20, 20), (["fd53:1:2:3::"], 1, 0)]),
    ("an IPv4 address mapped into IPv6 is that IPv4 address", "127.0.4.4",
     [(["::ffff:127.0.4.4", "::FFFF:127.0.4.4"], 20, 20), ([None], 1, 0)]),
]


class Clocks:
    """The script's two clocks, as files its test copy reads."""

    def __init__(self, directory):
        self.uptime_path = os.path.join(directory, "uptime")
        self.wall_path = os.path.join(directory, "wall-offset")
        self.uptime = 1000.0
        self.set(0, 0)

    def set(self, forward, wall_offset):
        self.uptime += forward
        for path, text in [(self.uptime_path, f"{self.uptime:.2f} 0.00\n"),
                           (self.wall_path, f"{wall_offset}\n")]:
            with open(path + ".new", "w") as f:
                f.write(text)
            os.replace(path + ".new", path)

    def settings(self):
        """The test copy's clock line."""
        wall = (f'function() local f = io.open("{self.wall_path}"); local offset = f:read("n"); '
                f'f:close(); return os.time() + offset end')
        return f'local uptime_file, wall_clock = "{self.uptime_path}", {wall}'


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def status_of(port, source, spelt=None):
    spelling = f"X-Test-Address: {spelt}\r\n" if spelt else ""
    with socket.create_connection(("127.0.0.1", port), timeout=10,
                                  source_address=(source, 0)) as conn:
        conn.sendall(f"GET / HTTP/1.0\r\nHost: test\r\n{spelling}\r\n".encode())
        head = conn.recv(64).split(b" ", 2)
    return int(head[1])


class Server:
    """lighttpd running the test copy of the script for every request; stopped on exit."""

    def __init__(self, directory, clocks):
        self.directory = directory
        script = os.path.join(directory, "limit.lua")
        subprocess.run([sys.executable, RENDER, SCRIPT, script,
                        'local uptime_file, wall_clock = "/proc/uptime", os.time',
                        clocks.settings(),
                        "local sweep_every, sweep_over = 60, 10000",
                        "local sweep_every, sweep_over = 1, 10000",
                        'client_of(lighty.r.req_attr["request.remote-addr"])',
                        'client_of(lighty.r.req_header["X-Test-Address"] or '
                        'lighty.r.req_attr["request.remote-addr"])'], check=True)
        root = os.path.join(directory, "htdocs")
        os.mkdir(root)
        with open(os.path.join(root, "index.html"), "w") as page:
            page.write("admitted\n")
        self.script, self.root, self.process = script, root, None

    def start(self):
        for _ in range(5):
            self.port = free_port()
            config = os.path.join(self.directory, "lighttpd.conf")
            with open(config, "w") as f:
                f.write(f'server.document-root = "{self.root}"\n'
                        f'server.bind = "127.0.0.1"\nserver.port = {self.port}\n'
                        f'server.errorlog = "{self.directory}/error.log"\n'
                        'server.modules = ("mod_magnet")\nindex-file.names = ("index.html")\n'
                        f'magnet.attract-raw-url-to = ("{self.script}")\n')
            self.process = subprocess.Popen(["lighttpd", "-D", "-f", config],
                                            stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 20
            while self.process.poll() is None and time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return True
                except OSError:
                    time.sleep(0.1)
            self.stop()  # the port was taken meanwhile, or it never came up
        return False

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=20)
        self.process = None


def run_case(server, clocks, name, source, steps):
    for index, (forward, wall_offset, sent, admitted_expected) in enumerate(steps):
        clocks.set(forward, wall_offset)
        statuses = [status_of(server.port, source) for _ in range(sent)]
        admitted = statuses.count(200)
        if not check(admitted == admitted_expected and admitted + statuses.count(429) == sent,
                     name, f"step {index + 1}: {admitted} of {sent} admitted, "
                     f"{admitted_expected} expected (statuses {sorted(set(statuses))})"):
            return


def run_spelling_case(server, name, source, steps):
    for index, (spellings, sent, admitted_expected) in enumerate(steps):
        statuses = [status_of(server.port, source, spellings[number % len(spellings)])
                    for number in range(sent)]
        admitted = statuses.count(200)
        if not check(admitted == admitted_expected and admitted + statuses.count(429) == sent,
                     name, f"step {index + 1}: {admitted} of {sent} admitted, "
                     f"{admitted_expected} expected (statuses {sorted(set(statuses))})"):
            return


def main():
    if shutil.which("lighttpd") is None:
        print("lighttpd is not installed")
        return 1
    # A stop asked for ends the run at once, through the finally that stops the server.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    directory = tempfile.mkdtemp(prefix="stream-status-limit.")
    clocks = Clocks(directory)
    server = Server(directory, clocks)
    try:
        if not check(server.start(), "lighttpd starts with the script"):
            return report("")
        for name, source, steps in CASES:
            run_case(server, clocks, name, source, steps)
            print(f"{name}: done", flush=True)
        for name, source, steps in SPELLING_CASES:
            run_spelling_case(server, name, source, steps)
            print(f"{name}: done", flush=True)
    finally:
        server.stop()
        shutil.rmtree(directory)
    return report("the guess limit holds on both sides")


if __name__ == "__main__":
    sys.exit(main())
