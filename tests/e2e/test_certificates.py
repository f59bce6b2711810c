#!/usr/bin/env python3
"""The main listener's certificate files as an operator's tools leave them:
a certificate whose leaf is expired or not yet valid, at start-up and put in
place for a reload, and a certificate path that blocks on open (a FIFO, as
a hung network mount would) while key sets are refreshed and expired
records served."""

import datetime
import os
import shutil
import socket
import ssl
import time

import harness
from fake_product import API_KEY, JWT

DAY = datetime.timedelta(days=1)
EXPIRED = (-3 * DAY, -DAY)
NOT_YET_VALID = (DAY, 3 * DAY)
TEAM = "certs"


def verified_handshakes(port: int, cafile: str, n: int) -> int:
    """How many of `n` new handshakes a client that checks the certificate
    (dates included) against `cafile` completes."""
    ok = 0
    ctx = ssl.create_default_context(cafile=cafile)
    for _ in range(n):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
                with ctx.wrap_socket(raw, server_hostname="localhost"):
                    ok += 1
        except (OSError, ssl.SSLError):
            pass
    return ok


def put_pair(staging: str, live: tuple[str, str]) -> None:
    """Moves the pair made in `staging` over the live files, key first."""
    os.replace(os.path.join(staging, "tls.key"), live[1])
    os.replace(os.path.join(staging, "tls.crt"), live[0])


class CertificateTest(harness.IssuerTestCase):
    def cert_dir(self, name: str) -> str:
        d = os.path.join(self.tmp, name)
        os.makedirs(d, exist_ok=True)
        return d

    def start(self, cert, extra=None):
        issuer = harness.Issuer.configured(self.tmp, self.product.url, cert, extra)
        self.addCleanup(issuer.stop)
        return issuer.start()

    def reloading(self, cert, extra=None):
        env = {"QDX_CERT_ALLOW_RELOADING": "true", "QDX_TLS_CERT_RELOAD_INTERVAL": "1s"}
        env.update(extra or {})
        return self.start(cert, env).wait_ready()

    def test_a_leaf_not_valid_now_stops_the_start_naming_the_file_and_dates(self):
        for kind, valid, problem in (("expired", EXPIRED, "has expired"),
                                     ("not yet valid", NOT_YET_VALID, "is not valid yet")):
            with self.subTest(kind):
                cert = harness.make_cert(self.cert_dir("start-" + kind), valid=valid)
                issuer = self.start(cert)
                self.assertEqual(issuer.wait_exit(60), 1, issuer.log_tail())
                line = next(l for l in issuer.log_lines()
                            if l.get("M") == "startup error while creating service")
                self.assertEqual(line.get("L"), "ERROR")
                self.assertIn("tls: certificate %s %s: valid from " % (cert[0], problem),
                              line["error"])
                self.assertRegex(line["error"], r"valid from \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ "
                                                r"until \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")
                self.assertEqual(issuer.ready_status(), None)

    def test_a_reload_keeps_the_pair_in_use_when_the_new_leaf_is_not_valid(self):
        live = harness.make_cert(self.cert_dir("live"), common_name="current")
        current_ca = os.path.join(self.tmp, "current-ca.pem")
        with open(live[0], "rb") as f, open(current_ca, "wb") as out:
            out.write(f.read())
        issuer = self.reloading(live)
        self.assertEqual(harness.served_common_name(issuer.port), "current")
        errors = 0
        for kind, valid, problem in (("expired", EXPIRED, "has expired"),
                                     ("not yet valid", NOT_YET_VALID, "is not valid yet")):
            with self.subTest(kind):
                staging = self.cert_dir("staging-" + kind.replace(" ", "-"))
                harness.make_cert(staging, common_name=kind, valid=valid)
                put_pair(staging, live)
                want = "tls: certificate %s %s: valid from " % (live[0], problem)
                issuer.wait_lines(lambda l: l.get("M") == "error while reloading certificate"
                                  and want in l.get("error", ""))
                # Every client that checks dates still completes its handshake.
                self.assertEqual(verified_handshakes(issuer.port, current_ca, 50), 50)
                self.assertEqual(harness.served_common_name(issuer.port), "current")
        self.assertFalse([l for l in issuer.log_lines() if l.get("M") == "reloaded TLS certificate"])

        # A valid pair is taken, with one line naming it; the same pair read
        # again says nothing more.
        staging = self.cert_dir("staging-renewed")
        renewed = harness.make_cert(staging, common_name="renewed")
        with open(renewed[0], "rb") as f:
            renewed_pem = f.read()
        put_pair(staging, live)
        [line] = issuer.wait_lines(lambda l: l.get("M") == "reloaded TLS certificate")
        self.assertEqual(line.get("L"), "INFO")
        self.assertEqual(line.get("subject"), "CN=renewed")
        self.assertEqual(line.get("cert"), live[0])
        expires = harness.x509.load_pem_x509_certificate(renewed_pem).not_valid_after_utc
        self.assertEqual(line.get("expires"), expires.strftime("%Y-%m-%dT%H:%M:%SZ"))
        self.assertEqual(harness.served_common_name(issuer.port), "renewed")
        time.sleep(2.5)  # two more reloads of the same files
        self.assertEqual(len([l for l in issuer.log_lines()
                              if l.get("M") == "reloaded TLS certificate"]), 1)

    def test_a_certificate_path_that_blocks_stalls_only_the_reload(self):
        live = harness.make_cert(self.cert_dir("fifo"), common_name="before-fifo")
        issuer = self.reloading(live, {
            "TOKEN_ISSUER_JWKS_MIN_REFRESH_INTERVAL": "1s",
            "TOKEN_ISSUER_JWKS_MAX_REFRESH_INTERVAL": "1s",
            # An expired record is served when its refresh takes longer.
            "TOKEN_ISSUER_CACHE_UPDATE_RESPONSE_TIMEOUT": "200ms",
        })
        p = self.product
        jwt = p.add_connection(TEAM, "refreshed", JWT)
        status, _, answer = issuer.issue(TEAM, jwt.name, {"credential_type": "jwt",
                                                         "jwt": jwt.mint_jwt()})
        self.assertEqual(status, 200, answer)
        stale = p.add_connection(TEAM, "stale", API_KEY, max_age=1)
        key = stale.add_api_key()
        status, _, answer = issuer.issue(TEAM, stale.name, {"credential_type": "api_key",
                                                           "api_key": key.text})
        self.assertEqual(status, 200, answer)

        # The certificate path becomes a FIFO that no one writes: every
        # open of it blocks. A second name lets the test answer it later;
        # the test's clients trust a copy of the certificate.
        issuer.cafile = os.path.join(self.tmp, "fifo-ca.pem")
        shutil.copy(live[0], issuer.cafile)
        fifo = os.path.join(self.tmp, "fifo", "blocking")
        os.mkfifo(fifo)
        os.link(fifo, live[0] + ".new")
        os.replace(live[0] + ".new", live[0])
        late = issuer.wait_log("certificate reload has not finished")
        self.assertEqual(late.get("L"), "ERROR")
        self.assertEqual(late.get("cert"), live[0])

        # Key sets go on being refreshed (every second) while the read hangs.
        before = len(p.requests("jwks", jwt.name))
        deadline = time.monotonic() + 60
        while len(p.requests("jwks", jwt.name)) < before + 3 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertGreaterEqual(len(p.requests("jwks", jwt.name)) - before, 3,
                                issuer.log_tail())
        # An expired record is served while the product hangs: only the
        # stale record can answer 200 before the product does.
        p.update(TEAM, stale.name, mode="hang")
        status, _, answer = issuer.issue(TEAM, stale.name, {"credential_type": "api_key",
                                                           "api_key": key.text})
        self.assertEqual(status, 200, answer)
        p.update(TEAM, stale.name, mode="normal")
        # Handshakes go on with the pair in use, and only one line was written.
        self.assertEqual(harness.served_common_name(issuer.port), "before-fifo")
        self.assertEqual(len([l for l in issuer.log_lines()
                              if l.get("M") == "certificate reload has not finished"]), 1)

        # The path answers: the stuck reload takes what it reads.
        staging = self.cert_dir("after-fifo")
        after = harness.make_cert(staging, common_name="after-fifo")
        with open(after[0], "rb") as f:
            pem = f.read()
        put_pair(staging, live)  # a plain file at the path again
        with open(fifo, "wb") as f:
            f.write(pem)
        [line] = issuer.wait_lines(lambda l: l.get("M") == "reloaded TLS certificate")
        self.assertEqual(line.get("subject"), "CN=after-fifo")
        self.assertEqual(harness.served_common_name(issuer.port), "after-fifo")
        self.assertTrue(issuer.alive())


if __name__ == "__main__":
    harness.main()
