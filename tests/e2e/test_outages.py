#!/usr/bin/env python3
"""The built issuer while the world around it stalls: a log reader that
stops reading (standard output a pipe nobody empties) or reads slowly
while a client floods the log with long lines, a product that accepts
calls and never answers them (and keeps them unanswered once it answers
new ones), a product slow for names it does not know, and one that fails.
Tokens go on being issued, the refusals logged beside a flood are all
written, a hung product holds few calls per connection, connections are
served once the product answers again while the calls it took stay
unanswered, and a failing product is asked once per back-off, not once per
request."""

import concurrent.futures
import fcntl
import http.client
import json
import os
import shutil
import subprocess
import sys
import threading
import time

import harness
from fake_product import API_KEY, JWT_STATIC

TEAM = "acme"
F_SETPIPE_SZ = 1031
DROPPED = "log output fell behind; lines were dropped"


def as_json(raw: bytes) -> dict:
    try:
        return json.loads(raw)
    except ValueError:  # shown, not a reason for the reader to stop
        return {"unparsed": raw.decode(errors="replace")}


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
        self.parsed: list[dict] = []  # self.lines as JSON
        self._cv = threading.Condition()
        self._reading = threading.Event()
        self._rate = None  # bytes a second; None: as fast as it comes
        threading.Thread(target=self._read, daemon=True).start()
        return self

    def _read(self):
        pending = b""
        while True:
            self._reading.wait()
            rate = self._rate
            chunk = self.out.read(65536 if rate is None else max(1, rate // 50))
            if not chunk:
                return
            pending += chunk
            *whole, pending = pending.split(b"\n")
            parsed = [as_json(raw) for raw in whole]  # once, outside the lock
            with self._cv:
                self.lines.extend(whole)
                self.parsed.extend(parsed)
                self._cv.notify_all()
            if rate is not None:  # a slow log pipeline, not a wait
                time.sleep(len(chunk) / rate)

    def pause(self):
        self._reading.clear()

    def resume(self, rate=None):
        """Reads on, at `rate` bytes a second when given."""
        self._rate = rate
        self._reading.set()

    def wait_line(self, predicate, timeout=60):
        """The first line read (as JSON) for which predicate holds."""
        # Each wake-up looks at the lines read since the last: megabytes of
        # log looked through again at every chunk would hold the reader up.
        seen = 0

        def find():
            nonlocal seen
            for j in self.parsed[seen:]:
                seen += 1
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

        # Far more log than the 16 MiB the output holds, all asked for and
        # answered while nothing reads standard output: each thread's
        # tokens, and beside every tenth a request for a path of 60 KiB
        # that no route serves, whose access line carries the path.
        issuer.pause()
        long_path = "/" + "x" * 60_000
        threads, per_thread = 4, 1500
        statuses = {}

        def run(t):
            got = []
            c = connect()  # kept alive, as a busy client keeps it
            try:
                for i in range(per_thread):
                    got.append(issue("t%d-%06d" % (t, i), c))
                    if i % 10 == 0:
                        c.request("GET", long_path)
                        r = c.getresponse()
                        r.read()
                        if r.status != 404:
                            got.append("long path: %d" % r.status)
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

        # Once the reader goes on, Warn lines say how many lines were
        # dropped, by level: one when the writer takes up the backlog, and
        # another for lines dropped while the backlog is still being
        # written, if the reader falls behind again then. Every line
        # written is whole, each thread's access lines in the order they
        # were answered; writing goes on after it.
        issuer.resume()
        issuer.wait_line(lambda j: j.get("M") == DROPPED)
        self.assertEqual(issue("after"), 200)
        issuer.wait_line(lambda j: j.get("request-id") == "after")
        total_long = threads * ((per_thread + 9) // 10)

        def tally():
            written = {"INFO": 0, "ERROR": 0}
            reports = []
            for j in issuer.parsed:
                rid = j.get("request-id", "")
                if j.get("M") == "request/response" and rid.startswith("t"):
                    written["INFO"] += 1
                elif j.get("M") == "request/response failed" and j.get("path", "").startswith("/xx"):
                    written["ERROR"] += 1
                elif j.get("M") == DROPPED:
                    reports.append(j)
            return written, reports

        def all_reported():
            written, reports = tally()
            dropped = {level: sum(r.get("by_level", {}).get(level, 0) for r in reports)
                       for level in written}
            return (written["INFO"] + dropped["INFO"] >= threads * per_thread and
                    written["ERROR"] + dropped["ERROR"] >= total_long)

        # A report comes once the batch before it is out: wait for the
        # counts to add up rather than for a number of lines.
        with issuer._cv:
            issuer._cv.wait_for(all_reported, 60)
            lines = list(issuer.parsed)
            written, reports = tally()
        last = {}
        for j in lines:
            rid = j.get("request-id", "")
            if j.get("M") == "request/response" and rid.startswith("t"):
                t, seq = rid.split("-")[:2]
                self.assertGreater(int(seq), last.get(t, -1), rid[:20])
                last[t] = int(seq)
        self.assertLess(written["INFO"], threads * per_thread)
        for warn in reports:
            self.assertEqual(warn["L"], "WARN")
            self.assertIsInstance(warn["dropped"], int)
            self.assertGreater(warn["dropped"], 0)
            self.assertIsInstance(warn["over"], str)
            self.assertEqual(sum(warn["by_level"].values()), warn["dropped"], warn)
        dropped = {level: sum(r["by_level"].get(level, 0) for r in reports) for level in written}
        self.assertGreaterEqual(written["INFO"] + dropped["INFO"], threads * per_thread,
                                (written, reports))
        self.assertGreaterEqual(written["ERROR"] + dropped["ERROR"], total_long,
                                (written, reports))


class SlowLogReaderTest(harness.IssuerTestCase):
    def test_refusals_are_written_beside_a_flood_of_long_lines(self):
        p = self.product
        denied = p.add_connection(TEAM, "denied", JWT_STATIC,
                                  cedar_policy="forbid(principal, action, resource);")
        keyed = p.add_connection(TEAM, "keyed", API_KEY)
        wrong = keyed.add_api_key()
        wrong.secret = bytes(32)  # the product's record hashes another secret
        issuer = PipedIssuer.configured(self.tmp, self.product.url, self.cert).start()
        issuer.resume()
        issuer.wait_ready()

        def connect():
            return http.client.HTTPSConnection("127.0.0.1", issuer.port, timeout=60,
                                               context=issuer.tls_context())

        # The flood: paths of 60 KB (long lines) and 100 KB (past the
        # line's bound) with request ids past any real id's length, as fast
        # as the issuer answers them, 8 connections at once.
        stop = threading.Event()
        progress = threading.Condition()
        flooded = [0]

        def flood():
            c = connect()
            try:
                n = 0
                while not stop.is_set():
                    path = "/" + "p" * (60_000 if n % 2 else 100_000)
                    c.request("GET", path, headers={"X-Request-Id": "i" * 20_000})
                    r = c.getresponse()
                    r.read()
                    n += 1
                    with progress:
                        flooded[0] += r.status == 404
                        progress.notify_all()
            finally:
                c.close()

        # Beside it, refusals as a workload's client sends them: a policy
        # that denies and an API key with a wrong secret, one per 25
        # answers of the flood, so that the flood's 60 MB of lines come
        # with them however fast the machine is.
        refusals = {}
        bodies = [(denied.name, {"credential_type": "jwt", "jwt": denied.mint_jwt()}),
                  (keyed.name, {"credential_type": "api_key", "api_key": wrong.text})]

        def refuse(n):
            c = connect()
            try:
                for i in range(n):
                    with progress:
                        self.assertTrue(progress.wait_for(lambda: flooded[0] >= 25 * (i + 1),
                                                          timeout=120), "the flood stalled")
                    name, body = bodies[i % 2]
                    rid = "refusal-%03d" % i
                    c.request("POST", "/v1/teams/%s/workloads/%s/issue_token" % (TEAM, name),
                              body=json.dumps(body).encode(),
                              headers={"Content-Type": "application/json", "X-Request-Id": rid})
                    r = c.getresponse()
                    r.read()
                    refusals[rid] = r.status
            finally:
                c.close()

        issuer.resume(rate=500_000)  # a log pipeline of 500 kB/s
        flooders = [threading.Thread(target=flood) for _ in range(8)]
        for f in flooders:
            f.start()
        try:
            refuse(40)
        finally:
            stop.set()
            for f in flooders:
                f.join()
        self.assertEqual(set(refusals.values()), {400}, refusals)

        # Once the reader keeps up again, every refusal's line is there and
        # the flood's lost lines are counted, by level (in a line each time
        # the writer gets through after drops).
        issuer.resume()
        issuer.wait_line(lambda j: j.get("M") == "request/response failed"
                         and j.get("request-id") == "refusal-039")
        issuer.wait_line(lambda j: j.get("M") == DROPPED)
        with issuer._cv:
            raw = list(issuer.lines)
        logged = set()
        cut = 0
        dropped = {}
        for line in raw:
            self.assertLessEqual(len(line) + 1, 64 << 10)
            j = json.loads(line)
            cut += "truncated" in j
            if j.get("M") == "request/response failed":
                logged.add(j.get("request-id"))
            elif j.get("M") == DROPPED:
                self.assertEqual(sum(j["by_level"].values()), j["dropped"], j)
                for level, n in j["by_level"].items():
                    dropped[level] = dropped.get(level, 0) + n
        print("flood: %d answers; %d of %d refusals written; dropped %s"
              % (flooded[0], len([r for r in refusals if r in logged]), len(refusals),
                 dropped), file=sys.stderr)
        self.assertEqual(sorted(r for r in refusals if r not in logged), [])
        self.assertGreater(cut, 0, "no line of the flood was written")
        self.assertGreater(sum(dropped.values()), 0, "the flood never filled the output")


def wait_until(cond, what, timeout=60):
    """Waits for what another process does: done as soon as `cond` holds."""
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError("never came: " + what)
        time.sleep(0.02)


def jwt_body(conn):
    return {"credential_type": "jwt", "jwt": conn.mint_jwt()}


def ask_all(issuer, names, body, timeout):
    """One request per name, all at once, from clients that give up after
    `timeout` seconds; returns once every client is gone."""
    def ask(name):
        try:
            return issuer.issue(TEAM, name, body, timeout)[0]
        except OSError:
            return "gave up"
    with concurrent.futures.ThreadPoolExecutor(len(names)) as pool:
        return list(pool.map(ask, names))


class HungProductTest(harness.IssuerTestCase):
    def test_a_hung_product_holds_few_calls_and_is_used_once_it_answers_again(self):
        p = self.product
        p.hang_seconds = 600  # what it takes during the outage stays unanswered
        issuer = self.start_issuer({
            # Few workers, so that a call per request would exhaust them.
            "TOKEN_ISSUER_CACHE_MAX_WORKERS": "4",
        })
        expiring = p.add_connection(TEAM, "expiring", JWT_STATIC, cedar_policy="", max_age=1)
        cached = p.add_connection(TEAM, "cached", JWT_STATIC, cedar_policy="", max_age=300)
        late = p.add_connection(TEAM, "late", JWT_STATIC, cedar_policy="")

        def issue(conn, timeout=30):
            return issuer.issue(TEAM, conn.name, jwt_body(conn), timeout)[0]

        self.assertEqual(issue(expiring), 200)
        self.assertEqual(issue(cached), 200)
        p.set_default(mode="hang")
        time.sleep(1.2)  # the expiring record's one-second lifetime ends

        # Asked again and again while its refresh hangs: each request is
        # answered with the record held, and the product sees the refresh
        # and a probe a second at most, not a call per request.
        self.assertEqual(issue(expiring), 200)
        wait_until(lambda: len(p.registrations(expiring.name)) >= 2, "the refresh")
        asked = time.monotonic()
        for _ in range(12):
            self.assertEqual(issue(expiring), 200)
            self.assertEqual(issue(cached), 200)
        regs = p.registrations(expiring.name)
        self.assertLessEqual(len(regs), 3 + int(time.monotonic() - asked),
                             [r.get("status") for r in regs])
        self.assertNotIn("status", regs[1])  # the hung one
        self.assertLessEqual(p.most_held(expiring.name), 3)
        self.assertEqual(len(p.registrations(cached.name)), 1)

        # A connection asked for the first time during the outage: its
        # caller waits, and the product is probed now and then. The issuer
        # keeps two of its calls open at most; the product may see a third
        # for a moment, one the issuer gave up as the next began.
        answer = {}
        caller = threading.Thread(target=lambda: answer.update(status=issue(late, 60)))
        caller.start()
        wait_until(lambda: len(p.registrations(late.name)) >= 5, "probes of a hung product")
        self.assertLessEqual(p.most_held(late.name), 3)

        # The product answers again; the calls it took still hang (their
        # connections never get an answer), yet the waiting caller is
        # served by the next call, and the expired record is refreshed
        # beside its hung refresh.
        p.set_default(mode="normal")
        caller.join()
        self.assertEqual(answer["status"], 200)
        statuses = [r.get("status") for r in p.registrations(late.name)]
        self.assertEqual(statuses[-1], 200)
        self.assertEqual(statuses[:-1], [None] * (len(statuses) - 1))
        wait_until(lambda: issue(expiring) == 200 and any(
            r.get("status") in (200, 304) for r in p.registrations(expiring.name)[2:]),
            "a fresh refresh of the expired record")
        self.assertNotIn("status", p.registrations(expiring.name)[1])
        self.assertLessEqual(p.most_held(expiring.name), 3)
        self.assertTrue(issuer.alive())


class OutageOfEveryWorkerTest(harness.IssuerTestCase):
    def test_first_loads_are_served_after_an_outage_that_held_every_worker(self):
        p = self.product
        p.hang_seconds = 600
        issuer = self.start_issuer()  # 50 loaders
        real = p.add_connection(TEAM, "real", JWT_STATIC, cedar_policy="")
        during = p.add_connection(TEAM, "during", JWT_STATIC, cedar_policy="")
        p.set_default(mode="hang")
        # 80 names the product does not know, asked during the outage by
        # clients that give up after two seconds, and a real connection.
        ask_all(issuer, ["unknown-%d" % i for i in range(80)], jwt_body(real), 2)
        self.assertGreaterEqual(p.most_held(), 50)
        self.assertIn(ask_all(issuer, [during.name], jwt_body(during), 2), (["gave up"], [404]))
        taken = len(p.registrations())

        # Back: both are served, though the product never answers a call it
        # took during the outage.
        p.set_default(mode="normal")
        for conn in (real, during):
            status, _, answer = issuer.issue(TEAM, conn.name, jwt_body(conn))
            self.assertEqual(status, 200, answer)
        self.assertFalse([r for r in p.registrations()[:taken] if "status" in r])


class SlowForUnknownNamesTest(harness.IssuerTestCase):
    def test_a_burst_of_unknown_names_leaves_first_loads_served(self):
        p = self.product
        p.unknown_delay = 600  # never answered within the test
        issuer = self.start_issuer()  # 50 loaders
        real = p.add_connection(TEAM, "real", JWT_STATIC, cedar_policy="")
        # Anyone may ask for any name: 120 unknown ones, from clients that
        # give up after three seconds, hold every loader.
        ask_all(issuer, ["unknown-%d" % i for i in range(120)], jwt_body(real), 3)
        self.assertGreaterEqual(p.most_held(), 50)
        # Once they are gone a real connection is served, before the
        # product has answered one of the unknown names.
        status, _, answer = issuer.issue(TEAM, real.name, jwt_body(real))
        self.assertEqual(status, 200, answer)
        unknown = [r for r in p.registrations() if r["connection"].startswith("unknown")]
        self.assertFalse([r for r in unknown if "status" in r])


class FailingProductTest(harness.IssuerTestCase):
    def test_a_failing_product_is_called_once_a_back_off_not_once_a_request(self):
        p = self.product
        issuer = self.start_issuer()
        # Refreshed every 4 s: failed refreshes wait 1 s, 2 s, ... at most 1 s.
        conn = p.add_connection(TEAM, "failing", JWT_STATIC, cedar_policy="", max_age=4)
        body = json.dumps(jwt_body(conn)).encode()
        path = "/v1/teams/%s/workloads/%s/issue_token" % (TEAM, conn.name)
        client = http.client.HTTPSConnection("127.0.0.1", issuer.port, timeout=30,
                                             context=issuer.tls_context())
        self.addCleanup(client.close)

        def issue():
            client.request("POST", path, body=body, headers={"Content-Type": "application/json"})
            r = client.getresponse()
            r.read()
            return r.status

        def answered(status):
            return [r for r in p.registrations(conn.name) if r.get("status") == status]

        self.assertEqual(issue(), 200)
        p.update(TEAM, conn.name, mode="status", status=500)
        # Requests back to back from the first failed refresh until the
        # product has failed three: each is answered with the record held.
        wait_until(lambda: issue() == 200 and answered(500), "the first failed refresh")
        statuses = []
        while len(answered(500)) < 3:
            statuses.append(issue())
        self.assertEqual(set(statuses), {200})
        # However fast the requests come, a failed call is followed by the
        # next only after its back-off (a second here).
        failed = [r["time"] for r in answered(500)]
        gaps = [b - a for a, b in zip(failed, failed[1:])]
        self.assertTrue(all(g >= 0.9 for g in gaps), "%d requests; gaps between failed calls %r"
                        % (len(statuses), gaps))

        # One Error line per failed call, with the failures in a row and the
        # wait before the next.
        key = "%d/%s/%s" % (len(TEAM), TEAM, conn.name)
        wait_until(lambda: all("status" in r for r in p.registrations(conn.name)),
                   "every call answered")

        def errors():
            return [l for l in issuer.log_lines()
                    if l.get("M") == "cannot get update for cacheEntry cache"
                    and l.get("key") == key]
        wait_until(lambda: len(errors()) == len(answered(500)), "an Error line per failure")
        self.assertEqual([l["failures"] for l in errors()], list(range(1, len(answered(500)) + 1)))
        self.assertTrue(all(l.get("retryIn") for l in errors()), errors())
        warns = [l for l in issuer.log_lines()
                 if l.get("M") == "Cache.update: update failed; returning cached value"]
        self.assertLessEqual(len(warns), len(answered(500)), "a Warn line per request")

        # The product answers again: a refresh after the back-off renews it.
        p.update(TEAM, conn.name, mode="normal")
        wait_until(lambda: issue() == 200 and (answered(304) or answered(200)[1:]),
                   "a refresh that succeeds")


if __name__ == "__main__":
    harness.main()
