#!/usr/bin/env python3
"""The built issuer through the product's bad days: a product that refuses
a connection's refresh (an answer, not an outage), one whose change made
while it failed or hung must be seen soon after it answers again, and one
so slow that a single client's unknown names would hold every loader."""

import threading
import time

import harness
from fake_product import JWT_STATIC

TEAM = "acme"


def jwt_body(conn):
    return {"credential_type": "jwt", "jwt": conn.mint_jwt()}


def wait_until(cond, what, timeout=60):
    if not harness.eventually(cond, timeout, 0.02):
        raise AssertionError("never came: " + what)


class Asker:
    """Asks for a token of `conn` again and again, as a workload does, and
    notes when each answer came and what it was."""

    def __init__(self, issuer, conn, pause=0.1):
        self.issuer, self.conn, self.pause = issuer, conn, pause
        self.answers: list[tuple[float, int, int | None]] = []  # (time, status, code)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def _run(self):
        while not self._stop.is_set():
            try:
                status, _, answer = self.issuer.issue(TEAM, self.conn.name, jwt_body(self.conn), 30)
                self.answers.append((time.monotonic(), status, answer.get("code")))
            except OSError:
                pass
            self._stop.wait(self.pause)

    def first_since(self, since, status):
        """When the first answer of `status` came after `since`, or None."""
        return next((t for t, s, _ in list(self.answers) if t >= since and s == status), None)

    def since(self, since):
        return [(s, c) for t, s, c in list(self.answers) if t >= since]


class RefusedRefreshTest(harness.IssuerTestCase):
    def test_a_refused_refresh_is_answered_not_served_from_the_expired_record(self):
        p = self.product
        issuer = self.start_issuer()
        for status in (403, 401, 410):
            with self.subTest(status=status):
                conn = p.add_connection(TEAM, "refused-%d" % status, JWT_STATIC,
                                        cedar_policy="", max_age=1)
                self.assertEqual(issuer.issue(TEAM, conn.name, jwt_body(conn))[0], 200)
                p.update(TEAM, conn.name, mode="status", status=status)
                time.sleep(1.2)  # the record's one-second lifetime runs out
                start = time.monotonic()
                with Asker(issuer, conn) as asker:
                    wait_until(lambda: len(asker.since(start)) >= 20, "twenty answers")
                # Every request while the product refuses: 404 with code 2003,
                # the refresh's refusal itself or its back-off's.
                self.assertEqual(set(asker.since(start)), {(404, 2003)})
                calls = [r for r in p.registrations(conn.name) if r.get("status") == status]
                self.assertLess(len(calls), 20, "one product call per request")

                # The record stayed held: once the product answers again, a
                # refresh after the back-off renews it.
                p.update(TEAM, conn.name, mode="normal")
                back = time.monotonic()
                with Asker(issuer, conn) as asker:
                    wait_until(lambda: asker.first_since(back, 200), "a token once it answers")
                self.assertTrue(any(r.get("status") == 304
                                    for r in p.registrations(conn.name)[len(calls) + 1:]),
                                "the held record's ETag was not sent")


class ReturnAfterFailuresTest(harness.IssuerTestCase):
    def test_a_connection_deleted_while_the_product_failed_is_refused_soon_after(self):
        p = self.product
        issuer = self.start_issuer()
        # A lifetime long enough for failed refreshes to back off 5 s at most.
        conn = p.add_connection(TEAM, "deleted-after-500s", JWT_STATIC, cedar_policy="",
                                max_age=20)
        with Asker(issuer, conn) as asker:
            wait_until(lambda: asker.first_since(0, 200), "the first token")
            p.update(TEAM, conn.name, mode="status", status=500)
            # The record expires, then its refreshes fail for 12 s.
            wait_until(lambda: any(r.get("status") == 500 for r in p.registrations(conn.name)),
                       "the first failed refresh")
            time.sleep(12)
            served = asker.since(time.monotonic() - 10)
            self.assertEqual(set(served), {(200, None)}, "an outage serves the held record")
            # Back right after a failed call: its back-off has just begun.
            failed = len([r for r in p.registrations(conn.name) if r.get("status") == 500])
            wait_until(lambda: len([r for r in p.registrations(conn.name)
                                    if r.get("status") == 500]) > failed, "another failed call")
            p.update(TEAM, conn.name, mode="normal", gone=True)
            back = time.monotonic()
            wait_until(lambda: asker.first_since(back, 404), "the deletion honoured", 30)
            took = asker.first_since(back, 404) - back
        self.assertLess(took, 3, "seconds until the deletion was honoured")
        failed = [r for r in p.registrations(conn.name) if r.get("status") == 500]
        self.assertLessEqual(len(failed), 15, "about one product call a second at most")


class ReturnAfterBlackHoleTest(harness.IssuerTestCase):
    def test_a_connection_deleted_during_a_black_hole_is_refused_soon_after(self):
        p = self.product
        p.hang_seconds = 600  # the calls it takes stay unanswered
        issuer = self.start_issuer()
        conn = p.add_connection(TEAM, "deleted-after-hang", JWT_STATIC, cedar_policy="",
                                max_age=2)
        with Asker(issuer, conn) as asker:
            wait_until(lambda: asker.first_since(0, 200), "the first token")
            p.set_default(mode="hang")
            time.sleep(8)
            self.assertEqual(set(asker.since(time.monotonic() - 5)), {(200, None)})
            self.assertLessEqual(p.most_held(conn.name), 3, "calls held of one connection")
            p.update(TEAM, conn.name, gone=True)
            p.set_default(mode="normal")
            back = time.monotonic()
            wait_until(lambda: asker.first_since(back, 404), "the deletion honoured", 60)
            took = asker.first_since(back, 404) - back
        self.assertLess(took, 3, "seconds until the deletion was honoured")
        # The calls taken during the outage were never answered.
        self.assertGreater(len([r for r in p.registrations(conn.name) if "status" not in r]), 0)


class SharedLoadersTest(harness.IssuerTestCase):
    def test_one_sources_unknown_names_leave_loaders_to_another(self):
        p = self.product
        p.set_default(delay=4)  # slow for every call, not down
        issuer = self.start_issuer()  # 50 loaders
        real = [p.add_connection(TEAM, "real-%d" % i, JWT_STATIC, cedar_policy="")
                for i in range(10)]
        stop = threading.Event()

        def flood():
            n = 0
            while not stop.is_set():
                name = "unknown-%d" % n
                n += 1
                threading.Thread(target=lambda name=name: _quietly(
                    issuer.issue, TEAM, name, jwt_body(real[0]), 10, "127.0.0.1"),
                    daemon=True).start()
                stop.wait(1 / 60)

        flooder = threading.Thread(target=flood, daemon=True)
        flooder.start()
        self.addCleanup(stop.set)
        wait_until(lambda: p.inflight() >= 50, "the flood holding every loader")
        statuses = []

        def ask(conn):
            statuses.append(_quietly(issuer.issue, TEAM, conn.name, jwt_body(conn), 30,
                                     "127.0.0.2"))
        askers = [threading.Thread(target=ask, args=(c,)) for c in real]
        for t in askers:
            t.start()
        for t in askers:
            t.join()
        stop.set()
        flooder.join()
        self.assertEqual(statuses, [200] * 10)
        self.assertTrue(issuer.alive())


def _quietly(f, *args):
    try:
        return f(*args)[0]
    except OSError:
        return "gave up"


if __name__ == "__main__":
    harness.main()
