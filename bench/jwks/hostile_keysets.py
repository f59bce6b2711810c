#!/usr/bin/env python3
"""Peak memory of the issuer while JWT connections name hostile key-set URLs
that stream endless answers: each first load registers its URL and the fetch
workers read what they are sent. Prints the issuer's peak resident size
before and after the fetches, beside the budget of one capped answer per
fetch worker.

    bench/jwks/run [--binary PATH] [--urls N] [--workers N]
"""

import argparse
import concurrent.futures
import os
import socket
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "product"))

import harness  # noqa: E402
from fake_product import JWT, FakeProduct  # noqa: E402

CAP_BYTES = 1 << 20  # the largest key-set answer read


def endless_server(stop: threading.Event) -> int:
    """A loopback server answering every request with an unframed JSON
    body that never ends, until `stop` is set."""
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    srv.settimeout(0.2)

    def serve(conn):
        with conn:
            try:
                conn.recv(65536)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Connection: close\r\n\r\n{\"keys\":[\"")
                chunk = b"A" * 65536
                while not stop.is_set():
                    conn.sendall(chunk)
            except OSError:
                pass

    def accept():
        while not stop.is_set():
            try:
                conn, _ = srv.accept()
            except socket.timeout:
                continue
            threading.Thread(target=serve, args=(conn,), daemon=True).start()
        srv.close()

    threading.Thread(target=accept, daemon=True).start()
    return srv.getsockname()[1]


def peak_kib(pid: int) -> int:
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--urls", type=int, default=20)
    ap.add_argument("--workers", type=int, default=10)
    args = ap.parse_args()
    harness.BINARY = os.path.abspath(args.binary)

    stop = threading.Event()
    port = endless_server(stop)
    tmp = tempfile.mkdtemp(prefix="brx-bench-jwks-")
    product = FakeProduct().start()
    issuer = harness.Issuer.configured(tmp, product.url, harness.make_cert(tmp), {
        "TOKEN_ISSUER_JWKS_HTTP_WORKERS": str(args.workers),
        "TOKEN_ISSUER_JWKS_REGISTER_TIMEOUT": "5s",
    })
    try:
        issuer.start().wait_ready()
        conns = []
        for i in range(args.urls):
            c = product.add_connection("bench", "hostile-%d" % i, JWT)
            c.jwks_url = "http://127.0.0.1:%d/keys/%d" % (port, i)
            conns.append(c)
        before = peak_kib(issuer.proc.pid)
        with concurrent.futures.ThreadPoolExecutor(len(conns)) as pool:
            statuses = list(pool.map(
                lambda c: issuer.issue("bench", c.name, {"credential_type": "jwt",
                                                         "jwt": c.mint_jwt()})[0], conns))
        time.sleep(1)
        after = peak_kib(issuer.proc.pid)
        alive = issuer.alive()
    finally:
        stop.set()
        issuer.stop()
        product.stop()
    budget = args.workers * CAP_BYTES // 1024
    print("hostile key-set URLs: %d, fetch workers: %d, answers: %s"
          % (args.urls, args.workers, sorted(set(statuses))))
    print("peak RSS before: %d KiB, after: %d KiB, growth: %d KiB" % (before, after, after - before))
    print("budget (workers x 1 MiB cap): %d KiB; growth / budget: %.2f"
          % (budget, (after - before) / budget))
    print("issuer alive: %s" % alive)


if __name__ == "__main__":
    main()
