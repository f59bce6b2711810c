#!/usr/bin/env python3
"""How the built issuer ends when it cannot start, and how it runs on when
only its readiness port is lost."""

import socket

import harness
from fake_product import API_KEY, JWT, JWT_STATIC


def occupy():
    """A listening loopback socket on a free port, for the test to hold."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    return s


class StartupTest(harness.IssuerTestCase):
    def start(self, env):
        issuer = harness.Issuer.configured(self.tmp, self.product.url, self.cert, env)
        self.addCleanup(issuer.stop)
        return issuer

    def assertExits(self, issuer, status, message):
        issuer.start()
        self.assertEqual(issuer.wait_exit(60), status, issuer.log_tail())
        line = next((l for l in issuer.log_lines() if l.get("M") == message), None)
        self.assertIsNotNone(line, "no %r in:\n%s" % (message, issuer.log_tail()))
        self.assertEqual(line.get("L"), "ERROR")
        self.assertTrue(line.get("error"), line)
        return line

    def test_no_configuration_ends_with_status_1(self):
        issuer = harness.Issuer(harness.base_env(self.tmp), self.tmp)
        self.addCleanup(issuer.stop)
        line = self.assertExits(issuer, 1, "startup error while creating BVX client")
        self.assertIn("not within a trusted domain", line["error"])

    def test_main_port_taken_ends_with_status_1(self):
        blocker = occupy()
        self.addCleanup(blocker.close)
        issuer = self.start({"TOKEN_ISSUER_PORT": str(blocker.getsockname()[1])})
        self.assertExits(issuer, 1, "service terminated")

    def test_health_port_taken_leaves_the_service_serving(self):
        blocker = occupy()
        self.addCleanup(blocker.close)
        issuer = self.start({"TOKEN_ISSUER_HEALTH_PORT": str(blocker.getsockname()[1])})
        issuer.start().wait_serving()
        issuer.wait_log("health server terminated")
        c = self.product.add_connection("edge", "still-serving", JWT_STATIC)
        status, _, answer = issuer.issue("edge", c.name, {"credential_type": "jwt",
                                                          "jwt": c.mint_jwt()})
        self.assertEqual(status, 200, answer)
        harness.verify_token(answer["token"], self.product.issuer_public_key())
        self.assertTrue(issuer.alive())

    def test_values_that_cannot_serve_are_refused(self):
        rows = [
            ("TOKEN_ISSUER_CACHE_MAX_WORKERS", "0", "cache.max_workers must be at least 1"),
            ("TOKEN_ISSUER_CACHE_MAX_WORKERS", "-1", "cache.max_workers must be at least 1"),
            ("TOKEN_ISSUER_HEALTH_PORT", "abc",
             'server.health_port must be a port from 1 to 65535, got: "abc"'),
        ]
        for variable, value, message in rows:
            with self.subTest(variable=variable, value=value):
                issuer = self.start({variable: value})
                line = self.assertExits(issuer, 1, "startup error while loading configuration")
                self.assertIn(message, line["error"])

    def test_durations_at_the_limit_and_tiny_intervals_serve(self):
        far = "2562047h"
        issuer = self.start({
            "TOKEN_ISSUER_TIMEOUT": "9223372036s",
            "TOKEN_ISSUER_CACHE_TTL": far,
            "TOKEN_ISSUER_CACHE_MAX_UPDATE_TIMEOUT": far,
            "TOKEN_ISSUER_JWKS_MIN_REFRESH_INTERVAL": "1ns",
            "TOKEN_ISSUER_JWKS_MAX_REFRESH_INTERVAL": far,
            "TOKEN_ISSUER_JWKS_REGISTER_TIMEOUT": far,
            "QDX_CERT_ALLOW_RELOADING": "true",
            "QDX_TLS_CERT_RELOAD_INTERVAL": "1ns",
        })
        issuer.start().wait_ready()
        started = issuer.wait_log("starting reloading TLS certificates")
        self.assertEqual(started.get("interval"), "1s", started)
        for ctype in (JWT, JWT_STATIC, API_KEY):
            with self.subTest(ctype):
                c = self.product.add_connection("edge", "far-" + ctype.lower(), ctype)
                if ctype == API_KEY:
                    body = {"credential_type": "api_key", "api_key": c.add_api_key().text}
                else:
                    body = {"credential_type": "jwt", "jwt": c.mint_jwt()}
                status, _, answer = issuer.issue("edge", c.name, body)
                self.assertEqual(status, 200, answer)
                harness.verify_token(answer["token"], self.product.issuer_public_key())
        # A timeout of 2562047h is a deadline beyond the clock's range too.
        other = self.start({"TOKEN_ISSUER_TIMEOUT": far})
        other.start().wait_ready()
        c = self.product.connection("edge", "far-jwt_static")
        status, _, answer = other.issue("edge", c.name, {"credential_type": "jwt",
                                                         "jwt": c.mint_jwt()})
        self.assertEqual(status, 200, answer)
        self.assertTrue(issuer.alive() and other.alive())


if __name__ == "__main__":
    harness.main()
