#!/usr/bin/env python3
"""What the built issuer holds of the machine: its main port, which no
other process may share (a second instance of the service, a listener that
offers SO_REUSEPORT), a readiness port apart from it, and standard
descriptors that stay its own when it is started with them closed."""

import os
import socket

import harness
from fake_product import JWT_STATIC


def occupy(reuse_port=False, address="127.0.0.1", family=socket.AF_INET):
    """A listening socket on a free port, for the test to hold; with
    `reuse_port`, one that offers to share it (SO_REUSEPORT), as a second
    instance of a service does."""
    s = socket.socket(family, socket.SOCK_STREAM)
    if reuse_port:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind((address, 0))
    s.listen(1)
    return s


class ProcessTest(harness.IssuerTestCase):
    def test_health_port_taken_leaves_the_service_serving(self):
        blocker = occupy()
        self.addCleanup(blocker.close)
        issuer = self.configured_issuer(
            {"TOKEN_ISSUER_HEALTH_PORT": str(blocker.getsockname()[1])})
        issuer.start().wait_serving()
        issuer.wait_log("health server terminated")
        c = self.product.add_connection("edge", "still-serving", JWT_STATIC)
        status, _, answer = issuer.issue("edge", c.name, {"credential_type": "jwt",
                                                          "jwt": c.mint_jwt()})
        self.assertEqual(status, 200, answer)
        harness.verify_token(answer["token"], self.product.issuer_public_key())
        self.assertTrue(issuer.alive())

    def test_main_port_taken_ends_with_status_1(self):
        # A plain listener, and listeners that offer to share the port
        # (another process's SO_REUSEPORT group), on one address or all.
        for reuse_port in (False, True):
            for address, family in (("127.0.0.1", socket.AF_INET), ("::", socket.AF_INET6)):
                with self.subTest(reuse_port=reuse_port, address=address):
                    blocker = occupy(reuse_port, address, family)
                    self.addCleanup(blocker.close)
                    port = blocker.getsockname()[1]
                    issuer = self.configured_issuer({"TOKEN_ISSUER_PORT": str(port)})
                    line = self.assertExits(issuer, 1, "service terminated")
                    self.assertIn(":%d: bind: address already in use" % port, line["error"])

    def test_a_second_instance_on_the_main_port_ends_with_status_1(self):
        first = self.configured_issuer({})
        first.start().wait_ready()
        directory = os.path.join(self.tmp, "second-instance")
        os.makedirs(directory, exist_ok=True)
        other = harness.make_cert(directory, common_name="second-instance")
        second = harness.Issuer.configured(self.tmp, self.product.url, other,
                                           {"TOKEN_ISSUER_PORT": str(first.port)})
        self.addCleanup(second.stop)
        line = self.assertExits(second, 1, "service terminated")
        self.assertIn(":%d: bind: address already in use" % first.port, line["error"])
        # Every new connection reaches the first, with its certificate.
        names = [harness.served_common_name(first.port) for _ in range(40)]
        self.assertEqual(names, ["localhost"] * 40)
        self.issue_static(first, "first-instance")

    def test_a_health_port_equal_to_the_main_port_is_refused(self):
        issuer = self.configured_issuer({})
        issuer.env["TOKEN_ISSUER_HEALTH_PORT"] = str(issuer.port)
        line = self.assertExits(issuer, 1, "startup error while loading configuration")
        self.assertIn("invalid configuration: server.health_port must be another port than "
                      'server.port, got: "%d"' % issuer.port, line["error"])

    def test_closed_standard_descriptors_are_opened_on_dev_null(self):
        for redirect, closed in (("1>&-", (1,)), ("0<&- 1>&- 2>&-", (0, 1, 2))):
            with self.subTest(redirect):
                issuer = self.configured_issuer({})
                issuer.redirect = redirect
                issuer.start().wait_ready()
                self.issue_static(issuer, "closed-%d" % len(closed))
                pid = issuer.proc.pid
                for fd in closed:
                    self.assertEqual(os.readlink("/proc/%d/fd/%d" % (pid, fd)), "/dev/null")
                # Standard error (the log file when it is open) holds no
                # complaint about standard output, and no log line went there.
                self.assertNotIn("/dev/fd/1", issuer.log_text())
                self.assertNotIn("Invalid argument", issuer.log_text())
                self.assertEqual(issuer.log_lines(), [])
                self.assertTrue(issuer.alive())



if __name__ == "__main__":
    harness.main()
