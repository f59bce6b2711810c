#!/usr/bin/env python3
"""TLS on the main listener of the built issuer, as stock OpenSSL clients
meet it: the protocol versions it agrees to and, in TLS 1.2, exactly the
suites it accepts, with an RSA and with an EC certificate. Every TLS 1.2
suite the client library knows is tried one at a time; the named refusals
and acceptances are also made with the openssl command-line client."""

import os
import re
import socket
import ssl
import subprocess

import harness
from cryptography.hazmat.primitives.asymmetric import ec, rsa

# What a TLS 1.2 client may agree on: ECDHE with AES-GCM or ChaCha20-Poly1305.
ACCEPTED = {
    "rsa": {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384",
            "ECDHE-RSA-CHACHA20-POLY1305"},
    "ec": {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
           "ECDHE-ECDSA-CHACHA20-POLY1305"},
}
SIG = {"rsa": "RSA", "ec": "ECDSA"}
REFUSED = "refused with an alert"


def client_context(cafile, cipher=None, version=None):
    """A client of this machine's OpenSSL that offers only `cipher` (a TLS
    1.2 name) or speaks only `version`; security level 0 so that the client
    itself refuses nothing."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(cafile)
    if version:
        ctx.minimum_version = ctx.maximum_version = version
    if cipher:
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers(cipher + ":@SECLEVEL=0")
    else:
        ctx.set_ciphers("ALL:@SECLEVEL=0")
    return ctx


def handshake(port, ctx):
    """(protocol, cipher) agreed, or None when the server refused."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        try:
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                return s.version(), s.cipher()[0]
        except (ssl.SSLError, ConnectionResetError):
            return None


def s_client(port, cafile, *args):
    """(protocol, cipher) as `openssl s_client` reports the session; REFUSED
    when the server answered the hello with an alert."""
    run = subprocess.run(
        ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", "localhost",
         "-CAfile", cafile, "-verify_return_error", *args],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    # "New, <the suite's own version>, Cipher is <suite>"; the protocol in
    # use is in the session's lines when they are printed (not in TLS 1.3).
    agreed = re.search(r"^New, (TLSv[\d.]+), Cipher is (\S+)$", run.stdout, re.MULTILINE)
    protocol = re.search(r"^\s*Protocol\s*: (\S+)$", run.stdout, re.MULTILINE)
    if run.returncode == 0 and agreed:
        return (protocol or agreed).group(1), agreed.group(2)
    # A refusal the server made, not one of the client's own.
    return REFUSED if " alert " in run.stderr else run.stderr.strip()[-300:]


class TLSTest(harness.IssuerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.issuers = {}
        for kind, key in (("ec", ec.generate_private_key(ec.SECP256R1())),
                          ("rsa", rsa.generate_private_key(65537, 2048))):
            directory = os.path.join(cls.tmp, kind)
            os.mkdir(directory)
            cert = harness.make_cert(directory, key)
            cls.issuers[kind] = harness.Issuer.configured(
                cls.tmp, cls.product.url, cert).start().wait_ready()

    def test_tls12_accepts_only_forward_secret_aead_suites(self):
        for kind, issuer in self.issuers.items():
            with self.subTest(kind):
                known = [c["name"] for c in client_context(issuer.cafile).get_ciphers()
                         if c["protocol"] == "TLSv1.2"]
                self.assertTrue(ACCEPTED[kind] <= set(known), known)
                accepted = {name for name in known
                            if handshake(issuer.port, client_context(issuer.cafile, name))}
                self.assertEqual(accepted, ACCEPTED[kind])

    def test_what_the_openssl_client_gets(self):
        for kind, issuer in self.issuers.items():
            sig = SIG[kind]
            rows = [
                # s_client arguments, the session agreed or REFUSED
                (["-tls1_2", "-cipher", "AES128-GCM-SHA256"], REFUSED),
                (["-tls1_2", "-cipher", "AES256-SHA256"], REFUSED),
                (["-tls1_2", "-cipher", "ECDHE-%s-AES128-SHA" % sig], REFUSED),
                (["-tls1_2", "-cipher", "ECDHE-%s-AES256-SHA384" % sig], REFUSED),
                (["-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"], REFUSED),
                (["-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"], REFUSED),
                (["-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"], REFUSED),
                (["-tls1_2", "-cipher", "ECDHE-%s-AES128-GCM-SHA256" % sig],
                 ("TLSv1.2", "ECDHE-%s-AES128-GCM-SHA256" % sig)),
                (["-tls1_2", "-cipher", "ECDHE-%s-CHACHA20-POLY1305" % sig],
                 ("TLSv1.2", "ECDHE-%s-CHACHA20-POLY1305" % sig)),
                (["-tls1_2"], ("TLSv1.2", "ECDHE-%s-AES256-GCM-SHA384" % sig)),
                (["-tls1_3"], ("TLSv1.3", "TLS_AES_256_GCM_SHA384")),
                (["-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"],
                 ("TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256")),
                ([], ("TLSv1.3", "TLS_AES_256_GCM_SHA384")),
            ]
            for args, want in rows:
                with self.subTest(kind, args=" ".join(args)):
                    self.assertEqual(s_client(issuer.port, issuer.cafile, *args), want)

    def test_tls13_serves_requests(self):
        for kind, issuer in self.issuers.items():
            with self.subTest(kind):
                ctx = client_context(issuer.cafile, version=ssl.TLSVersion.TLSv1_3)
                with socket.create_connection(("127.0.0.1", issuer.port), timeout=10) as raw:
                    with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                        s.sendall(b"GET /nope HTTP/1.1\r\nHost: localhost\r\n"
                                  b"Connection: close\r\n\r\n")
                        answer = b""
                        while chunk := s.recv(65536):
                            answer += chunk
                self.assertTrue(answer.startswith(b"HTTP/1.1 404 "), answer[:80])


if __name__ == "__main__":
    harness.main()
