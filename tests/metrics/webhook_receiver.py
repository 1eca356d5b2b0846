#!/usr/bin/env python3
"""A webhook receiver for Alertmanager, for the tests: listens on 127.0.0.1 (a free port),
prints the port once it listens, and appends one JSON line per alert of each notification it
receives to LOG: the path it was posted to (the receiver), the alert's status, its labels and
the time it arrived.

  webhook_receiver.py LOG"""
import http.server
import json
import sys
import time


class Receiver(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        notification = json.loads(body)
        with open(self.server.log, "a") as log:
            for alert in notification["alerts"]:
                log.write(json.dumps({"receiver": self.path.lstrip("/"), "status": alert["status"],
                                      "labels": alert["labels"], "received": time.time()}) + "\n")
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *_):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
    server.log = sys.argv[1]
    open(server.log, "a").close()
    print(server.server_address[1], flush=True)
    server.serve_forever()


main()
