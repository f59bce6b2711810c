#!/usr/bin/env python3
"""What one request leaves in the built issuer's log and answer: the
request id a client or tracing system sent, or a fresh one in place of an
id no tracing system makes (a megabyte of it, letters outside ASCII), the
same in the answer's "request-id" and in the access line; and the client's
address as it connected, an IPv4 client of the dual-stack listener written
in IPv4."""

import re
import socket

import harness

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def ask(issuer, request_id: bytes | None, host="127.0.0.1", family=socket.AF_INET):
    """A GET of a path no route serves, over TLS from `host`, with the
    X-Request-Id field as bytes (so that any byte can be sent); the answer's
    status and head fields."""
    fields = b"X-Request-Id: " + request_id + b"\r\n" if request_id is not None else b""
    with socket.socket(family, socket.SOCK_STREAM) as raw:
        raw.settimeout(30)
        raw.connect((host, issuer.port))
        with issuer.tls_context().wrap_socket(raw, server_hostname="localhost") as s:
            s.sendall(b"GET /nope HTTP/1.1\r\nHost: localhost\r\n" + fields +
                      b"Connection: close\r\n\r\n")
            status, head, _ = harness.read_whole_answer(s)
    answered = {}
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        answered[name.strip().lower().decode()] = value.strip().decode("latin-1")
    return status, answered


class RequestLogTest(harness.IssuerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.issuer = cls.start_issuer()

    def access_line(self, request_id):
        return self.issuer.wait_lines(lambda l: l.get("M", "").startswith("request/response")
                                      and l.get("request-id") == request_id)[0]

    def test_request_ids_are_kept_or_replaced(self):
        cases = [
            ("a W3C trace parent", b"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", True),
            ("a UUID", b"0f8fad5b-d9cb-469f-a165-70867728950e", True),
            ("a megabyte", b"m" * 1_000_000, False),
            ("letters outside ASCII", "trace-\u03b1\u03b2\u03b3".encode(), False),
            ("a blank inside", b"trace 1", False),
            ("none", None, False),
        ]
        for what, sent, kept in cases:
            with self.subTest(what):
                status, answered = ask(self.issuer, sent)
                self.assertEqual(status, 404)
                rid = answered.get("request-id", "")
                # (Messages quote the first bytes only: one id is a megabyte.)
                if kept:
                    self.assertEqual(rid, sent.decode())
                else:
                    self.assertTrue(UUID4.match(rid), "answered %r" % rid[:80])
                line = self.access_line(rid)
                self.assertEqual((line["status"], line["path"]), (404, "/nope"))
        text = self.issuer.log_text()
        self.assertFalse("m" * 1000 in text, "the megabyte id reached the log")
        self.assertFalse("\u03b1\u03b2\u03b3" in text, "the non-ASCII id reached the log")
        self.assertTrue(self.issuer.alive())

    def test_the_client_address_as_it_connected(self):
        families = [("IPv4", socket.AF_INET, "127.0.0.1")]
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
                s.bind(("::1", 0))
            families.append(("IPv6", socket.AF_INET6, "::1"))
        except OSError:
            pass
        for name, family, host in families:
            with self.subTest(name):
                rid = "address-%s" % name
                status, _ = ask(self.issuer, rid.encode(), host, family)
                self.assertEqual(status, 404)
                self.assertEqual(self.access_line(rid)["ip"], host)


if __name__ == "__main__":
    harness.main()
