#!/usr/bin/env python3
"""Two Prometheus servers and two clustered Alertmanagers, as docs/monitoring.md pairs them,
against one simulated device: a fault on the device must bring exactly one notification per
alert and device with one Prometheus stopped, one Alertmanager stopped, one of each stopped at
once, and again once they are all back; the same with a single server of each loses it. The
cluster's gossip is TLS with client certificates of its own CA: a peer with another CA, without
a client certificate or without TLS stays outside (the members the cluster reports, not an exit
status). The servers' HTTP ports answer only over TLS with a login, as the guide's web.yml.

  failover_test.py WORK TARGET DEVICE_CA SCRAPER_CRT SCRAPER_KEY FIXTURE SIMULATOR_PID

TARGET is the device's HTTPS host:port; DEVICE_CA the authority of its certificate, which also
serves here as the servers' own certificate (DEVICE_KEY beside it); FIXTURE the simulator's
fixture, which the test changes and reloads with SIGHUP (SIMULATOR_PID, the caller's process)
to give the device a stream a check refuses, and restores to repair it."""
import base64
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import time
import urllib.parse
import urllib.request

import yaml

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROMETHEUS = "/usr/bin/prometheus"
ALERTMANAGER = "/usr/bin/prometheus-alertmanager"
ALERT = "StreamsRejected"
LOGIN = ("prometheus", "the prometheus password")
# Longer than any wait of the pair: group_wait, a peer's 15 s turn (--cluster.peer-timeout),
# a scrape, an evaluation, the alert's for.
NOTIFICATION_SECONDS = 90
# After the first notification, a second Alertmanager that missed the first's would send its own
# within its turn: 15 s, and slack.
DOUBLE_SECONDS = 25
# How long a single server of each is given: more than twice what the pair took at worst.
SINGLE_SECONDS = 45

failures = []


def fail(message):
    print("FAIL:", message, flush=True)
    failures.append(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_ca(work, name):
    """A CA of its own for the gossip, and a certificate from it for both client and server use
    on 127.0.0.1: what each of the pair's Alertmanagers holds."""
    d = os.path.join(work, name)
    os.makedirs(d)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
            f"/CN={name} cluster CA", "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.crt")
    openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=alertmanager",
            "-keyout", f"{d}/node.key", "-out", f"{d}/node.csr")
    with open(f"{d}/ext.cnf", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n")
    openssl("x509", "-req", "-in", f"{d}/node.csr", "-CA", f"{d}/ca.crt", "-CAkey",
            f"{d}/ca.key", "-CAcreateserial", "-days", "2", "-extfile", f"{d}/ext.cnf",
            "-out", f"{d}/node.crt")
    return d


def cluster_tls(work, name, ca_dir, client_cert=True):
    """The shipped cluster-tls.yml with the files of CA_DIR (and no client certificate)."""
    path = os.path.join(work, f"{name}-cluster-tls.yml")
    with open(os.path.join(TOP, "deploy/alertmanager/cluster-tls.yml")) as f:
        config = yaml.safe_load(f)
    files = {"/etc/prometheus/cluster.crt": f"{ca_dir}/node.crt",
             "/etc/prometheus/cluster.key": f"{ca_dir}/node.key",
             "/etc/prometheus/cluster-ca.crt": f"{ca_dir}/ca.crt"}
    for side in config.values():
        for key, value in side.items():
            side[key] = files.get(value, value)
    if not client_cert:
        del config["tls_client_config"]["cert_file"], config["tls_client_config"]["key_file"]
    with open(path, "w") as f:
        yaml.safe_dump(config, f)
    return path


class Server:
    """One Prometheus or Alertmanager, started and stopped by the test alone."""

    def __init__(self, name, argv, port, work):
        self.name, self.argv, self.port = name, argv, port
        self.log = open(os.path.join(work, f"{name}.log"), "a")
        self.process = None

    def start(self):
        self.process = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT)

    def kill(self):
        # A machine lost, not a clean stop: no farewell to the cluster. Popen signals only a
        # child it has not reaped, never a reused PID.
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process = None


class Pair:
    def __init__(self, work, args):
        self.work = work
        (self.target, self.device_ca, self.scraper_crt, self.scraper_key, self.fixture,
         self.simulator_pid) = args
        self.device_key = os.path.join(os.path.dirname(self.device_ca), "stream-status.key")
        self.context = ssl.create_default_context(cafile=self.device_ca)
        self.auth = "Basic " + base64.b64encode(":".join(LOGIN).encode()).decode()
        self.servers = {}
        self.notifications = os.path.join(work, "notifications.jsonl")

    def get(self, port, path, data=None):
        request = urllib.request.Request(f"https://127.0.0.1:{port}{path}", data=data,
                                         headers={"Authorization": self.auth})
        with urllib.request.urlopen(request, timeout=5, context=self.context) as answer:
            return json.load(answer) if path.startswith("/api") else answer.read()

    def ready(self, server):
        try:
            self.get(server.port, "/-/ready")
            return True
        except OSError:
            return False

    def await_true(self, what, check, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                if check():
                    return True
            except OSError:
                pass
            time.sleep(0.5)
        fail(f"{what}: not within {seconds} s")
        return False

    def web_config(self):
        """The guide's web.yml: TLS and a bcrypt login (here for Prometheus alone)."""
        hashed = subprocess.run(["htpasswd", "-nbBC", "10", LOGIN[0], LOGIN[1]], check=True,
                                capture_output=True, text=True).stdout.strip().split(":", 1)[1]
        with open(os.path.join(TOP, "deploy/prometheus/web.yml")) as f:
            web = yaml.safe_load(f)
        web["tls_server_config"].update(cert_file=self.device_ca, key_file=self.device_key)
        web["basic_auth_users"] = {LOGIN[0]: hashed}
        path = os.path.join(self.work, "web.yml")
        with open(path, "w") as f:
            yaml.safe_dump(web, f)
        return path

    def alertmanager_config(self, receiver_port):
        """The shipped routes, their waits short, every receiver the test's webhook receiver."""
        with open(os.path.join(TOP, "deploy/alertmanager/alertmanager.yml")) as f:
            config = yaml.safe_load(f)
        config["route"].update(group_wait="1s", group_interval="5s")
        for receiver in config["receivers"]:
            receiver.pop("email_configs", None)
            receiver["webhook_configs"] = [
                {"url": f"http://127.0.0.1:{receiver_port}/{receiver['name']}"}]
        path = os.path.join(self.work, "alertmanager.yml")
        with open(path, "w") as f:
            yaml.safe_dump(config, f)
        return path

    def prometheus_config(self, name, alertmanager_ports):
        """The shipped configuration as the guide pairs it (its own replica, both Alertmanagers,
        the replica dropped from alerts), scraping the device every 2 s, alerts waiting 6 s."""
        with open(os.path.join(TOP, "deploy/prometheus/prometheus.yml")) as f:
            config = yaml.safe_load(f)
        config["global"].update(evaluation_interval="2s", external_labels={"replica": name})
        manager = config["alerting"]["alertmanagers"][0]
        manager["basic_auth"] = {"username": LOGIN[0], "password_file": self.password_file}
        manager["tls_config"] = {"ca_file": self.device_ca}
        manager["static_configs"] = [
            {"targets": [f"127.0.0.1:{port}" for port in alertmanager_ports]}]
        job = next(j for j in config["scrape_configs"] if j["job_name"] == "stream-status")
        job.update(scrape_interval="2s", scrape_timeout="2s")
        job["tls_config"] = {"ca_file": self.device_ca, "cert_file": self.scraper_crt,
                             "key_file": self.scraper_key}
        job.pop("file_sd_configs")
        job["static_configs"] = [{"targets": [self.target]}]
        config["scrape_configs"] = [job]
        with open(os.path.join(TOP, "deploy/prometheus/stream-status-rules.yml")) as f:
            rules = yaml.safe_load(f)
        for group in rules["groups"]:
            for rule in group["rules"]:
                if "for" in rule:
                    rule["for"] = "6s"
        rules_file = os.path.join(self.work, "rules.yml")
        with open(rules_file, "w") as f:
            yaml.safe_dump(rules, f)
        config["rule_files"] = [rules_file]
        path = os.path.join(self.work, f"prometheus-{name}.yml")
        with open(path, "w") as f:
            yaml.safe_dump(config, f)
        return path

    def set_up(self, receiver_port):
        web = self.web_config()
        self.password_file = os.path.join(self.work, "login.password")
        with open(self.password_file, "w") as f:
            f.write(LOGIN[1])
        am_config = self.alertmanager_config(receiver_port)
        ca = make_ca(self.work, "cluster")
        self.other_ca = make_ca(self.work, "other")
        self.cluster_ports = {name: free_port() for name in ("am-a", "am-b")}
        am_ports = {name: free_port() for name in ("am-a", "am-b")}
        for name in ("am-a", "am-b"):
            peers = [f"--cluster.peer=127.0.0.1:{p}" for n, p in self.cluster_ports.items()]
            self.servers[name] = Server(name, [
                ALERTMANAGER, f"--config.file={am_config}",
                f"--storage.path={self.work}/{name}-data",
                f"--web.listen-address=127.0.0.1:{am_ports[name]}",
                f"--web.config.file={web}",
                f"--cluster.listen-address=127.0.0.1:{self.cluster_ports[name]}",
                f"--cluster.advertise-address=127.0.0.1:{self.cluster_ports[name]}",
                f"--cluster.tls-config={cluster_tls(self.work, name, ca)}", *peers],
                am_ports[name], self.work)
        for name in ("prometheus-a", "prometheus-b"):
            port = free_port()
            self.servers[name] = Server(name, [
                PROMETHEUS, f"--config.file={self.prometheus_config(name[-1], am_ports.values())}",
                f"--storage.tsdb.path={self.work}/{name}-data",
                f"--web.listen-address=127.0.0.1:{port}", f"--web.config.file={web}"],
                port, self.work)
        self.web = web
        self.am_config = am_config

    def members(self, name):
        status = self.get(self.servers[name].port, "/api/v2/status")
        return len(status["cluster"].get("peers") or [])

    def all_running(self):
        for server in self.servers.values():
            if server.process is None:
                server.start()
        self.await_true("every server ready",
                        lambda: all(self.ready(s) for s in self.servers.values()), 60)
        self.await_true("the Alertmanagers' cluster of 2",
                        lambda: self.members("am-a") == 2 and self.members("am-b") == 2, 60)
        for name in ("prometheus-a", "prometheus-b"):
            self.await_true(f"{name} scraping the device", lambda name=name: self.query(
                name, 'up{job="stream-status"} == 1'), 30)

    def query(self, name, expr):
        data = urllib.parse.urlencode({"query": expr}).encode()
        return self.get(self.servers[name].port, "/api/v1/query", data)["data"]["result"]

    def lines(self):
        with open(self.notifications) as f:
            return [json.loads(line) for line in f
                    if json.loads(line)["labels"].get("alertname") == ALERT]

    def fault(self, on):
        with open(self.fixture) as f:
            fixture = json.load(f)
        if on:
            self.saved = json.dumps(fixture)
            stream = dict(fixture["streams"][0])
            stream["name"] = "refused"
            stream["properties"] = dict(stream.get("properties") or {}, mime="text/html")
            fixture["streams"].append(stream)
            text = json.dumps(fixture)
        else:
            text = self.saved
        with open(self.fixture, "w") as f:
            f.write(text)
        os.kill(self.simulator_pid, signal.SIGHUP)

    def round(self, stopped, expect_one=True):
        """Stops STOPPED, gives the device its fault and counts the notifications of the alert
        until a second one could no longer come; repairs it and waits for the resolved one."""
        label = "+".join(stopped) or "nothing"
        for name in stopped:
            self.servers[name].kill()
        before = len(self.lines())
        faulted = time.time()
        self.fault(True)
        deadline = time.monotonic() + (NOTIFICATION_SECONDS if expect_one else SINGLE_SECONDS)
        while len(self.lines()) == before and time.monotonic() < deadline:
            time.sleep(0.2)
        new = self.lines()[before:]
        if not new:
            if expect_one:
                fail(f"{label} stopped: no notification in {NOTIFICATION_SECONDS} s")
            else:
                print(f"{label} stopped: no notification in {SINGLE_SECONDS} s, as expected "
                      "of a single server", flush=True)
            self.fault(False)
            return None
        latency = new[0]["received"] - faulted
        time.sleep(DOUBLE_SECONDS)
        firing = [n for n in self.lines()[before:] if n["status"] == "firing"]
        self.fault(False)
        if len(firing) != 1:
            fail(f"{label} stopped: {len(firing)} notifications of one fault, not 1")
        deadline = time.monotonic() + NOTIFICATION_SECONDS
        while (not any(n["status"] == "resolved" for n in self.lines()[before:])
               and time.monotonic() < deadline):
            time.sleep(0.2)
        # A doubled resolved one would come within the next round's waits: main counts them.
        resolved = [n for n in self.lines()[before:] if n["status"] == "resolved"]
        if not resolved:
            fail(f"{label} stopped: no resolved notification in {NOTIFICATION_SECONDS} s")
        print(f"{label} stopped: {len(firing)} notification {latency:.1f} s after the fault, "
              "resolved after the repair", flush=True)
        return latency

    def strangers(self):
        """Four more Alertmanagers ask to join am-a at once: one with the cluster's own
        certificate, which must get in (so the wait was long enough), and three with another
        CA's certificate, none, or no TLS, each of which must see itself alone while the pair
        counts 3 members, itself and the one let in."""
        cluster = os.path.join(self.work, "cluster")
        cases = {"the cluster's certificate": cluster_tls(self.work, "friend", cluster),
                 "another CA": cluster_tls(self.work, "stranger-ca", self.other_ca),
                 "no client certificate": cluster_tls(self.work, "stranger-nocert", cluster,
                                                      client_cert=False),
                 "no TLS": None}
        started = []
        try:
            for case, tls in cases.items():
                cport, port = free_port(), free_port()
                argv = [ALERTMANAGER, f"--config.file={self.am_config}",
                        f"--storage.path={self.work}/stranger-{cport}",
                        f"--web.listen-address=127.0.0.1:{port}", f"--web.config.file={self.web}",
                        f"--cluster.listen-address=127.0.0.1:{cport}",
                        f"--cluster.advertise-address=127.0.0.1:{cport}",
                        f"--cluster.peer=127.0.0.1:{self.cluster_ports['am-a']}"]
                if tls:
                    argv.append(f"--cluster.tls-config={tls}")
                server = Server(f"stranger-{cport}", argv, port, self.work)
                server.case = case
                server.start()
                started.append(server)
            self.await_true("every stranger ready", lambda: all(self.ready(s) for s in started),
                            60)
            # Long enough for a join to be tried again and gossip to spread: the cluster's
            # settle and a few push-pulls.
            time.sleep(15)
            for server in started:
                seen = len(self.get(server.port, "/api/v2/status")["cluster"].get("peers") or [])
                wanted = 3 if server is started[0] else 1
                if seen != wanted:
                    fail(f"a peer with {server.case}: it sees {seen} members, not {wanted}")
            for name in ("am-a", "am-b"):
                metric = [line for line in self.get(self.servers[name].port, "/metrics")
                          .decode().splitlines() if line.startswith("alertmanager_cluster_members ")]
                if metric != ["alertmanager_cluster_members 3"]:
                    fail(f"{name} with strangers knocking: {metric}, not 3 members")
            print("a peer with the cluster's certificate joins; peers with another CA, no client "
                  "certificate and no TLS stay outside", flush=True)
        finally:
            # The one let in leaves the cluster as a stopped node does, not as one lost.
            if started and started[0].process is not None:
                started[0].process.terminate()
                started[0].process.wait()
                started[0].process = None
            for server in started:
                server.kill()


def main():
    work, *args = sys.argv[1:]
    args[-1] = int(args[-1])
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, lambda received, _: sys.exit(128 + received))
    pair = Pair(work, args)
    receiver = subprocess.Popen(
        [sys.executable, os.path.join(TOP, "tests/metrics/webhook_receiver.py"),
         pair.notifications], stdout=subprocess.PIPE, text=True)
    try:
        receiver_port = int(receiver.stdout.readline())
        pair.set_up(receiver_port)
        pair.all_running()
        if failures:
            return
        pair.strangers()
        pair.all_running()
        latencies = {}
        for stopped in (["prometheus-a"], ["am-a"], ["prometheus-b", "am-a"], []):
            latencies["+".join(stopped) or "none"] = pair.round(stopped)
            pair.all_running()
        # The same pair with one server of each: losing its Alertmanager tells nobody.
        pair.servers["prometheus-b"].kill()
        pair.servers["am-b"].kill()
        pair.round(["am-a"], expect_one=False)
        # Every resolved notification of the pair's rounds, late doubles included by now.
        resolved = [n for n in pair.lines() if n["status"] == "resolved"]
        if len(resolved) != len(latencies):
            fail(f"{len(resolved)} resolved notifications for {len(latencies)} repairs")
        if pair.lines() and failures == []:
            print("fault to notification: " + ", ".join(
                f"{k} stopped {v:.1f} s" for k, v in latencies.items() if v is not None))
    finally:
        for server in pair.servers.values():
            server.kill()
        receiver.terminate()
        receiver.wait()


main()
if failures:
    sys.exit(f"failover_test.py: {len(failures)} failures")
print("the pair tells each fault once with a server of each kind lost; a single server does not")
