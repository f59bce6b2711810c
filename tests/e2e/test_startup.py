#!/usr/bin/env python3
"""How the built issuer ends when it cannot start, and how it runs on when
only its readiness port is lost."""

import socket

import harness
from fake_product import JWT_STATIC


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


if __name__ == "__main__":
    harness.main()
