#!/usr/bin/env python3
"""The built issuer under hostile clients: malformed, oversized and
smuggling requests and connections left half-open, against the TLS
listener, a plain listener and the readiness port. After every case the
process must still answer an ordinary request on that listener."""

import os
import select
import socket
import ssl
import struct
import threading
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
    ("HTTP/1.1 without Host", b"GET /nope HTTP/1.1\r\nUser-Agent: x\r\n\r\n", {400}, True),
    ("two Hosts", head(fields=b"Host: y\r\n"), {400}, True),
    ("two Hosts in other cases", head(fields=b"hOsT: x\r\n"), {400}, True),
    ("Host with a space", b"GET /nope HTTP/1.1\r\nHost: a b\r\n\r\n", {400}, True),
    ("Host with a path", b"GET /nope HTTP/1.1\r\nHost: a/b\r\n\r\n", {400}, True),
    ("Host with a user", b"GET /nope HTTP/1.1\r\nHost: u@a\r\n\r\n", {400}, True),
    ("Host with a bad port", b"GET /nope HTTP/1.1\r\nHost: a:b\r\n\r\n", {400}, True),
    ("Host as an IPv6 literal", b"GET /nope HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n", {404},
     False),
    ("HTTP/1.0 without Host", b"GET /nope HTTP/1.0\r\n\r\n", {404}, True),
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


def still_open(socks):
    """The sockets of `socks` that the server has not closed."""
    poller = select.poll()
    for sock in socks:
        poller.register(sock, select.POLLIN)
    readable = {fd for fd, _ in poller.poll(0)}
    return [sock for sock in socks
            if sock.fileno() not in readable or not closes(sock, timeout=0.01)]


def shut_write(sock):
    """Ends what the client sends (a FIN), as `nc -N` does after its input;
    under TLS on the raw socket, while the session still reads."""
    raw = socket.socket(fileno=os.dup(sock.fileno()))
    try:
        raw.shutdown(socket.SHUT_WR)
    finally:
        raw.close()


def reset(sock):
    """Closes with a reset instead of a FIN: the client is gone."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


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
            # The port takes them from its backlog and closes the oldest
            # beyond its cap on its own time.
            self.assertTrue(harness.eventually(lambda: len(still_open(held)) < 100),
                            "the readiness port kept them all")
            self.assertGreater(len(still_open(held)), 0)
            for _ in range(3):
                self.assertServing(issuer, main, "560 idle readiness connections")
        finally:
            for s in held:
                s.close()
        self.assertTrue(harness.eventually(lambda: issuer.ready_status() == 200),
                        "the readiness port serves again")
        self.assertTrue(issuer.alive())

    assertServing = HostileClientTest.assertServing


class RetainedMemoryTest(harness.IssuerTestCase):
    """After one maximal head an idle keep-alive connection keeps no more
    than a small request's room (it used to keep some 30 MiB: the head's
    field lists and read buffer). Each listener in a class of its own."""

    listener = "main"

    def test_idle_connections_keep_little_after_a_maximal_head(self):
        issuer = harness.Issuer.configured(self.tmp, self.product.url, self.cert)
        # In the sanitized build, freed memory is not held back for long, so
        # that what a connection keeps shows in the process's size.
        issuer.env["ASAN_OPTIONS"] = issuer.env.get("ASAN_OPTIONS", "") + \
            ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
        # Two I/O threads, each warmed below, whatever the machine's size:
        # a thread's first connections fill its own allocator caches.
        issuer.cpus = set(sorted(os.sched_getaffinity(0))[:2])
        issuer.start().wait_ready()
        self.addCleanup(issuer.stop)
        conns = 8
        if self.listener == "main":
            listener, path = Listener(issuer.port, issuer.tls_context()), b"/nope"
        else:
            listener, path = Listener(issuer.health_port), b"/ready"
        big = harness.maximal_head(path)
        small = b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n"
        # What the allocator keeps of its own shows as noise in the
        # process's size, more on a busy machine; what a connection keeps
        # shows in every try. The least of three counts.
        tries = []
        for _ in range(3):
            tries.append(self.kept_per_connection(issuer, listener, big, small, conns))
            if tries[-1] < 1 * MIB:
                break
        per_conn = min(tries)
        print("%s: %s KiB kept per idle connection"
              % (self.listener, ", ".join("%.0f" % (t / 1024) for t in tries)))
        self.assertLess(per_conn, 1 * MIB, "%.0f KiB kept per idle connection" % (per_conn / 1024))

    def kept_per_connection(self, issuer, listener, big, small, conns):
        kept = KeptAlive(small)
        try:
            # The allocator keeps some freed room of its own whatever the
            # connections do: it is warmed by connections that go.
            warm = []
            for _ in range(6):
                warm.append(listener.connect())
                self.assertIn(kept.ask(warm[-1], big), {200, 404})
            for s in warm:
                kept.close(s)
            time.sleep(0.5)
            before = harness.rss(issuer.proc.pid)
            held = []
            for _ in range(conns):
                held.append(listener.connect())
                self.assertIn(kept.ask(held[-1], big), {200, 404})
            time.sleep(0.3)
            per_conn = (harness.rss(issuer.proc.pid) - before) / conns
            # All were still open, and serve on.
            for s in held:
                self.assertIn(kept.ask(s, small), {200, 404})
            self.assertEqual(kept.failures, [])
        finally:
            kept.close_all()
        return per_conn


class RetainedMemoryReadinessTest(RetainedMemoryTest):
    listener = "readiness"


class KeptAlive:
    """Connections, each asked `small` by a thread of its own once it has
    been silent for a second: the readiness port closes one silent for
    5 s, and on a busy machine the test's request on another can take
    longer than that."""

    def __init__(self, small: bytes):
        self.small = small
        self.cv = threading.Condition()
        self.last: dict = {}  # socket -> when last answered; None while in use
        self.threads: list[threading.Thread] = []
        self.failures: list[str] = []
        self.stopped = False

    def ask(self, s, request: bytes):
        """The status of the answer to `request` on `s`."""
        self._take(s)
        try:
            s.sendall(request)
            return harness.read_whole_answer(s)[0]
        finally:
            self._give(s)

    def close(self, s) -> None:
        self._take(s)
        with self.cv:
            del self.last[s]
            self.cv.notify_all()
        s.close()

    def close_all(self) -> None:
        with self.cv:
            self.stopped = True
            self.cv.notify_all()
        for t in self.threads:
            t.join()
        for s in list(self.last):
            s.close()

    def _take(self, s) -> None:
        with self.cv:
            if s not in self.last:
                self.last[s] = 0.0
                t = threading.Thread(target=self._keep, args=(s,), daemon=True)
                self.threads.append(t)
                t.start()
            self.cv.wait_for(lambda: self.last[s] is not None)
            self.last[s] = None

    def _give(self, s) -> None:
        with self.cv:
            self.last[s] = time.monotonic()
            self.cv.notify_all()

    def _due(self, s) -> bool:
        t = self.last.get(s)
        return self.stopped or s not in self.last or (
            t is not None and time.monotonic() - t > 1)

    def _keep(self, s) -> None:
        while True:
            with self.cv:
                while not self._due(s):
                    self.cv.wait(0.2)
                if self.stopped or s not in self.last:
                    return
                self.last[s] = None
            try:
                s.sendall(self.small)
                status = harness.read_whole_answer(s)[0]
                if status not in (200, 404):
                    self.failures.append("kept alive with %r" % status)
            except OSError as e:
                self.failures.append("kept alive: %r" % e)
                return
            finally:
                self._give(s)


class ReadinessCrowdTest(harness.IssuerTestCase):
    """Idle connections cannot silence the readiness port: at its cap the
    one that has waited longest makes room, and one that sends nothing
    goes after a few seconds. The main listener keeps its idle ones."""

    def test_probes_are_answered_while_idle_connections_crowd_the_port(self):
        issuer = self.start_issuer()
        readiness = Listener(issuer.health_port)
        crowd = []
        try:
            for _ in range(140):
                crowd.append(readiness.connect())
            for i in range(10):
                with self.subTest(probe=i):
                    started = time.monotonic()
                    try:
                        with readiness.connect(timeout=2) as s:
                            s.sendall(b"GET /ready HTTP/1.1\r\nHost: x\r\n\r\n")
                            status, _, _ = harness.read_whole_answer(s, timeout=2)
                    except OSError as e:
                        status = e
                    self.assertEqual(status, 200, "the probe was not answered")
                    self.assertLess(time.monotonic() - started, 2)
                # The crowd comes back as fast as it is evicted.
                for j, s in enumerate(crowd):
                    if closes(s, timeout=0):
                        s.close()
                        crowd[j] = readiness.connect()
        finally:
            for s in crowd:
                s.close()
        self.assertTrue(issuer.alive())

    def test_silent_connections_leave_the_readiness_port_soon(self):
        issuer = self.start_issuer()
        silent = Listener(issuer.health_port).connect()
        main = Listener(issuer.port, issuer.tls_context()).connect()
        try:
            started = time.monotonic()
            self.assertTrue(closes(silent, timeout=10), "a silent connection stays")
            self.assertLess(time.monotonic() - started, 8)
            self.assertFalse(closes(main, timeout=1), "the main listener keeps its idle ones")
        finally:
            silent.close()
            main.close()


class HalfCloseTest(harness.IssuerTestCase):
    """A client that shuts its sending side after the request (`nc -N`,
    simple HTTP/1.0 clients) still reads its failed answer, after the
    minimum failure duration; one that resets is gone, and the access log
    says the answer was not sent."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.issuer = cls.start_issuer({"TOKEN_ISSUER_MIN_FAILURE_DURATION": "1s"})
        cls.plain = cls.start_issuer({"TOKEN_ISSUER_MIN_FAILURE_DURATION": "1s",
                                      "QDX_USE_TLS": "false"})

    def access_line(self, issuer, path):
        return issuer.wait_lines(lambda line: line.get("M", "").startswith("request/response")
                                 and line.get("path") == path,
                                 what="access line for %s" % path)[0]

    def test_half_closed_clients_get_their_failed_answer(self):
        issue = b"/v1/teams/acme/workloads/none/issue_token"
        cases = [
            # path, request, status, held for the minimum failure duration
            ("/nope-half", b"GET /nope-half HTTP/1.1\r\nHost: x\r\n\r\n", 404, True),
            ("/nope-10", b"GET /nope-10 HTTP/1.0\r\n\r\n", 404, True),
            (issue.decode(), b"POST " + issue + b" HTTP/1.1\r\nHost: x\r\n"
             b"Content-Type: application/json\r\nContent-Length: 5\r\n\r\n{nope", 400, True),
            (None, b"GET / HTTP/1.1\r\n\r\n", 400, False),
        ]
        for lname, issuer, listener in [
                ("TLS", self.issuer, Listener(self.issuer.port, self.issuer.tls_context())),
                ("plain", self.plain, Listener(self.plain.port))]:
            for path, request, want, held in cases:
                with self.subTest(listener=lname, request=request[:40]):
                    with listener.connect() as s:
                        started = time.monotonic()
                        s.sendall(request)
                        shut_write(s)
                        status, head_bytes, body = harness.read_whole_answer(s)
                        elapsed = time.monotonic() - started
                        self.assertEqual(status, want, head_bytes)
                        self.assertTrue(body, "the body arrives whole")
                        if held:
                            self.assertGreaterEqual(elapsed, 0.9, "released before the hold")
                        self.assertTrue(closes(s), "closed once answered")
                    if path:
                        line = self.access_line(issuer, path)
                        self.assertEqual(line["status"], want)
                        self.assertNotIn("error", line, "logged as not sent")

    def test_a_client_that_resets_during_the_hold_is_logged_as_not_sent(self):
        for issuer, listener in [(self.issuer, Listener(self.issuer.port,
                                                        self.issuer.tls_context())),
                                 (self.plain, Listener(self.plain.port))]:
            path = "/gone-%d" % issuer.port
            with self.subTest(port=issuer.port):
                s = listener.connect()
                s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
                time.sleep(0.2)
                reset(s)
                line = self.access_line(issuer, path)
                self.assertEqual(line["status"], 404)
                self.assertIn("error", line, "logged as sent")
                self.assertIn("resp", line)
                self.assertTrue(issuer.alive())


class Http10AndUpgradeTest(harness.IssuerTestCase):
    """What only HTTP/1.1 may have: no "100 Continue" to an HTTP/1.0
    request, no protocol switch; and no switch after a body left unread."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.issuer = cls.start_issuer({"TOKEN_ISSUER_DERP_ENABLED": "true"})
        cls.listener = Listener(cls.issuer.port, cls.issuer.tls_context())

    def test_an_http10_expectation_is_ignored(self):
        with self.listener.connect() as s:
            s.sendall(b"PUT /nope HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n")
            s.settimeout(1)
            try:
                early = s.recv(65536)
            except (socket.timeout, TimeoutError):
                early = b""
            self.assertEqual(early, b"", "an HTTP/1.0 client was told to continue")
            s.sendall(b"hello")
            status, head_bytes, _ = harness.read_whole_answer(s)
            self.assertEqual(status, 404, head_bytes)
        with self.listener.connect() as s:
            s.sendall(b"PUT /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                      b"Expect: 100-continue\r\n\r\n")
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 100 Continue"), "1.1 is told")

    def test_derp_upgrades_need_http11_and_a_body_read_whole(self):
        upgrade = b"Upgrade: DERP\r\nConnection: Upgrade\r\n"
        cases = [
            ("HTTP/1.0", b"GET /derp HTTP/1.0\r\n" + upgrade + b"\r\n"),
            ("HTTP/1.0 with Host", b"GET /derp HTTP/1.0\r\nHost: x\r\n" + upgrade + b"\r\n"),
            ("body over the limit", b"POST /derp HTTP/1.1\r\nHost: x\r\n" + upgrade +
             b"Content-Length: %d\r\n\r\n" % (MIB + 1) + b"\x01" * (MIB + 1)),
        ]
        for name, request in cases:
            with self.subTest(case=name):
                with self.listener.connect() as s:
                    try:
                        s.sendall(request)
                    except OSError:
                        pass
                    status, head_bytes, _ = harness.read_whole_answer(s)
                    self.assertIsNotNone(status)
                    self.assertNotEqual(status, 101, head_bytes)
                    self.assertEqual(status, 426, head_bytes)
                    self.assertTrue(closes(s), "still open after a refused upgrade")
        with self.listener.connect() as s:
            s.sendall(b"GET /derp HTTP/1.1\r\nHost: x\r\n" + upgrade + b"\r\n")
            status, head_bytes, _ = harness.read_whole_answer(s)
            self.assertEqual(status, 101, head_bytes)
        self.assertTrue(self.issuer.alive())


if __name__ == "__main__":
    harness.main()
