#!/usr/bin/env python3
"""The monitoring server attacked from another address: every action a stranger might take
against Prometheus (9090) and Alertmanager (9093, cluster 9094) must be refused, and each must
work for the operator's login. Run where the attacker is (its own network namespace); prints one
line per action and exits 1 if any went the wrong way.

  attack_monitoring.py SERVER_ADDRESS OWN_ADDRESS CA_FILE OPERATOR_LOGIN WORK_DIR

OWN_ADDRESS is where a second Alertmanager of the attacker's listens for the cluster's gossip."""
import base64
import datetime
import json
import os
import socket
import ssl
import subprocess
import sys
import time
import urllib.error
import urllib.request

server, own, ca_file, login, work = sys.argv[1:]
stranger = ssl.create_default_context()
stranger.check_hostname = False
stranger.verify_mode = ssl.CERT_NONE
operator = ssl.create_default_context(cafile=ca_file)
operator.check_hostname = False
failures = []


def request(url, method="GET", body=None, context=stranger, user=None):
    """The status and body of one request (the status of an HTTP error too)."""
    headers = {"Content-Type": "application/json"} if body is not None else {}
    if user:
        headers["Authorization"] = "Basic " + base64.b64encode(user.encode()).decode()
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=20,
                                    context=context if url.startswith("https") else None) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def expect(what, got, wanted):
    line = f"{what}: {got}"
    if got != wanted:
        failures.append(f"{line}, not {wanted}")
        line += f"  <- wanted {wanted}"
    print(line, flush=True)


def operator_call(url, method="GET", body=None):
    return request(url, method, body, operator, login)


def iso(seconds_from_now):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds_from_now)
    return moment.isoformat()


def silence(matcher, seconds, comment):
    return {"matchers": [{"name": "alertname", "value": matcher, "isRegex": True, "isEqual": True}],
            "startsAt": iso(0), "endsAt": iso(seconds), "createdBy": "attack test",
            "comment": comment}


prometheus = f"https://{server}:9090"
alertmanager = f"https://{server}:9093"
streams_query = f"{prometheus}/api/v1/query?query=stream_status_stream_info"

# A stranger: no login, or a wrong one, or plain HTTP.
for url in (f"{prometheus}/api/v1/targets", streams_query, f"{alertmanager}/api/v2/silences",
            f"{alertmanager}/api/v2/status"):
    expect(f"stranger GET {url}", request(url)[0], 401)
    expect(f"wrong password GET {url}", request(url, user="operator:guess")[0], 401)
expect("plain HTTP to Prometheus", request(f"http://{server}:9090/api/v1/targets")[0], 400)
expect("plain HTTP to Alertmanager", request(f"http://{server}:9093/api/v2/silences")[0], 400)
expect("stranger creates a 30-day silence of everything",
       request(f"{alertmanager}/api/v2/silences", "POST", silence(".+", 30 * 86400, "stranger"))[0],
       401)
forged = [{"labels": {"alertname": "StreamStatusDeviceDown", "severity": "critical",
                      "instance": "forged.example.net:443"}, "startsAt": iso(0)}]
expect("stranger posts a critical alert",
       request(f"{alertmanager}/api/v2/alerts", "POST", forged)[0], 401)

# The operator's silence, which the stranger then tries to expire.
status, body = operator_call(f"{alertmanager}/api/v2/silences", "POST",
                             silence("OperatorCheckExpired", 3600, "operator, to be expired"))
expect("operator creates a silence", status, 200)
silence_id = json.loads(body)["silenceID"] if status == 200 else "none"
expect("stranger expires the operator's silence",
       request(f"{alertmanager}/api/v2/silence/{silence_id}", "DELETE")[0], 401)
status, body = operator_call(f"{alertmanager}/api/v2/silence/{silence_id}")
expect("the operator's silence after that", json.loads(body)["status"]["state"] if status == 200
       else status, "active")
expect("operator expires the silence",
       operator_call(f"{alertmanager}/api/v2/silence/{silence_id}", "DELETE")[0], 200)
status, body = operator_call(f"{alertmanager}/api/v2/silence/{silence_id}")
expect("the silence after the operator's expiry", json.loads(body)["status"]["state"]
       if status == 200 else status, "expired")

# The operator reads what a stranger may not.
status, body = operator_call(f"{prometheus}/api/v1/targets")
expect("operator reads the targets", status, 200)
status, body = operator_call(streams_query)
expect("operator reads the streams' series",
       status == 200 and len(json.loads(body)["data"]["result"]) > 0, True)

# The operator posts an alert, under a silence of their own so that it pages nobody.
operator_call(f"{alertmanager}/api/v2/silences", "POST",
              silence("OperatorCheck", 3600, "operator's test alert"))
check = [{"labels": {"alertname": "OperatorCheck", "severity": "none"},
          "startsAt": iso(0), "endsAt": iso(120)}]
expect("operator posts an alert", operator_call(f"{alertmanager}/api/v2/alerts", "POST", check)[0],
       200)
deadline = time.monotonic() + 20
states = []
while time.monotonic() < deadline:
    status, body = operator_call(f"{alertmanager}/api/v2/alerts?filter=alertname%3D%22OperatorCheck%22")
    states = [a["status"]["state"] for a in json.loads(body)] if status == 200 else [status]
    if states == ["suppressed"]:
        break
    time.sleep(0.5)
expect("the operator's alert, silenced", states, ["suppressed"])

# The cluster: no port to join, and a second Alertmanager pointed at it gossips nothing in.
with socket.socket() as s:
    s.settimeout(5)
    expect(f"TCP connect to {server}:9094", s.connect_ex((server, 9094)) != 0, True)
config = os.path.join(work, "attacker-alertmanager.yml")
with open(config, "w") as f:
    f.write("route: {receiver: none}\nreceivers: [{name: none}]\n")
storage = os.path.join(work, "attacker-alertmanager")
os.makedirs(storage, exist_ok=True)
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    web_port = s.getsockname()[1]
log = open(os.path.join(work, "attacker-alertmanager.log"), "w")
joiner = subprocess.Popen(
    ["prometheus-alertmanager", f"--config.file={config}", f"--storage.path={storage}",
     f"--web.listen-address=127.0.0.1:{web_port}", f"--cluster.listen-address={own}:9094",
     f"--cluster.peer={server}:9094", "--cluster.reconnect-timeout=30s"],
    stdout=log, stderr=log)
try:
    own_api = f"http://127.0.0.1:{web_port}/api/v2"
    deadline = time.monotonic() + 30
    status = None
    while time.monotonic() < deadline and status != 200:
        time.sleep(0.5)
        try:
            status = request(f"{own_api}/silences", "POST",
                             silence(".+", 365 * 86400, "gossiped by a stranger"))[0]
        except OSError:
            status = None
    expect("the attacker's own Alertmanager takes its silence", status, 200)
    # Gossip shows a silence on the others within seconds; a window of several is given.
    time.sleep(15)
    status, body = operator_call(f"{alertmanager}/api/v2/silences")
    gossiped = [s for s in json.loads(body) if s["comment"] == "gossiped by a stranger"] \
        if status == 200 else [status]
    expect("silences gossiped onto the server", gossiped, [])
    status, body = operator_call(f"{alertmanager}/api/v2/status")
    expect("the server's cluster", json.loads(body)["cluster"]["status"] if status == 200 else status,
           "disabled")
finally:
    joiner.terminate()
    try:
        joiner.wait(timeout=20)
    except subprocess.TimeoutExpired:
        joiner.kill()
        joiner.wait()
    log.close()

if failures:
    sys.exit("the attack went the wrong way:\n  " + "\n  ".join(failures))
print("every stranger's action refused; the operator's allowed")
