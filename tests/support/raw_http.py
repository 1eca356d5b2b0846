"""The tests' raw HTTP/1.1 client: one request per connection (Connection: close), the bytes
sent exactly as written here and the answer read to its end, over plain TCP or TLS, from any
loopback address, IPv4 or IPv6. A library client would mend what the tests look for (a chunked
answer, a length that does not match, a header sent twice)."""
import socket

# Linux's <linux/in.h>; Python's socket module does not name it.
IP_FREEBIND = 15


class Answer:
    """One answer: its status, its header fields (lower-case names, every value of each, in
    the order received) and its body as received."""

    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        """The first value of header field `name`, or None."""
        values = self.headers.get(name.lower(), [])
        return values[0] if values else None


def connect(port, source="127.0.0.1", timeout=40):
    """A TCP connection to the server's port on 127.0.0.1 from the given loopback address, or
    on ::1 from an IPv6 one: any address of a network the test routes to the loopback (ip route
    add local), taken without configuring it (IP_FREEBIND), as a host picks any of its /64."""
    if ":" not in source:
        return socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                        source_address=(source, 0))
    conn = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    try:
        conn.settimeout(timeout)
        conn.setsockopt(socket.SOL_IP, IP_FREEBIND, 1)
        conn.bind((source, 0))
        conn.connect(("::1", port))
    except BaseException:
        conn.close()
        raise
    return conn


def chunked(body):
    """`body` as two chunks and the last one, so that a server that passed only the first on is
    caught."""
    half = len(body) // 2
    payload = b""
    for part in (body[:half], body[half:]):
        if part:
            payload += b"%x\r\n%s\r\n" % (len(part), part)
    return payload + b"0\r\n\r\n"


def request_bytes(method, path, host, headers, body=None, send_chunked=False):
    """The bytes of one request: its line, Host, the further `headers` lines, and the body
    with its length (or chunked)."""
    lines = [f"{method} {path} HTTP/1.1", f"Host: {host}", *headers]
    payload = b""
    if body is not None and send_chunked:
        lines.append("Transfer-Encoding: chunked")
        payload = chunked(body)
    elif body is not None:
        lines += ["Content-Type: application/json", f"Content-Length: {len(body)}"]
        payload = body
    return "\r\n".join(lines).encode() + b"\r\n\r\n" + payload


def parse_head(head):
    """(status, {lower-case name: [values]}) of an answer's head."""
    status_line, *header_lines = head.decode("latin-1").split("\r\n")
    found = {}
    for line in header_lines:
        name, _, value = line.partition(":")
        found.setdefault(name.strip().lower(), []).append(value.strip())
    return int(status_line.split()[1]), found


def exchange(port, method, path, body=None, headers=(), send_chunked=False, host=None, tls=None,
             timeout=40, source="127.0.0.1"):
    """Sends one request and reads its whole answer; returns an Answer. `headers` are further
    header lines; `tls` an ssl.SSLContext for HTTPS; `host` the Host field (by default
    127.0.0.1:PORT)."""
    request = request_bytes(method, path, host or f"127.0.0.1:{port}",
                            ["Connection: close", *headers], body, send_chunked)
    raw = connect(port, source, timeout)
    conn = tls.wrap_socket(raw, server_hostname="127.0.0.1") if tls else raw
    with conn:
        conn.sendall(request)
        received = b""
        while chunk := conn.recv(65536):
            received += chunk
    head, _, content = received.partition(b"\r\n\r\n")
    return Answer(*parse_head(head), content)
