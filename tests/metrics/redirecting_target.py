#!/usr/bin/env python3
"""A scrape target that answers every request with a redirect elsewhere, for the tests: an HTTPS
listener (CERT and KEY) whose answer is 302 to a plain HTTP listener of its own, both on
127.0.0.1 at free ports. It prints "HTTPS_PORT HTTP_PORT" once both listen, and appends a line
per request to LOG: "https PATH" for the target's, "http PATH" for any that followed the
redirect.

  redirecting_target.py CERT KEY LOG"""
import http.server
import ssl
import sys
import threading


def handler(scheme, log_path, location=None):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            with open(log_path, "a") as log:
                log.write(f"{scheme} {self.path}\n")
            if location:
                self.send_response(302)
                self.send_header("Location", location)
            else:
                self.send_response(200)
                self.send_header("Content-Type", "text/plain; version=0.0.4")
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *_):
            pass

    return Handler


def main():
    cert, key, log_path = sys.argv[1:]
    plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler("http", log_path))
    http_port = plain.server_address[1]
    secure = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0),
        handler("https", log_path, f"http://127.0.0.1:{http_port}/metrics"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    print(secure.server_address[1], http_port, flush=True)
    secure.serve_forever()


if __name__ == "__main__":
    main()
