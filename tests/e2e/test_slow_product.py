#!/usr/bin/env python3
"""The built issuer in front of a slow product: a late answer never reaches
the client or the log, requests for cached connections never wait behind
loads for new names, loads are bounded and answered at once beyond the
bound, a load whose caller has gone ends with the caller's request, and
rounds of slow loads leave the allocator as many arenas as the issuer's
cores call for."""

import concurrent.futures
import os
import time

import harness
from fake_product import API_KEY, JWT_STATIC

TEAM = "acme"
TIMEOUT_BODY = {"code": 1005, "error": "timeout exceeded"}
# The start of every access token: base64url of '{"alg":"EdDSA",'.
TOKEN_PREFIX = "eyJhbGciOiJFZERTQSIs"


def timed_issue(issuer, name, body, timeout=60):
    start = time.monotonic()
    status, headers, answer = issuer.issue(TEAM, name, body, timeout)
    return status, answer, time.monotonic() - start


class SlowProductTest(harness.IssuerTestCase):
    def credentials(self, conn):
        if conn.type == API_KEY:
            key = conn.add_api_key({"env": "prod"})
            return {"credential_type": "api_key", "api_key": key.text}, key.text
        jwt = conn.mint_jwt()
        return {"credential_type": "jwt", "jwt": jwt}, jwt

    def assert_no_secret_logged(self, issuer, secrets):
        for line in issuer.log_text().splitlines():
            self.assertNotIn(TOKEN_PREFIX, line)
            for s in secrets:
                self.assertNotIn(s, line)

    def test_late_answer_is_dropped_whole_and_no_secret_is_logged(self):
        issuer = self.start_issuer({"TOKEN_ISSUER_TIMEOUT": "2s"})
        secrets, tokens = [], []
        # Warm roads: a token each, and refusals that log their bodies.
        for ctype in (JWT_STATIC, API_KEY):
            conn = self.product.add_connection(TEAM, "warm-" + ctype.lower(), ctype,
                                               cedar_policy="")
            body, secret = self.credentials(conn)
            secrets.append(secret)
            status, answer, _ = timed_issue(issuer, conn.name, body)
            self.assertEqual(status, 200, answer)
            tokens.append(answer["token"])
            wrong = dict(body, credential_type="aws_iam" if ctype == API_KEY else "api_key")
            status, answer, _ = timed_issue(issuer, conn.name, wrong)
            self.assertEqual(status, 400, answer)
        # The slow road: registered after the time-out, well before the
        # request's context ends, so the handler does sign a token late.
        for ctype in (JWT_STATIC, API_KEY):
            late = self.product.add_connection(TEAM, "late-" + ctype.lower(), ctype,
                                               cedar_policy="")
            late.delay = 2.4
            body, secret = self.credentials(late)
            secrets.append(secret)
            status, answer, took = timed_issue(issuer, late.name, body)
            self.assertEqual(status, 504, answer)
            self.assertEqual(answer, TIMEOUT_BODY)
            self.assertLess(took, 2.3)
        time.sleep(2.5)  # past the late answers and the contexts' ends
        failed = issuer.wait_lines(lambda l: l.get("M") == "request/response failed"
                                   and l.get("status") == 504, count=2)
        self.assertEqual(len(failed), 2, issuer.log_tail())
        for line in failed:
            self.assertEqual(line.get("resp"), '{"code":1005,"error":"timeout exceeded"}')
        self.assert_no_secret_logged(issuer, secrets + tokens)

    def test_cached_connections_never_wait_behind_loads(self):
        issuer = self.start_issuer({"TOKEN_ISSUER_TIMEOUT": "30s"})
        warm = self.product.add_connection(TEAM, "cached", API_KEY, cedar_policy="")
        body, _ = self.credentials(warm)
        self.assertEqual(timed_issue(issuer, warm.name, body)[0], 200)
        # More new names than the worker pool has threads (four per core, at
        # least eight), each answered by the product only after 4 s.
        names = []
        for i in range(36):
            c = self.product.add_connection(TEAM, "new-%d" % i, JWT_STATIC, cedar_policy="")
            c.delay = 4
            names.append((c.name, self.credentials(c)[0]))
        with concurrent.futures.ThreadPoolExecutor(len(names)) as pool:
            loads = [pool.submit(timed_issue, issuer, n, b) for n, b in names]
            time.sleep(1.5)
            for _ in range(5):
                status, answer, took = timed_issue(issuer, warm.name, body)
                self.assertEqual(status, 200, answer)
                self.assertLess(took, 1.0)
            results = [f.result() for f in loads]
        for status, answer, took in results:
            self.assertEqual(status, 200, answer)
            self.assertLess(took, 25)

    def test_loads_are_bounded_and_end_with_their_callers(self):
        issuer = self.start_issuer({"TOKEN_ISSUER_TIMEOUT": "2s",
                                    "TOKEN_ISSUER_CACHE_MAX_WORKERS": "2"})
        stuck = []
        for i in range(2):
            c = self.product.add_connection(TEAM, "stuck-%d" % i, JWT_STATIC, cedar_policy="")
            c.delay = 30
            stuck.append((c.name, self.credentials(c)[0]))
        extra = self.product.add_connection(TEAM, "extra", JWT_STATIC, cedar_policy="")
        extra_body = self.credentials(extra)[0]
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            held = [pool.submit(timed_issue, issuer, n, b) for n, b in stuck]
            time.sleep(1.0)
            # Both workers are busy: a third name is refused at once with
            # the cache's code, not queued behind them.
            status, answer, took = timed_issue(issuer, extra.name, extra_body)
            self.assertEqual(status, 404, answer)
            self.assertEqual(answer["code"], 2003)
            self.assertLess(took, 0.8)
            # Each ends with its request's time-out, or sooner when the
            # other's probe takes its worker (both hang): not 30 s later.
            for f in held:
                status, answer, took = f.result()
                self.assertIn((status, answer.get("code")), {(504, 1005), (404, 2003)}, answer)
                self.assertLess(took, 10)
        # The stuck loads ended with their requests' contexts (2 s + 1 s),
        # not 30 s later: the workers are free again.
        time.sleep(1.5)
        status, answer, took = timed_issue(issuer, extra.name, extra_body)
        self.assertEqual(status, 200, answer)
        self.assertLess(took, 1.5)


HEAP = 64 << 20  # glibc's heaps beside the main arena: 64 MiB-aligned reservations


def malloc_arenas(pid):
    """glibc's arenas in the process: the main one and one for each heap
    of another, an anonymous mapping that begins 64 MiB-aligned, writable,
    with the rest of its 64 MiB reserved unreadable behind it."""
    spans = []
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            fields = line.split()
            if len(fields) == 5:  # anonymous
                lo, hi = (int(x, 16) for x in fields[0].split("-"))
                spans.append((lo, hi, fields[1]))
    heaps = 0
    for (lo, hi, perms), after in zip(spans, spans[1:] + [(0, 0, "")]):
        if lo % HEAP or not perms.startswith("rw"):
            continue
        # The reserved rest may have merged with an unreadable mapping behind it.
        if hi - lo == HEAP or (after[0] == hi and after[2].startswith("---") and
                               after[1] - lo >= HEAP):
            heaps += 1
    return 1 + heaps


def replaces_malloc(pid):
    """Whether AddressSanitizer's allocator stands in for glibc's."""
    with open("/proc/%d/maps" % pid) as f:
        return "libasan" in f.read()


class RepeatedSlowLoadsTest(harness.IssuerTestCase):
    """Each first load is a product call on a thread of its own, and glibc
    gives a new thread an arena of its own up to a bound that, left to
    itself, counts the host's CPUs; each arena keeps the free space it once
    held. The issuer bounds them by the cores it may use."""

    def start_pinned(self, name, extra=None):
        """An issuer held to one core, with a real connection `name`
        served, and the product slow for names it does not know."""
        self.product.unknown_delay = 1.5
        real = self.product.add_connection(TEAM, name, JWT_STATIC, cedar_policy="")
        issuer = self.configured_issuer(extra)
        issuer.cpus = {min(os.sched_getaffinity(0))}
        issuer.start().wait_ready()
        if replaces_malloc(issuer.proc.pid):
            self.skipTest("the sanitized build's allocator replaces glibc's: no arenas to count")
        body = {"credential_type": "jwt", "jwt": real.mint_jwt()}
        self.assertEqual(issuer.issue(TEAM, real.name, body)[0], 200)
        return issuer, real, body

    def first_loads(self, issuer, body, rounds):
        """`rounds` rounds of 60 first loads at once; the arenas after each."""
        counts = []
        for r in range(rounds):
            names = ["unknown-%d-%d-%d" % (issuer.port, r, i) for i in range(60)]
            with concurrent.futures.ThreadPoolExecutor(len(names)) as pool:
                statuses = list(pool.map(lambda n: issuer.issue(TEAM, n, body)[0], names))
            self.assertEqual(set(statuses), {404}, statuses)
            counts.append(malloc_arenas(issuer.proc.pid))
        return counts

    def test_rounds_of_first_loads_leave_a_few_arenas_a_core(self):
        issuer, real, body = self.start_pinned("bounded")
        counts = self.first_loads(issuer, body, 10)
        # A few a core: four for the one it has, the main arena among them.
        self.assertLessEqual(max(counts), 4, counts)
        self.assertEqual(issuer.issue(TEAM, real.name, body)[0], 200)

    def test_an_operators_own_bound_stays_in_force_and_is_announced(self):
        issuer, _, body = self.start_pinned("operator", {"MALLOC_ARENA_MAX": "64"})
        self.assertGreater(max(self.first_loads(issuer, body, 1)), 4)
        line = issuer.wait_log("library settings taken from the environment")
        self.assertEqual(line["L"], "WARN")
        self.assertIn("MALLOC_ARENA_MAX", line["variables"])

if __name__ == "__main__":
    harness.main()
