#!/usr/bin/env python3
"""What idle clients cost the front of a built issuer, against the fake
product: the memory an idle keep-alive connection keeps after one maximal
head (1 MiB of tiny fields), on the main TLS listener and on the readiness
port, and /ready latency while 140 idle connections crowd the readiness
port (kept at 140: every one closed is opened again).

    bench/idle/idle.py --binary path [--conns N] [--probes N]"""

import argparse
import os
import socket
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import harness  # noqa: E402
import fake_product  # noqa: E402

from harness import maximal_head, read_whole_answer, rss  # noqa: E402


def read_answer(sock, timeout=30):
    return read_whole_answer(sock, timeout)[0]


def connect(port, tls_context=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    if tls_context:
        s = tls_context.wrap_socket(s, server_hostname="localhost")
    return s


def retained_per_connection(issuer, port, tls_context, conns, head):
    """(RSS after / before N connections that each sent one maximal head
    and now idle) per connection, in bytes."""
    # The allocator first keeps some freed room of its own, whatever the
    # connections do: warm it with connections that come and go.
    warm = [connect(port, tls_context) for _ in range(16)]
    for s in warm:
        s.sendall(head)
        read_answer(s)
    for s in warm:
        s.close()
    time.sleep(1)
    before = rss(issuer.proc.pid)
    held = []
    try:
        for _ in range(conns):
            s = connect(port, tls_context)
            s.sendall(head)
            status = read_answer(s)
            if status is None:
                raise RuntimeError("no answer to a maximal head")
            held.append(s)
        time.sleep(0.5)
        after = rss(issuer.proc.pid)
    finally:
        for s in held:
            s.close()
    return (after - before) / conns


class Crowd:
    """`n` idle connections to a port, each one closed opened again."""

    def __init__(self, port, n):
        self.port, self.n = port, n
        self.stop = threading.Event()
        self.socks = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            with self.lock:
                alive = []
                for s in self.socks:
                    try:
                        s.setblocking(False)
                        gone = s.recv(1) == b""
                    except BlockingIOError:
                        gone = False
                    except OSError:
                        gone = True
                    if gone:
                        s.close()
                    else:
                        alive.append(s)
                self.socks = alive
                while len(self.socks) < self.n:
                    try:
                        self.socks.append(socket.create_connection(("127.0.0.1", self.port), 2))
                    except OSError:
                        break
            self.stop.wait(0.05)

    def __enter__(self):
        self.thread.start()
        time.sleep(1)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        for s in self.socks:
            s.close()


def probe_latencies(port, probes, give_up=75):
    """(seconds to the first answered probe, failed probes, latencies of
    answered ones): a probe every 0.2 s with a 2 s time-out, as an
    orchestrator's would be."""
    start = time.monotonic()
    first, failed, answered = None, 0, []
    while len(answered) < probes and time.monotonic() - start < give_up:
        t = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                s.sendall(b"GET /ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                ok = read_answer(s, timeout=2) == 200
        except OSError:
            ok = False
        if ok:
            answered.append(time.monotonic() - t)
            if first is None:
                first = time.monotonic() - start
        else:
            failed += 1
        time.sleep(0.2)
    return first, failed, answered


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--conns", type=int, default=32)
    ap.add_argument("--crowd", type=int, default=140)
    ap.add_argument("--probes", type=int, default=20)
    args = ap.parse_args()
    harness.BINARY = os.path.abspath(args.binary)
    tmp = tempfile.mkdtemp(prefix="brx-idle-")
    cert = harness.make_cert(tmp)
    product = fake_product.FakeProduct().start()
    issuer = harness.Issuer.configured(tmp, product.url, cert).start().wait_ready()
    try:
        print("memory kept per idle connection (RSS delta / %d connections):" % args.conns)
        print("  %-22s %18s %18s" % ("", "after a small GET", "after a 1 MiB head"))
        for name, port, tls, path in [("main listener (TLS)", issuer.port, issuer.tls_context(),
                                       b"/nope"),
                                      ("readiness port", issuer.health_port, None, b"/ready")]:
            small = b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n"
            kib = [retained_per_connection(issuer, port, tls, args.conns, h) / 1024
                   for h in (small, maximal_head(path))]
            print("  %-22s %14.1f KiB %14.1f KiB" % (name, kib[0], kib[1]))
        time.sleep(6)
        with Crowd(issuer.health_port, args.crowd):
            first, failed, answered = probe_latencies(issuer.health_port, args.probes)
        print("/ready with %d idle connections kept on its port:" % args.crowd)
        if first is None:
            print("  no probe answered within 75 s (%d failed)" % failed)
        else:
            print("  first answered after %.2f s, %d probes failed before %d answered"
                  % (first, failed, len(answered)))
            print("  latency of answered probes: median %.1f ms, max %.1f ms"
                  % (statistics.median(answered) * 1000, max(answered) * 1000))
        if not issuer.alive():
            print("the issuer died; log:\n" + issuer.log_tail())
            return 1
    finally:
        issuer.stop()
        product.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
