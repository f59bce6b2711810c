#!/usr/bin/env python3
"""STUN on the relay of the built issuer, as the internet meets it: only
the Binding requests the overlay's clients send (SOFTWARE "tailnode" and a
valid FINGERPRINT) are answered, over IPv4 and IPv6, with the address they
came from; every other kind of request gets no answer, so that no answer
can be made larger than the datagram that asked for it. The fingerprints
are computed with Python's zlib."""

import ipaddress
import os
import socket
import struct
import zlib

import harness

MAGIC = 0x2112A442
TXID = bytes(range(1, 13))
# The transaction of the request sent after a refused one.
AFTER = bytes(range(101, 113))


def header(length, kind=0x0001, txid=TXID):
    return struct.pack(">HHI", kind, length, MAGIC) + txid


def attr(kind, value):
    return struct.pack(">HH", kind, len(value)) + value + b"\0" * (-len(value) % 4)


SOFTWARE = attr(0x8022, b"tailnode")


def fingerprinted(body, txid=TXID):
    """The header, `body`, and a FINGERPRINT over both (the header's
    length counting the fingerprint, as the clients send it)."""
    before = header(len(body) + 8, txid=txid) + body
    return before + struct.pack(">HHI", 0x8028, 4, zlib.crc32(before) ^ 0x5354554E)


CLIENT_REQUEST = fingerprinted(SOFTWARE)
WRONG_FINGERPRINT = CLIENT_REQUEST[:-1] + bytes([CLIENT_REQUEST[-1] ^ 1])

# (kind, datagram, answered)
KINDS = [
    ("the clients' request", CLIENT_REQUEST, True),
    ("another attribute before SOFTWARE",
     fingerprinted(attr(0x0006, b"user") + SOFTWARE), True),
    ("a bare header (RFC 5389's smallest request)", header(0), False),
    ("no SOFTWARE", fingerprinted(b""), False),
    ("other SOFTWARE", fingerprinted(attr(0x8022, b"stun-client 1.0")), False),
    ("no FINGERPRINT", header(12) + SOFTWARE, False),
    ("a wrong FINGERPRINT", WRONG_FINGERPRINT, False),
    ("an attribute length of 0xFFFF",
     header(20) + struct.pack(">HH", 0x8022, 0xFFFF) + b"tailnode" + CLIENT_REQUEST[-8:], False),
    ("a Binding indication", header(20, 0x0011) + CLIENT_REQUEST[20:], False),
]


def mapped_address(answer, txid=TXID):
    """(ip, port) of the answer's XOR-MAPPED-ADDRESS."""
    kind, length, magic = struct.unpack(">HHI", answer[:8])
    assert (kind, magic, answer[8:20]) == (0x0101, MAGIC, txid), answer.hex()
    assert length == len(answer) - 20
    atype, alen, _, family, port = struct.unpack(">HHBBH", answer[20:28])
    assert atype == 0x0020 and alen == len(answer) - 24
    mask = struct.pack(">I", MAGIC) + txid
    raw = bytes(b ^ m for b, m in zip(answer[28:], mask))
    ip = ipaddress.ip_address(raw)
    assert family == (1 if ip.version == 4 else 2)
    return str(ip), port ^ (MAGIC >> 16)


class StunTest(harness.IssuerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.stun_port = harness.free_port()
        cls.issuer = cls.start_issuer({
            "TOKEN_ISSUER_DERP_ENABLED": "true",
            "TOKEN_ISSUER_DERP_STUN_ENABLED": "true",
            "TOKEN_ISSUER_DERP_STUN_PORT": str(cls.stun_port),
        })
        cls.issuer.wait_log("DERP server running")

    def exchange(self, family, host, datagram):
        """The first answer to `datagram` followed by the clients' request
        of another transaction, from one socket (the server reads them in
        order); and the address they were sent from."""
        with socket.socket(family, socket.SOCK_DGRAM) as s:
            s.bind((host, 0))
            s.settimeout(20)
            s.sendto(datagram, (host, self.stun_port))
            s.sendto(fingerprinted(SOFTWARE, AFTER), (host, self.stun_port))
            return s.recv(2048), s.getsockname()[:2]

    def families(self):
        out = [("IPv4", socket.AF_INET, "127.0.0.1")]
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
                s.bind(("::1", 0))
            out.append(("IPv6", socket.AF_INET6, "::1"))
        except OSError:
            pass
        return out

    def test_only_the_clients_requests_are_answered_and_no_larger(self):
        largest = 0.0
        for name, family, host in self.families():
            for kind, datagram, answered in KINDS:
                with self.subTest(family=name, kind=kind):
                    answer, source = self.exchange(family, host, datagram)
                    if not answered:
                        self.assertEqual(answer[8:20], AFTER, "%s was answered" % kind)
                        self.assertEqual(mapped_address(answer, AFTER), source)
                        continue
                    self.assertEqual(mapped_address(answer), source)
                    self.assertEqual(len(answer), 32 if family == socket.AF_INET else 44)
                    ratio = len(answer) / len(datagram)
                    largest = max(largest, ratio)
                    print("  STUN %s %s: %d bytes in, %d out (%.2fx)"
                          % (name, kind, len(datagram), len(answer), ratio))
        # The only answers: 32 bytes to 40 over IPv4, 44 to 40 over IPv6 (the
        # address needs 12 more bytes; the clients' request is 40).
        self.assertLessEqual(largest, 44 / 40)
        print("  STUN largest answer over request: %.2fx" % largest)


if __name__ == "__main__":
    harness.main()
