#!/usr/bin/env python3
"""The release service while the world around it stalls, measured through
the binary with the fake product in this process:

  1. a paused log reader: standard output a pipe that nobody reads. First
     wrk fills what the service keeps pending (FILL seconds of requests
     with request ids of 200 characters, the longest taken as sent, whose
     access lines are long), then it issues
     tokens for PAUSE seconds more: tokens per second over those, the
     failures, and the dropped-line count the service logs when the reader
     goes on;
  2. a hung product: one cached connection asked four times a second while
     the product accepts calls and never answers them for HANG seconds;
     the product calls held at the end, the service's threads, and the time
     from the product's return until a connection asked for the first time
     is served;
  3. a product that comes back with the calls it took still held: a
     connection asked during a HANG-second outage by a client that gives up
     after 3 s and asks again; the seconds from the product's return until
     it is served, and the most of its calls the product held at once. Then
     the same with 80 unknown names asked during the outage (every loader
     held);
  4. a product slow only for names it does not know: 120 unknown names
     asked by clients that give up after 3 s, then the seconds until a real
     connection is served;
  5. a failing product: a cached connection (max-age 5 s) asked 100 times
     a second for FAIL seconds while the product answers 500: the product
     calls and the cache's Error lines per second;
  6. a product that refuses: a connection whose record expired asked for
     30 s, as fast as one client asks, while the product answers its
     refreshes 403, 401 or 410: the tokens issued;
  7. a change made while the product failed or hung: a connection (max-age
     60 s) asked ten times a second, its record expired, the product
     answering 500 for 20 s, or black-holing calls for 20 s and keeping
     them held, then the connection deleted as the product answers again:
     the seconds until it is refused, with no other traffic;
  8. one source's unknown names: 127.0.0.1 asks 60 unknown names a second
     against a product answering every call after 4 s, while 10 new
     connections are asked at once from 127.0.0.2: how many are served.

    bench/outages/outages.py --binary build/release/cmd/brenvix-token-issuer/brenvix-token-issuer
"""

from __future__ import annotations

import argparse
import concurrent.futures
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "product"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402  (certificates, free ports, a clean environment)
import fake_product  # noqa: E402

TEAM = "bench"
DROPPED = "log output fell behind; lines were dropped"


def start_issuer(binary, work, product_url, cert, stdout, extra=None):
    port, health = harness.free_port(), harness.free_port()
    env = harness.base_env(work)
    env.update({"TOKEN_ISSUER_PORT": str(port), "TOKEN_ISSUER_HEALTH_PORT": str(health),
                "QDX_CERT": cert[0], "QDX_CERT_KEY": cert[1], "BVX_API_HOST": product_url})
    env.update(extra or {})
    proc = subprocess.Popen([os.path.abspath(binary)], env=env, cwd=work, stdin=subprocess.DEVNULL, stdout=stdout,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise SystemExit("the issuer did not listen")


class Client:
    def __init__(self, port, cafile):
        self.port = port
        self.ctx = ssl.create_default_context(cafile=cafile)
        self.conn = None

    def issue(self, name, body, timeout=10):
        for _ in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                                        context=self.ctx)
            try:
                self.conn.request("POST", "/v1/teams/%s/workloads/%s/issue_token" % (TEAM, name),
                                  body=body, headers={"Content-Type": "application/json"})
                r = self.conn.getresponse()
                data = r.read()
                return r.status, data
            except (OSError, http.client.HTTPException):
                self.conn.close()
                self.conn = None
        return None, b""


def body_of(conn):
    return json.dumps({"credential_type": "jwt", "jwt": conn.mint_jwt(lifetime=3600)}).encode()


def paused_log_reader(args, work, product, cert):
    conn = product.add_connection(TEAM, "log", fake_product.JWT_STATIC, cedar_policy="")
    body = body_of(conn)
    read_fd, write_fd = os.pipe()
    proc, port = start_issuer(args.binary, work, product.url, cert, write_fd)
    os.close(write_fd)
    reading = threading.Event()
    reading.set()
    seen = {"lines": 0, "dropped": None}

    def read():
        pending = b""
        with os.fdopen(read_fd, "rb", buffering=0) as out:
            while True:
                reading.wait()
                chunk = out.read(1 << 16)
                if not chunk:
                    return
                pending += chunk
                *whole, pending = pending.split(b"\n")
                for line in whole:
                    seen["lines"] += 1
                    if DROPPED.encode() in line:
                        seen["dropped"] = json.loads(line)

    threading.Thread(target=read, daemon=True).start()
    status, _ = Client(port, cert[0]).issue(conn.name, body)
    assert status == 200, status
    reading.clear()
    wrk = shutil.which("wrk")
    if not wrk:
        raise SystemExit("bench: wrk is needed (apt-get install wrk)")
    body_file = os.path.join(work, "body.json")
    with open(body_file, "wb") as f:
        f.write(body)
    fill_lua = os.path.join(work, "fill.lua")
    with open(fill_lua, "w") as f:
        f.write('wrk.method = "POST"\n'
                'wrk.headers["Content-Type"] = "application/json"\n'
                'wrk.headers["X-Request-Id"] = string.rep("x", 200)\n'
                'local f = assert(io.open(os.getenv("BODY_FILE"), "rb"))\n'
                'wrk.body = f:read("*a")\nf:close()\n')
    url = "https://127.0.0.1:%d/v1/teams/%s/workloads/%s/issue_token" % (port, TEAM, conn.name)

    def run_wrk(seconds, script):
        out = subprocess.run([wrk, "-t2", "-c16", "-d%ds" % seconds, "--timeout", "5s", "-s",
                              script, url], env=dict(os.environ, BODY_FILE=body_file),
                             capture_output=True, text=True).stdout
        total = int(re.search(r"(\d+) requests in", out).group(1))
        errors = re.search(r"Socket errors:.*", out)
        non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        failures = (errors.group(0) if errors else "no socket errors") + ", non-2xx: " + (
            non2xx.group(1) if non2xx else "0")
        return total, failures

    filled, fill_failures = run_wrk(args.fill, fill_lua)
    total, failures = run_wrk(args.pause, os.path.join(ROOT, "bench", "tokens", "issue.lua"))
    rate = total / args.pause
    reading.set()
    deadline = time.monotonic() + 60
    while seen["dropped"] is None and time.monotonic() < deadline:
        time.sleep(0.1)
    proc.kill()
    proc.wait()
    print("paused log reader: filling %ds: %d tokens (%s); then %ds (wrk -t2 -c16): %d tokens, "
          "%.0f tokens/s; %s" % (args.fill, filled, fill_failures, args.pause, total, rate,
                                 failures))
    if seen["dropped"]:
        print("  on resuming: %s, dropped=%s over=%s by_level=%s" %
              (DROPPED, seen["dropped"]["dropped"], seen["dropped"]["over"],
               seen["dropped"].get("by_level")))
    else:
        print("  on resuming: no dropped-line report within 60 s")


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def hung_product(args, work, product, cert):
    warm = product.add_connection(TEAM, "warm", fake_product.JWT_STATIC, cedar_policy="",
                                  max_age=1)
    fresh = product.add_connection(TEAM, "fresh", fake_product.JWT_STATIC, cedar_policy="")
    with open(os.path.join(work, "hung.log"), "wb") as log:
        proc, port = start_issuer(args.binary, work, product.url, cert, log)
    client = Client(port, cert[0])
    warm_body, fresh_body = body_of(warm), body_of(fresh)
    assert client.issue(warm.name, warm_body)[0] == 200
    threads_before = threads_of(proc.pid)
    product.hang_seconds = 3600
    product.set_default(mode="hang")
    statuses = {}
    end = time.monotonic() + args.hang
    while time.monotonic() < end:
        status, _ = client.issue(warm.name, warm_body)
        statuses[status] = statuses.get(status, 0) + 1
        time.sleep(0.25)
    regs = product.registrations(warm.name)
    held = sum(1 for r in regs if "status" not in r)
    threads_after = threads_of(proc.pid)
    product.set_default(mode="normal")
    back = time.monotonic()
    tries = {}
    fresh_client = Client(port, cert[0])
    while True:
        status, data = fresh_client.issue(fresh.name, fresh_body)
        code = (json.loads(data).get("code") if data.startswith(b"{") else None)
        tries[(status, code)] = tries.get((status, code), 0) + 1
        if status == 200 or time.monotonic() - back > 120:
            break
        time.sleep(0.05)
    served_after = time.monotonic() - back
    proc.kill()
    proc.wait()
    print("hung product, %ds, cached connection asked 4/s: answers %s; product calls held %d; "
          "threads %d -> %d" % (args.hang, statuses, held, threads_before, threads_after))
    print("  a connection never asked before, after the product's return: %s after %.2f s "
          "(answers by status and code: %s)" % (status, served_after, tries))


def ask_all(port, cafile, names, body, timeout):
    """One request per name at once, from clients that give up after
    `timeout` seconds; returns when every client is gone."""
    def ask(name):
        return Client(port, cafile).issue(name, body, timeout=timeout)[0]
    with concurrent.futures.ThreadPoolExecutor(len(names)) as pool:
        return list(pool.map(ask, names))


def served_after(port, cafile, conn, start, give_up=120):
    """Asks for `conn` from a client that gives up after 3 s and asks again
    until it is served; the seconds from `start`, and the answers by
    status and code."""
    body = body_of(conn)
    tries = {}
    while time.monotonic() - start < give_up:
        status, data = Client(port, cafile).issue(conn.name, body, timeout=3)
        code = json.loads(data).get("code") if data.startswith(b"{") else None
        tries[(status, code)] = tries.get((status, code), 0) + 1
        if status == 200:
            return time.monotonic() - start, tries
        time.sleep(0.05)
    return None, tries


def product_back(args, work, cert, unknown):
    product = fake_product.FakeProduct().start()
    try:
        product.hang_seconds = 3600
        late = product.add_connection(TEAM, "late", fake_product.JWT_STATIC, cedar_policy="")
        with open(os.path.join(work, "back.log"), "wb") as log:
            proc, port = start_issuer(args.binary, work, product.url, cert, log)
        product.set_default(mode="hang")
        if unknown:
            ask_all(port, cert[0], ["unknown-%d" % i for i in range(unknown)], body_of(late), 2)
        # Asked during the outage by a client that gives up and asks again.
        end = time.monotonic() + args.hang
        while time.monotonic() < end:
            Client(port, cert[0]).issue(late.name, body_of(late), timeout=3)
        taken = len(product.registrations())
        held_late = product.most_held(late.name)
        product.set_default(mode="normal")
        took, tries = served_after(port, cert[0], late, time.monotonic())
        never = sum(1 for r in product.registrations()[:taken] if "status" not in r)
        proc.kill()
        proc.wait()
        print("product back after a %ds outage%s, calls it took held: a connection asked "
              "during it served %s s after the return (answers %s); at most %d of its calls "
              "held at once, %d of %d calls taken in the outage never answered"
              % (args.hang, " with %d unknown names asked" % unknown if unknown else "",
                 "never" if took is None else "%.2f" % took, tries, held_late, never, taken))
    finally:
        product.stop()


def slow_for_unknown(args, work, cert):
    product = fake_product.FakeProduct().start()
    try:
        product.unknown_delay = 3600
        real = product.add_connection(TEAM, "real", fake_product.JWT_STATIC, cedar_policy="")
        with open(os.path.join(work, "unknown.log"), "wb") as log:
            proc, port = start_issuer(args.binary, work, product.url, cert, log)
        ask_all(port, cert[0], ["unknown-%d" % i for i in range(120)], body_of(real), 3)
        gone = time.monotonic()
        took, tries = served_after(port, cert[0], real, gone)
        proc.kill()
        proc.wait()
        print("120 unknown names against a product slow for them, clients gone after 3 s: "
              "%d calls held at once; a real connection served %s s after the clients were "
              "gone (answers %s)" % (product.most_held(),
                                     "never" if took is None else "%.2f" % took, tries))
    finally:
        product.stop()


def failing_product(args, work, cert):
    product = fake_product.FakeProduct().start()
    try:
        conn = product.add_connection(TEAM, "failing", fake_product.JWT_STATIC,
                                      cedar_policy="", max_age=5)
        log_path = os.path.join(work, "failing.log")
        with open(log_path, "wb") as log:
            proc, port = start_issuer(args.binary, work, product.url, cert, log)
        client = Client(port, cert[0])
        body = body_of(conn)
        assert client.issue(conn.name, body)[0] == 200
        product.update(TEAM, conn.name, mode="status", status=500)
        time.sleep(6)  # the record's lifetime ends
        before = len(product.registrations(conn.name))
        statuses = {}
        start = time.monotonic()
        n = 0
        while time.monotonic() - start < args.fail:
            status, _ = client.issue(conn.name, body)
            statuses[status] = statuses.get(status, 0) + 1
            n += 1
            # 100 requests a second
            pause = start + n / 100.0 - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        took = time.monotonic() - start
        calls = len(product.registrations(conn.name)) - before
        proc.kill()
        proc.wait()
        errors = warns = 0
        with open(log_path, "rb") as f:
            for line in f:
                if b'"cannot get update for cacheEntry cache"' in line:
                    errors += 1
                elif b'"Cache.update: update failed; returning cached value"' in line:
                    warns += 1
        print("product answering 500, a cached connection asked %.0f times a second for %.0f s: "
              "answers %s; %.2f product calls a second; %.2f Error and %.2f Warn lines a second"
              % (n / took, took, statuses, calls / took, errors / took, warns / took))
    finally:
        product.stop()


class Asker:
    """Asks for a token of `conn` every `pause` seconds from one client and
    notes when each answer came."""

    def __init__(self, port, cafile, conn, pause=0.1):
        self.client = Client(port, cafile)
        self.conn, self.body, self.pause = conn, body_of(conn), pause
        self.answers = []  # (time, status)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            status, _ = self.client.issue(self.conn.name, self.body, timeout=30)
            self.answers.append((time.monotonic(), status))
            self.stop.wait(self.pause)

    def first(self, since, status):
        return next((t for t, s in list(self.answers) if t >= since and s == status), None)

    def count(self, since, status):
        return sum(1 for t, s in list(self.answers) if t >= since and s == status)

    def end(self):
        self.stop.set()
        self.thread.join()


def wait_for(cond, timeout=300):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise SystemExit("bench: gave up waiting")
        time.sleep(0.02)


def refusing_product(args, work, cert):
    product = fake_product.FakeProduct().start()
    try:
        with open(os.path.join(work, "refusing.log"), "wb") as log:
            proc, port = start_issuer(args.binary, work, product.url, cert, log)
        for status in (403, 401, 410):
            conn = product.add_connection(TEAM, "refused-%d" % status, fake_product.JWT_STATIC,
                                          cedar_policy="", max_age=1)
            assert Client(port, cert[0]).issue(conn.name, body_of(conn))[0] == 200
            product.update(TEAM, conn.name, mode="status", status=status)
            time.sleep(4)  # expired 3 s before the refusals begin to count
            start = time.monotonic()
            asker = Asker(port, cert[0], conn, pause=0)
            time.sleep(30)
            asker.end()
            answers = sum(1 for t, _ in asker.answers if t >= start)
            calls = sum(1 for r in product.registrations(conn.name) if r.get("status") == status)
            print("product answering %d to an expired record's refresh: %d tokens of %d answers "
                  "in 30 s, %d product calls" % (status, asker.count(start, 200), answers, calls))
        proc.kill()
        proc.wait()
    finally:
        product.stop()


def change_after(args, work, cert, mode):
    product = fake_product.FakeProduct().start()
    try:
        product.hang_seconds = 3600
        conn = product.add_connection(TEAM, "changed", fake_product.JWT_STATIC,
                                      cedar_policy="", max_age=60)
        with open(os.path.join(work, "change-%s.log" % mode), "wb") as log:
            proc, port = start_issuer(args.binary, work, product.url, cert, log)
        asker = Asker(port, cert[0], conn)
        wait_for(lambda: asker.first(0, 200))
        if mode == "500":
            product.update(TEAM, conn.name, mode="status", status=500)
        else:
            product.set_default(mode="hang")
        # The outage counts from the refresh that the record's expiry starts.
        wait_for(lambda: len(product.registrations(conn.name)) >= 2, 120)
        time.sleep(args.outage)
        product.update(TEAM, conn.name, mode="normal", gone=True)
        product.set_default(mode="normal")
        back = time.monotonic()
        wait_for(lambda: asker.first(back, 404), 300)
        took = asker.first(back, 404) - back
        tokens = asker.count(back, 200)
        asker.end()
        calls = len(product.registrations(conn.name))
        proc.kill()
        proc.wait()
        print("a connection (max-age 60 s) deleted after %d s of %s: refused %.2f s after the "
              "product answered again (%d tokens meanwhile); %d product calls in all, %d held "
              "at once at most" % (args.outage, "500s" if mode == "500" else
                                   "a black hole whose calls stay held",
                                   took, tokens, calls, product.most_held(conn.name)))
    finally:
        product.stop()


def two_sources(args, work, cert):
    product = fake_product.FakeProduct().start()
    try:
        product.set_default(delay=4)
        real = [product.add_connection(TEAM, "real-%d" % i, fake_product.JWT_STATIC,
                                       cedar_policy="") for i in range(10)]
        with open(os.path.join(work, "sources.log"), "wb") as log:
            proc, port = start_issuer(args.binary, work, product.url, cert, log)
        ctx = ssl.create_default_context(cafile=cert[0])

        def ask(name, body, source, timeout):
            c = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=ctx,
                                            source_address=(source, 0))
            try:
                c.request("POST", "/v1/teams/%s/workloads/%s/issue_token" % (TEAM, name),
                          body=body, headers={"Content-Type": "application/json"})
                r = c.getresponse()
                r.read()
                return r.status
            except (OSError, http.client.HTTPException):
                return None
            finally:
                c.close()

        stop = threading.Event()
        flood_body = body_of(real[0])

        def flood():
            n = 0
            while not stop.is_set():
                threading.Thread(target=ask, args=("unknown-%d" % n, flood_body, "127.0.0.1", 10),
                                 daemon=True).start()
                n += 1
                stop.wait(1 / 60)

        t = threading.Thread(target=flood, daemon=True)
        t.start()
        wait_for(lambda: product.inflight() >= 50, 60)
        with concurrent.futures.ThreadPoolExecutor(10) as pool:
            got = list(pool.map(lambda c: ask(c.name, body_of(c), "127.0.0.2", 30), real))
        stop.set()
        t.join()
        proc.kill()
        proc.wait()
        print("127.0.0.1 asking 60 unknown names a second against a product answering after "
              "4 s: %d of 10 new connections asked from 127.0.0.2 served (answers %s)"
              % (got.count(200), got))
    finally:
        product.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--fill", type=int, default=20)
    ap.add_argument("--pause", type=int, default=30)
    ap.add_argument("--hang", type=int, default=30)
    ap.add_argument("--fail", type=int, default=20)
    ap.add_argument("--outage", type=int, default=20)
    ap.add_argument("--only", choices=["log", "hang", "back", "unknown", "fail", "refuse",
                                       "change", "sources"])
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="brx-outages-")
    cert = harness.make_cert(work)
    product = fake_product.FakeProduct().start()
    try:
        if args.only in (None, "log"):
            paused_log_reader(args, work, product, cert)
        if args.only in (None, "hang"):
            hung_product(args, work, product, cert)
        if args.only in (None, "back"):
            product_back(args, work, cert, 0)
            product_back(args, work, cert, 80)
        if args.only in (None, "unknown"):
            slow_for_unknown(args, work, cert)
        if args.only in (None, "fail"):
            failing_product(args, work, cert)
        if args.only in (None, "refuse"):
            refusing_product(args, work, cert)
        if args.only in (None, "change"):
            change_after(args, work, cert, "500")
            change_after(args, work, cert, "hang")
        if args.only in (None, "sources"):
            two_sources(args, work, cert)
    finally:
        product.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
