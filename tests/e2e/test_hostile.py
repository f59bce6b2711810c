#!/usr/bin/env python3
"""The built issuer under hostile clients: malformed, oversized and
smuggling requests and connections left half-open, against the TLS
listener, a plain listener and the readiness port. After every case the
process must still answer an ordinary request on that listener."""

import socket
import ssl
import time

import harness

KIB = 1024
MIB = 1024 * KIB


def head(path="/nope", fields=b"", version=b"HTTP/1.1"):
    return b"GET " + path.encode() + b" " + version + b"\r\nHost: x\r\n" + fields + b"\r\n"


# (name, bytes sent, statuses accepted, True when the server must close after it).
CASES = [
    ("value of 70,000 bytes", head(fields=b"X-Big: " + b"v" * 70000 + b"\r\n"), {404}, False),
    ("value filling the 1 MiB head", head(fields=b"Cookie: " + b"c" * (MIB - 100) + b"\r\n"),
     {404}, False),
    ("head over 1 MiB", head(fields=b"Cookie: " + b"c" * (MIB + 10) + b"\r\n"), {431}, True),
    ("name of 70,000 bytes", head(fields=b"X" * 70000 + b": v\r\n"), {404}, False),
    ("30,000 fields", head(fields=b"".join(b"X-%d: v\r\n" % i for i in range(30000))),
     {404}, False),
    ("target of 70,000 bytes", head(path="/" + "p" * 70000), {404}, False),
    ("target over 1 MiB", head(path="/" + "p" * (MIB + 10)), {431}, True),
    ("absurd chunk size",
     b"POST /nope HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"ffffffffffffffffffffffff\r\n", {400}, True),
    ("malformed chunk size",
     b"POST /nope HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", {400}, True),
    ("absurd Content-Length", head(fields=b"Content-Length: 123456789012345678901234\r\n"),
     {400}, True),
    ("Content-Length past the body limit", head(fields=b"Content-Length: 1000000000000\r\n"),
     {413, 404}, True),
    ("conflicting Content-Lengths", head(fields=b"Content-Length: 1\r\nContent-Length: 2\r\n"),
     {400}, True),
    ("Transfer-Encoding beside Content-Length",
     head(fields=b"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"), {400}, True),
    ("bare LF", b"GET /nope HTTP/1.1\nHost: x\n\n", {400}, True),
    ("NUL in a value", head(fields=b"X-Nul: a\x00b\r\n"), {400}, True),
    ("folded line", head(fields=b"X-Fold: a\r\n b\r\n"), {400}, True),
    ("HTTP/2 request line", head(version=b"HTTP/2.0"), {505}, True),
    ("garbage", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\xff" * 64 + b"\r\n\r\n",
     {400}, True),
]


def read_answer(sock, timeout=20):
    """(status, bytes after the head, closed): the first answer on `sock`."""
    sock.settimeout(timeout)
    data = b""
    closed = False
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            closed = True
            break
        data += chunk
    if not data:
        return None, b"", True
    status = int(data.split(b" ", 2)[1])
    rest = data.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in data else b""
    return status, rest, closed


def closes(sock, timeout=5):
    """True when the server closes `sock` (what it still sends is read)."""
    sock.settimeout(timeout)
    try:
        while True:
            if not sock.recv(65536):
                return True
    except (socket.timeout, TimeoutError):
        return False
    except OSError:
        return True


class Listener:
    def __init__(self, port, tls_context=None):
        self.port = port
        self.tls = tls_context

    def connect(self, timeout=20):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        if self.tls:
            s = self.tls.wrap_socket(s, server_hostname="localhost")
        return s

    def send(self, data):
        s = self.connect()
        try:
            s.sendall(data)
        except OSError:
            pass  # the server may close before a refused head is all sent
        return s


class HostileClientTest(harness.IssuerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tls_issuer = cls.start_issuer()
        cls.plain_issuer = cls.start_issuer({"QDX_USE_TLS": "false"})

    def listeners(self):
        return [
            ("TLS", self.tls_issuer, Listener(self.tls_issuer.port, self.tls_issuer.tls_context())),
            ("plain", self.plain_issuer, Listener(self.plain_issuer.port)),
            ("readiness", self.tls_issuer, Listener(self.tls_issuer.health_port)),
        ]

    def assertServing(self, issuer, listener, what):
        self.assertTrue(issuer.alive(), "%s killed the issuer; log:\n%s" % (what, issuer.log_tail()))
        path = "/ready" if listener.port == issuer.health_port else "/nope"
        s = listener.send(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        with s:
            status, _, _ = read_answer(s)
        self.assertEqual(status, 200 if path == "/ready" else 404,
                         "no ordinary answer after %s" % what)

    def test_each_case_leaves_every_listener_serving(self):
        for lname, issuer, listener in self.listeners():
            for name, data, statuses, must_close in CASES:
                with self.subTest(listener=lname, case=name):
                    s = listener.send(data)
                    with s:
                        status, _, closed = read_answer(s)
                        self.assertIn(status, statuses)
                        if must_close:
                            self.assertTrue(closed or closes(s), "still open after a refusal")
                    self.assertServing(issuer, listener, name)

    def test_a_smuggled_request_is_never_served(self):
        for lname, issuer, listener in self.listeners():
            with self.subTest(listener=lname):
                s = listener.send(b"POST /nope HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
                                  b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n")
                with s:
                    status, rest, closed = read_answer(s)
                    self.assertEqual(status, 400)
                    self.assertTrue(closed or closes(s))
                    self.assertNotIn(b"HTTP/1.1", rest, "a second answer followed")
                self.assertServing(issuer, listener, "the smuggling attempt")
        for issuer in (self.tls_issuer, self.plain_issuer):
            self.assertNotIn("/smuggled", issuer.log_text())

    def test_half_open_connections_do_not_stop_the_others(self):
        for lname, issuer, listener in self.listeners():
            with self.subTest(listener=lname):
                held = []
                try:
                    for i in range(100):
                        s = listener.connect()
                        s.sendall(b"GET /nope HTTP/1.1\r\nHost: x\r\nX-Partial: ")
                        if i % 2 and not listener.tls:
                            s.shutdown(socket.SHUT_WR)  # half-closed, head unfinished
                        held.append(s)
                    self.assertServing(issuer, listener, "100 half-open connections")
                finally:
                    for s in held:
                        s.close()
                self.assertServing(issuer, listener, "closing them")


class DescriptorLimitTest(harness.IssuerTestCase):
    """Idle connections to the readiness port must not take the descriptors
    of the main listener (the process runs with 600)."""

    def test_idle_readiness_connections_leave_the_service_serving(self):
        issuer = harness.Issuer.configured(self.tmp, self.product.url, self.cert)
        issuer.nofile = 600
        self.addCleanup(issuer.stop)
        issuer.start().wait_ready()
        readiness = Listener(issuer.health_port)
        main = Listener(issuer.port, issuer.tls_context())
        held = []
        try:
            for _ in range(560):
                held.append(readiness.connect())
            open_ones = [s for s in held if not closes(s, timeout=0.01)]
            self.assertLess(len(open_ones), 100, "the readiness port kept them all")
            self.assertGreater(len(open_ones), 0)
            for _ in range(3):
                self.assertServing(issuer, main, "560 idle readiness connections")
        finally:
            for s in held:
                s.close()
        deadline = time.monotonic() + 20
        while issuer.ready_status() != 200 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(issuer.ready_status(), 200, "the readiness port serves again")
        self.assertTrue(issuer.alive())

    assertServing = HostileClientTest.assertServing


if __name__ == "__main__":
    harness.main()
