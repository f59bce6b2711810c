#!/usr/bin/env python3
"""How the built issuer follows the product: ETag and If-None-Match,
Cache-Control lifetimes, 304 and 404 answers, merged first loads, the
bound on concurrent loads, and a product that hangs or fails."""

import concurrent.futures
import itertools
import threading
import time

import harness
from fake_product import API_KEY, JWT, JWT_STATIC

TEAM = "ops"
_names = itertools.count()


def fresh(prefix):
    return "%s-%d" % (prefix, next(_names))


class RegistrationTest(harness.IssuerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.issuer = cls.start_issuer({
            # A record without Cache-Control lives this long.
            "TOKEN_ISSUER_CACHE_TTL": "2s",
            # Nothing held: a caller waits at most this for the product.
            "TOKEN_ISSUER_CACHE_MAX_UPDATE_TIMEOUT": "2s",
            # An expired record is served when a refresh takes longer.
            "TOKEN_ISSUER_CACHE_UPDATE_RESPONSE_TIMEOUT": "1s",
        })

    def credential(self, conn):
        if conn.type == API_KEY:
            cred = next(iter(conn.api_keys.values()), None) or conn.add_api_key()
            return {"credential_type": "api_key", "api_key": cred.text}
        return {"credential_type": "jwt", "jwt": conn.mint_jwt()}

    def issue(self, conn):
        return self.issuer.issue(TEAM, conn.name, self.credential(conn))

    def assertIssued(self, conn):
        status, _, answer = self.issue(conn)
        self.assertEqual(status, 200, answer)
        return answer

    def assertNotFound(self, conn):
        status, _, answer = self.issue(conn)
        self.assertEqual((status, answer.get("code")), (404, 2003), answer)

    def statuses(self, conn):
        """The product's answers to the connection's registrations, once
        every one of them has been answered."""
        deadline = time.monotonic() + 10
        while True:
            regs = self.product.registrations(conn.name)
            if all("status" in r for r in regs) or time.monotonic() > deadline:
                return [r.get("status") for r in regs]
            time.sleep(0.02)

    def if_none_match(self, conn):
        return [r["headers"].get("if-none-match") for r in self.product.registrations(conn.name)]

    def test_cache_control_lifetimes_and_not_modified(self):
        p = self.product
        short = p.add_connection(TEAM, fresh("short"), API_KEY, max_age=2)
        no_header = p.add_connection(TEAM, fresh("nohdr"), JWT, max_age=None)
        long = p.add_connection(TEAM, fresh("long"), JWT_STATIC, max_age=300)
        conns = (short, no_header, long)
        for c in conns:
            self.assertIssued(c)
            self.assertEqual(self.if_none_match(c), [""])
        tags = {c.name: p.registrations(c.name)[0]["answer_headers"]["ETag"] for c in conns}
        time.sleep(2.6)
        for c in conns:
            self.assertIssued(c)
        # The expired ones registered again with the tag they hold, quotes
        # and all, and the product's 304 kept their record: the API-key
        # connection still checks keys with the secret-hash key of the
        # first answer.
        for c in (short, no_header):
            self.assertEqual(self.if_none_match(c), ["", tags[c.name]], c.name)
            self.assertEqual(self.statuses(c), [200, 304], c.name)
        self.assertEqual(self.if_none_match(long), [""])
        # The 304 answer's max-age gives the kept record a new lifetime.
        self.assertIssued(short)
        self.assertEqual(len(p.registrations(short.name)), 2)

    def test_changed_configuration_is_taken_on_reload(self):
        p = self.product
        c = p.add_connection(TEAM, fresh("changing"), JWT_STATIC, max_age=1, token_ttl=100)
        answer = self.assertIssued(c)
        _, claims = harness.verify_token(answer["token"], p.issuer_public_key())
        self.assertEqual(claims["exp"] - claims["iat"], 100)
        p.update(TEAM, c.name, token_ttl=900)  # a new ETag
        time.sleep(1.3)
        answer = self.assertIssued(c)
        _, claims = harness.verify_token(answer["token"], p.issuer_public_key())
        self.assertIn(claims["exp"] - claims["iat"], (900, 901))
        regs = p.registrations(c.name)
        self.assertEqual(self.statuses(c), [200, 200])
        self.assertEqual(regs[1]["headers"]["if-none-match"], regs[0]["answer_headers"]["ETag"])

    def test_product_404_drops_the_record_and_the_next_request_registers_again(self):
        p = self.product
        c = p.add_connection(TEAM, fresh("dropped"), JWT, max_age=1)
        self.assertIssued(c)
        p.update(TEAM, c.name, gone=True)
        time.sleep(1.3)
        self.assertNotFound(c)
        p.update(TEAM, c.name, gone=False)
        self.assertIssued(c)
        # The third registration sends no tag: the record was dropped, not kept.
        self.assertEqual(self.if_none_match(c)[0], "")
        self.assertEqual(self.if_none_match(c)[2], "")
        self.assertEqual(self.statuses(c), [200, 404, 200])

    def test_concurrent_first_requests_make_one_registration(self):
        p = self.product
        c = p.add_connection(TEAM, fresh("burst"), API_KEY)
        c.delay = 0.8
        body = self.credential(c)
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            results = list(pool.map(lambda _: self.issuer.issue(TEAM, c.name, body), range(16)))
        self.assertEqual([r[0] for r in results], [200] * 16, [r[2] for r in results])
        self.assertEqual(len(p.registrations(c.name)), 1)

    def test_product_that_fails_or_hangs_answers_2003(self):
        p = self.product
        rows = [
            ("500", {"mode": "status", "status": 500}),
            ("503", {"mode": "status", "status": 503}),
            ("401", {"mode": "status", "status": 401}),
            ("204 without a body", {"mode": "status", "status": 204}),
            ("200 with a null body", {"mode": "status", "status": 200, "body": b"null"}),
            ("200 with a body that is no JSON", {"mode": "status", "status": 200,
                                                 "body": b"<html>"}),
            ("200 for API_KEY without its config", {"mode": "status", "status": 200,
                                                    "body": None}),
            ("hangs", {"mode": "hang"}),
        ]
        for what, knobs in rows:
            with self.subTest(what):
                ctype = API_KEY if "API_KEY" in what else JWT_STATIC
                c = p.add_connection(TEAM, fresh("broken"), ctype)
                if knobs.get("body") is None and knobs.get("status") == 200:
                    knobs = dict(knobs, body=(
                        b'{"team_id":"t","workload_connection_id":"w","name":"%s",'
                        b'"workload_connection_type":"API_KEY","token_ttl_in_seconds":60,'
                        b'"cedar_policy":"","workload_identity_claim":"sub"}' % c.name.encode()))
                p.update(TEAM, c.name, **knobs)
                self.assertNotFound(c)
                self.assertTrue(p.registrations(c.name))
                self.assertTrue(self.issuer.alive(), self.issuer.log_tail())
        self.assertEqual(self.issuer.ready_status(), 200)
        healthy = p.add_connection(TEAM, fresh("healthy"), JWT_STATIC)
        self.assertIssued(healthy)

    def test_expired_record_is_served_while_the_product_hangs_or_fails(self):
        p = self.product
        c = p.add_connection(TEAM, fresh("stale"), API_KEY, max_age=1)
        first = self.assertIssued(c)
        p.update(TEAM, c.name, mode="hang")
        time.sleep(1.3)
        second = self.assertIssued(c)
        harness.eventually(lambda: len(p.registrations(c.name)) >= 2)
        self.assertEqual(len(p.registrations(c.name)), 2)
        _, a = harness.verify_token(first["token"], p.issuer_public_key())
        _, b = harness.verify_token(second["token"], p.issuer_public_key())
        self.assertEqual(a["brenvix.cid"], b["brenvix.cid"])
        # A product that fails fast is an outage like one that hangs: the held
        # record is served and the failure logged, whatever the failure.
        for knobs in ({"mode": "status", "status": 500},
                      {"mode": "status", "status": 200, "body": b"<html>"},
                      {"mode": "status", "status": 429}):
            with self.subTest(**{k: str(v) for k, v in knobs.items()}):
                p.update(TEAM, c.name, **knobs)
                time.sleep(1.1)  # the record's one-second lifetime runs out again
                before = len(p.registrations(c.name))
                # Requests for the expired record ask for a refresh once the
                # call that hung has been given up; each is served the record.
                issued = []

                def refreshed():
                    issued.append(self.assertIssued(c))
                    return len(p.registrations(c.name)) > before
                self.assertTrue(harness.eventually(refreshed), "no refresh was asked for")
                _, d = harness.verify_token(issued[-1]["token"], p.issuer_public_key())
                self.assertEqual(d["brenvix.cid"], a["brenvix.cid"])
        line = self.issuer.wait_log("Cache.update: update failed; returning cached value")
        self.assertEqual(line.get("L"), "WARN")
        self.assertTrue(line.get("error"), line)
        # Only the product saying the record is gone ends it.
        p.update(TEAM, c.name, mode="normal", gone=True)
        time.sleep(1.1)
        self.assertNotFound(c)


class WorkerBoundTest(harness.IssuerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.issuer = cls.start_issuer({
            "TOKEN_ISSUER_CACHE_MAX_WORKERS": "2",
            "TOKEN_ISSUER_CACHE_MAX_UPDATE_TIMEOUT": "20s",
        })

    def test_max_workers_bounds_concurrent_registrations(self):
        # Beyond the bound a new name is answered at once with the cache's
        # code rather than queued behind the loads; it loads on a later try.
        # The product holds the loads until the refusals are in, so that a
        # refusal queued behind a load could not come back at all.
        p = self.product
        gate = threading.Event()
        conns = [p.add_connection(TEAM, fresh("bounded"), JWT_STATIC) for _ in range(6)]
        for c in conns:
            c.hold = gate
        bodies = {c.name: {"credential_type": "jwt", "jwt": c.mint_jwt()} for c in conns}

        def issue(c):
            status, _, answer = self.issuer.issue(TEAM, c.name, bodies[c.name])
            return status, answer

        with concurrent.futures.ThreadPoolExecutor(len(conns)) as pool:
            try:
                calls = [pool.submit(issue, c) for c in conns]
                # The two loads reach the product while it holds them.
                harness.eventually(lambda: sum(f.done() for f in calls) >= 4
                                   and p.inflight() >= 2)
                refused = [f.result() for f in calls if f.done()]
            finally:
                gate.set()
            results = [f.result() for f in calls]
        self.assertEqual([status for status, _ in refused], [404] * 4, refused)
        self.assertEqual([answer["code"] for _, answer in refused], [2003] * 4)
        self.assertEqual(sorted(status for status, _ in results), [200, 200, 404, 404, 404, 404],
                         [answer for _, answer in results])
        self.assertEqual(p.max_inflight(), 2)
        for c in conns:
            status, _, answer = self.issuer.issue(TEAM, c.name, bodies[c.name])
            self.assertEqual(status, 200, answer)
            self.assertEqual(len(p.registrations(c.name)), 1)


class UnreachableProductTest(harness.IssuerTestCase):
    def test_the_clients_failed_attempts_are_json_log_lines(self):
        # The product's address refuses connections: the SDK's line about
        # the failed attempt is a JSON line at INFO, not plain text on
        # standard error (which the harness writes to the same log).
        c = self.product.add_connection(TEAM, fresh("unreachable"), JWT_STATIC)
        issuer = harness.Issuer.configured(
            self.tmp, "http://127.0.0.1:%d" % harness.free_port(), self.cert).start().wait_ready()
        self.addCleanup(issuer.stop)
        status, _, answer = issuer.issue(TEAM, c.name, {"credential_type": "jwt",
                                                        "jwt": c.mint_jwt()})
        self.assertEqual((status, answer["code"]), (404, 2003), answer)
        line = issuer.wait_lines(lambda l: str(l.get("M", "")).startswith("xrm: attempt"))[0]
        self.assertEqual((line["L"], line["C"]), ("INFO", ":0"), line)
        plain = [t for t in issuer.log_text().splitlines()
                 if "xrm: attempt" in t and not t.startswith("{")]
        self.assertEqual(plain, [])


if __name__ == "__main__":
    harness.main()
