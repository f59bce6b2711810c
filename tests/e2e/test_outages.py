#!/usr/bin/env python3
"""The built issuer while the world around it stalls: a log reader that
stops reading (standard output a pipe nobody empties) and a product that
accepts calls and never answers them. Tokens go on being issued, a hung
product costs one call per connection, and a connection asked for the
first time after the product is back is served at once."""

import fcntl
import http.client
import json
import os
import shutil
import subprocess
import threading
import time

import harness
from fake_product import JWT_STATIC

TEAM = "acme"
F_SETPIPE_SZ = 1031
DROPPED = "log output fell behind; lines were dropped"


class PipedIssuer(harness.Issuer):
    """The issuer with standard output a pipe this test reads, or leaves
    unread; standard error goes to the log file."""

    def start(self) -> "PipedIssuer":
        read_fd, write_fd = os.pipe()
        fcntl.fcntl(write_fd, F_SETPIPE_SZ, 4096)
        self._log = open(self.log_path, "wb")
        argv = [harness.BINARY]
        setpriv = shutil.which("setpriv")
        if setpriv:  # the child dies with this process, however it ends
            argv = [setpriv, "--pdeathsig", "KILL", harness.BINARY]
        self.proc = subprocess.Popen(argv, env=self.env, cwd=self.workdir,
                                     stdin=subprocess.DEVNULL, stdout=write_fd,
                                     stderr=self._log)
        os.close(write_fd)
        with harness._children_lock:
            harness._children.append(self)
        self.out = os.fdopen(read_fd, "rb", buffering=0)
        self.lines: list[bytes] = []
        self._cv = threading.Condition()
        self._reading = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        return self

    def _read(self):
        pending = b""
        while True:
            self._reading.wait()
            chunk = self.out.read(65536)
            if not chunk:
                return
            pending += chunk
            *whole, pending = pending.split(b"\n")
            with self._cv:
                self.lines.extend(whole)
                self._cv.notify_all()

    def pause(self):
        self._reading.clear()

    def resume(self):
        self._reading.set()

    def wait_line(self, predicate, timeout=60):
        """The first line read (as JSON) for which predicate holds."""
        def find():
            for raw in self.lines:
                j = json.loads(raw)
                if predicate(j):
                    return j
            return None
        with self._cv:
            found = self._cv.wait_for(find, timeout)
        if found is None:
            raise AssertionError("no such log line; last lines: %r" % self.lines[-5:])
        return found


class PausedLogReaderTest(harness.IssuerTestCase):
    def test_tokens_are_issued_while_the_log_reader_is_paused(self):
        conn = self.product.add_connection(TEAM, "piped", JWT_STATIC, cedar_policy="")
        body = json.dumps({"credential_type": "jwt", "jwt": conn.mint_jwt()}).encode()
        issuer = PipedIssuer.configured(self.tmp, self.product.url, self.cert).start()
        issuer.resume()
        issuer.wait_ready()
        path = "/v1/teams/%s/workloads/%s/issue_token" % (TEAM, conn.name)

        def connect():
            return http.client.HTTPSConnection("127.0.0.1", issuer.port, timeout=30,
                                               context=issuer.tls_context())

        def issue(request_id, conn=None):
            c = conn or connect()
            try:
                c.request("POST", path, body=body, headers={
                    "Content-Type": "application/json", "X-Request-Id": request_id})
                r = c.getresponse()
                r.read()
                return r.status
            finally:
                if conn is None:
                    c.close()

        self.assertEqual(issue("warm"), 200)
        issuer.wait_line(lambda j: j.get("request-id") == "warm")

        # Far more access lines than the 16 MiB the output holds (each line
        # carries its request id, padded here to 4 KiB), all asked for and
        # answered while nothing reads standard output.
        issuer.pause()
        pad = "x" * 4096
        threads, per_thread = 4, 1500
        statuses = {}

        def run(t):
            got = []
            c = connect()  # kept alive, as a busy client keeps it
            try:
                for i in range(per_thread):
                    got.append(issue("t%d-%06d-%s" % (t, i, pad), c))
            except OSError as e:  # a request held up by the output times out
                got.append("request %d: %r" % (len(got), e))
            finally:
                c.close()
                statuses[t] = got

        workers = [threading.Thread(target=run, args=(t,)) for t in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        for t in range(threads):
            self.assertEqual(statuses[t], [200] * per_thread, "thread %d" % t)
        self.assertEqual(issuer.ready_status(), 200)

        # Once the reader goes on: one line says how many lines were
        # dropped; every line written is whole, each thread's access lines
        # in the order they were answered; writing goes on after it.
        issuer.resume()
        warn = issuer.wait_line(lambda j: j.get("M") == DROPPED)
        self.assertEqual(warn["L"], "WARN")
        self.assertIsInstance(warn["dropped"], int)
        self.assertGreater(warn["dropped"], 0)
        self.assertIsInstance(warn["over"], str)
        self.assertEqual(issue("after"), 200)
        issuer.wait_line(lambda j: j.get("request-id") == "after")
        with issuer._cv:
            lines = [json.loads(raw) for raw in issuer.lines]
        last = {}
        written = 0
        for j in lines:
            rid = j.get("request-id", "")
            if j.get("M") == "request/response" and rid.startswith("t"):
                t, seq = rid.split("-")[:2]
                self.assertGreater(int(seq), last.get(t, -1), rid[:20])
                last[t] = int(seq)
                written += 1
        self.assertLess(written, threads * per_thread)
        self.assertGreaterEqual(written + warn["dropped"], threads * per_thread)
        self.assertEqual(sum(1 for j in lines if j.get("M") == DROPPED), 1)


class HungProductTest(harness.IssuerTestCase):
    def test_a_hung_product_holds_one_call_per_connection(self):
        p = self.product
        issuer = self.start_issuer({
            # Few workers, so that a call per request would exhaust them.
            "TOKEN_ISSUER_CACHE_MAX_WORKERS": "4",
        })
        expiring = p.add_connection(TEAM, "expiring", JWT_STATIC, cedar_policy="", max_age=1)
        cached = p.add_connection(TEAM, "cached", JWT_STATIC, cedar_policy="", max_age=300)
        late = p.add_connection(TEAM, "late", JWT_STATIC, cedar_policy="")

        def issue(conn):
            return issuer.issue(TEAM, conn.name,
                                {"credential_type": "jwt", "jwt": conn.mint_jwt()})[0]

        def wait_registrations(conn, n):
            deadline = time.monotonic() + 30
            while len(p.registrations(conn.name)) < n and time.monotonic() < deadline:
                time.sleep(0.02)
            return p.registrations(conn.name)

        self.assertEqual(issue(expiring), 200)
        self.assertEqual(issue(cached), 200)
        p.set_default(mode="hang")
        time.sleep(1.2)  # the expiring record's one-second lifetime ends

        # Asked again and again while its refresh hangs: each request is
        # answered with the record held, and the product sees one call.
        self.assertEqual(issue(expiring), 200)
        wait_registrations(expiring, 2)
        for _ in range(12):
            self.assertEqual(issue(expiring), 200)
            self.assertEqual(issue(cached), 200)
        regs = p.registrations(expiring.name)
        self.assertEqual(len(regs), 2, [r.get("status") for r in regs])
        self.assertNotIn("status", regs[1])  # the hung one
        self.assertEqual(len(p.registrations(cached.name)), 1)

        # The product answers again; the hung call still hangs (its
        # connection never gets an answer), yet a connection never asked
        # for before is served now, not once the hung call has ended.
        p.set_default(mode="normal")
        self.assertEqual(issue(late), 200)
        self.assertNotIn("status", p.registrations(expiring.name)[1])
        self.assertEqual(issue(expiring), 200)
        self.assertEqual(len(p.registrations(expiring.name)), 2)
        self.assertTrue(issuer.alive())


if __name__ == "__main__":
    harness.main()
