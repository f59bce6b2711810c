#!/usr/bin/env python3
"""Unfinished TLS handshakes on the main listener of the built issuer: a
client that sends the first 60 bytes of a ClientHello and nothing more is
closed by a deadline of its own, well before the read time-out; while such
clients fill the listener to its cap the oldest of them makes room for a
new client, which is served at once; while one source floods the cap with
them, a slow client from another source finishes its handshakes; however
high the connection cap, they stay within a cap of their own; and the
soft descriptor limit is raised to the hard one, the start-up line naming
the caps that result."""

import collections
import os
import resource
import select
import socket
import ssl
import sys
import threading
import time

import harness

STALLED = 1000


def main_cap(nofile):
    """The listener's cap at a descriptor limit: three quarters of what the
    limit leaves beside four descriptors of the issuer's own for each core
    it may use (it inherits this process's)."""
    return max(16, (nofile - 4 * len(os.sched_getaffinity(0))) // 4 * 3)


# The process's descriptor limit: the listener's cap is below the number of
# stalled clients.
NOFILE = 1200
CAP = main_cap(NOFILE)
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
    p = select.poll()  # descriptors past 1,024 too
    p.register(s, select.POLLIN)
    if not p.poll(0):
        return False
    try:
        return s.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


def not_yet_accepted(port):
    """Connections to `port` waiting in the kernel for the server to accept
    them: the listening sockets' queues (/proc/net/tcp*, state 0A)."""
    waiting = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                waiting += int(fields[4].split(":")[1], 16)
    return waiting


def wait_accepted(port):
    """Until the server has taken every connection made to `port`: a
    client that comes after a burst queues behind it in the kernel, in the
    order of arrival, however the server treats the burst once taken."""
    wait_until(lambda: not_yet_accepted(port) == 0, harness.WAIT,
               "the server did not take the connections")


def wait_until(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError("%s within %ss" % (what, timeout))
        time.sleep(0.02)


class Flood(threading.Thread):
    """Stalled handshakes from 127.0.0.1, at most `rate` a second; counts
    those the server closed.

    With `most`, no more than that many are open: the next waits until the
    server has closed the oldest. So the flood turns the listener's cap over
    as fast as the server takes connections, and never fills the kernel's
    backlog ahead of it (which would hold up every other client, whatever
    the server does). Without, it is an attacker's: each let go once
    `window` newer ones are out."""

    def __init__(self, port, hello, rate, most=None, window=600):
        super().__init__(daemon=True)
        self.port, self.hello, self.rate = port, hello, rate
        self.most, self.window = most, window
        self.done = threading.Event()
        self.sent = 0
        self.evicted = 0

    def run(self):
        held = collections.deque()
        due = time.monotonic()
        try:
            while not self.done.is_set():
                # Paced, never faster to catch up after a late turn.
                self.done.wait(max(0.0, due - time.monotonic()))
                due = max(due, time.monotonic() - 1.0 / self.rate) + 1.0 / self.rate
                if self.most is not None:
                    while held and closed(held[0]):
                        held.popleft().close()
                        self.evicted += 1
                    if len(held) >= self.most:
                        continue
                try:
                    held.append(stall(self.port, self.hello))
                except OSError:
                    continue
                self.sent += 1
                while len(held) > self.window:
                    old = held.popleft()
                    self.evicted += closed(old)
                    old.close()
        finally:
            self.evicted += sum(closed(s) for s in held)
            for s in held:
                s.close()

    def stop(self):
        self.done.set()
        self.join()


def slow_handshake(issuer, delay, source="127.0.0.2"):
    """Whether a client from `source` that begins its handshake `delay`
    after connecting (a distant or mobile one) is served."""
    try:
        with socket.create_connection(("127.0.0.1", issuer.port), timeout=20,
                                      source_address=(source, 0)) as raw:
            time.sleep(delay)  # the client's own slowness
            with issuer.tls_context().wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(b"GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                head = s.recv(64)
                if head.startswith(b"HTTP/1.1 404"):
                    return True
                print("  a slow handshake got %r" % head, file=sys.stderr)
                return False
    except OSError as e:
        print("  a slow handshake failed: %r" % e, file=sys.stderr)
        return False


def own_descriptors(n):
    """Raises this process's soft descriptor limit to hold `n`; False when
    its hard limit is below."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= n:
        return True
    if hard != resource.RLIM_INFINITY and hard < n:
        return False
    resource.setrlimit(resource.RLIMIT_NOFILE, (n, hard))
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
            wait_accepted(issuer.port)
            harness.eventually(lambda: sum(1 for _, s in held if closed(s)) >= STALLED - CAP)
            looked = time.monotonic()
            before = [(t, s) for t, s in held if not closed(s)]
            # On a slow run the first may reach their own deadline first.
            aged = sum(1 for t, _ in held if looked - t >= HANDSHAKE_DEADLINE)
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
        self.assertLessEqual(len(before), CAP, "the listener held more than its cap")
        self.assertGreaterEqual(len(before), CAP - aged,
                                "the listener did not hold its cap of stalled handshakes")
        self.assertEqual(status, 404, "the new client was not served")
        # When the listener was full, one of them made room for it; the
        # others are still open.
        if len(before) == CAP:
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


    def test_a_slow_client_finishes_its_handshakes_while_another_source_floods_the_cap(self):
        # Descriptor limit 256: one cap on connections and handshakes alike,
        # which leaves the issuer descriptors of its own at the cap (none of
        # the slow client's connections is shed from the backlog for want of
        # one). The flood turns the cap over in half a second, well within
        # the slow client's handshake, at a rate a sanitized build keeps up
        # with.
        issuer = harness.Issuer.configured(self.tmp, self.product.url, self.cert)
        issuer.nofile = 256
        self.addCleanup(issuer.stop)
        issuer.start().wait_ready()
        line = issuer.wait_log("starting token issuer")
        cap = main_cap(256)
        self.assertEqual((line["max_connections"], line["max_handshakes"]), (cap, cap))
        flood = Flood(issuer.port, client_hello_start(), rate=400, most=cap + 64)
        flood.start()
        try:
            # At the cap: the flood's own handshakes make room for it.
            wait_until(lambda: flood.evicted > 0, 60, "the flood did not fill the listener")
            sent = flood.sent
            served = [slow_handshake(issuer, 1.0) for _ in range(6)]
            during = flood.sent - sent
        finally:
            flood.stop()
        print("  %d of %d slow handshakes served while %d stalled ones came (%d closed)"
              % (sum(served), len(served), during, flood.evicted))
        self.assertGreater(flood.evicted, 0, "the flood never filled the listener")
        self.assertEqual(served, [True] * len(served))
        self.assertTrue(issuer.alive())

    def test_stalled_handshakes_stay_within_their_own_cap_below_the_connection_cap(self):
        issuer = harness.Issuer.configured(self.tmp, self.product.url, self.cert)
        issuer.nofile = 8192
        self.addCleanup(issuer.stop)
        issuer.start().wait_ready()
        line = issuer.wait_log("starting token issuer")
        cap = line["max_handshakes"]
        self.assertEqual(line["max_connections"], main_cap(8192))
        self.assertLess(cap, main_cap(8192))
        beyond = 200
        if not own_descriptors(cap + beyond + 64):
            self.skipTest("this process cannot hold %d descriptors" % (cap + beyond + 64))
        hello = client_hello_start()
        held = []  # (when it was opened, socket)
        try:
            for _ in range(cap + beyond):
                held.append((time.monotonic(), stall(issuer.port, hello)))
            wait_accepted(issuer.port)
            wait_until(lambda: sum(closed(s) for _, s in held) >= beyond, 30,
                       "the handshakes past their cap were not closed")
            looked = time.monotonic()
            still_open = sum(1 for _, s in held if not closed(s))
            # On a slow run the first may reach their own deadline first.
            aged = sum(1 for t, _ in held if looked - t >= HANDSHAKE_DEADLINE)
            served = slow_handshake(issuer, 0)
        finally:
            for _, s in held:
                s.close()
        print("  %d of %d stalled handshakes kept (cap %d, %d past their deadline)"
              % (still_open, len(held), cap, aged))
        self.assertLessEqual(still_open, cap)
        self.assertGreaterEqual(still_open, cap - aged)
        self.assertTrue(served, "a client of another source was not served")

    def test_the_soft_descriptor_limit_is_raised_and_the_start_up_line_names_the_caps(self):
        if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < 1024:
            self.skipTest("hard descriptor limit below 1,024")
        issuer = harness.Issuer.configured(self.tmp, self.product.url, self.cert)
        issuer.nofile = (256, 1024)
        self.addCleanup(issuer.stop)
        issuer.start().wait_ready()
        line = issuer.wait_log("starting token issuer")
        with open("/proc/%d/limits" % issuer.proc.pid) as f:
            limits = [l.split() for l in f if l.startswith("Max open files")][0]
        self.assertEqual(limits[3:5], ["1024", "1024"])
        self.assertEqual(line["max_connections"], main_cap(1024))
        self.assertGreaterEqual(line["max_handshakes"], 16)
        self.assertLessEqual(line["max_handshakes"], main_cap(1024))


if __name__ == "__main__":
    harness.main()
