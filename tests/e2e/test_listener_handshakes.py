#!/usr/bin/env python3
"""Unfinished TLS handshakes on the main listener of the built issuer: a
client that sends the first 60 bytes of a ClientHello and nothing more is
closed by a deadline of its own, well before the read time-out, and while
such clients fill the listener to its cap the oldest of them makes room
for a new client, which is served at once."""

import select
import socket
import ssl
import time

import harness

STALLED = 1000
# The process's descriptor limit: the listener's cap (three quarters of it)
# is below the number of stalled clients.
NOFILE = 1200
CAP = NOFILE // 4 * 3
# The issuer's deadline for a handshake, in seconds.
HANDSHAKE_DEADLINE = 10


def client_hello_start(n=60):
    """The first `n` bytes of the ClientHello a stock client sends."""
    ctx = ssl.create_default_context()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    hello = outgoing.read()
    assert hello[0] == 0x16 and len(hello) > n
    return hello[:n]


def stall(port, hello):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(hello)
    return s


def closed(s):
    """Whether the server has closed `s` (an end of stream or a reset)."""
    if not select.select([s], [], [], 0)[0]:
        return False
    try:
        return s.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


def wait_closed(s, timeout):
    """Seconds until the server closes `s`, or None."""
    started = time.monotonic()
    s.settimeout(timeout)
    try:
        while s.recv(4096):
            pass
    except socket.timeout:
        return None
    except OSError:
        pass
    return time.monotonic() - started


class StalledHandshakeTest(harness.IssuerTestCase):
    def test_a_new_client_is_served_while_stalled_handshakes_fill_the_listener(self):
        issuer = harness.Issuer.configured(self.tmp, self.product.url, self.cert)
        issuer.nofile = NOFILE
        self.addCleanup(issuer.stop)
        issuer.start().wait_ready()
        hello = client_hello_start()
        held = []  # (when it was opened, socket)
        try:
            for _ in range(STALLED):
                held.append((time.monotonic(), stall(issuer.port, hello)))
            # The listener is full: the oldest beyond its cap made room for
            # the newest.
            harness.eventually(lambda: sum(1 for _, s in held if closed(s)) >= STALLED - CAP)
            before = [(t, s) for t, s in held if not closed(s)]
            started = time.monotonic()
            status, _, _ = issuer.request("GET", "/nope", timeout=30)
            waited = time.monotonic() - started
            checked = time.monotonic()
            gone = [t for t, s in before if closed(s)]
        finally:
            for _, s in held:
                s.close()
        # On a slow run the oldest reach their own deadline meanwhile: only
        # the cap can have closed a younger one.
        young_gone = [t for t in gone if checked - t < HANDSHAKE_DEADLINE]
        print("  a new client waited %.3f s with %d stalled handshakes open (%d closed after "
              "it, %d of them younger than their deadline)"
              % (waited, len(before), len(gone), len(young_gone)))
        self.assertEqual(len(before), CAP,
                         "the listener did not hold its cap of stalled handshakes")
        self.assertEqual(status, 404, "the new client was not served")
        # One of them made room for it; the others are still open.
        self.assertGreaterEqual(len(gone), 1)
        self.assertLessEqual(len(young_gone), 8)
        self.assertTrue(issuer.alive())

    def test_a_stalled_handshake_is_closed_before_the_read_time_out(self):
        issuer = self.start_issuer()
        with stall(issuer.port, client_hello_start()) as s:
            after = wait_closed(s, timeout=45)
        self.assertIsNotNone(after, "a stalled handshake was kept")
        print("  a stalled handshake was closed after %.1f s" % after)
        # The read time-out is 60 s; the handshake's own deadline is shorter.
        self.assertLess(after, 30)
        status, _, _ = issuer.request("GET", "/nope")
        self.assertEqual(status, 404)


if __name__ == "__main__":
    harness.main()
