#!/usr/bin/env python3
"""JWT connections' key sets as identity providers publish them, through the
built issuer: keys it cannot read beside the signing keys (an X25519
encryption key, a secp256k1 key, an ML-DSA "AKP" key), inline and by URL;
a fetched set no key of which can verify a token (symmetric, encryption
only, empty), which fails like a failed fetch; a key-set URL carrying a user name and password, which the fetch sends and
no log line shows; and the README's Cedar policy for issuer and audience."""

import base64
import os
import re
import time

import harness
from fake_product import JWT, JWT_STATIC, ECKey, OKPKey, RSAKey

TEAM = "acme"
PASSWORD = "s3cr3t-" + base64.b32encode(os.urandom(10)).decode().lower()
USER = "jwks-reader"


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def foreign_keys() -> list[dict]:
    """Keys real providers publish that the issuer does not read."""
    x25519 = OKPKey.generate_key("X25519").as_dict(private=False)
    x25519.update({"kid": "x25519-enc", "use": "enc"})
    k1 = ECKey.generate_key("secp256k1").as_dict(private=False)
    k1.update({"kid": "secp256k1-sig", "use": "sig", "alg": "ES256K"})
    akp = {"kty": "AKP", "alg": "ML-DSA-44", "kid": "ml-dsa-44", "use": "sig",
           "pub": b64url(os.urandom(1312))}
    return [x25519, k1, akp]


def readme_policy() -> str:
    with open(os.path.join(harness.ROOT, "README.md")) as f:
        m = re.search(r"```cedar\n(.*?)```", f.read(), re.S)
    assert m, "README.md has no cedar example"
    return m.group(1)


def key_material(keys: list[dict]) -> list[str]:
    return [k[m] for k in keys for m in ("x", "y", "pub", "n") if m in k]


class KeySetTest(harness.IssuerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.issuer = cls.start_issuer({
            # A set that cannot serve fails its first load after this; a set
            # in use is fetched again every second.
            "TOKEN_ISSUER_JWKS_REGISTER_TIMEOUT": "3s",
            "TOKEN_ISSUER_JWKS_MIN_REFRESH_INTERVAL": "1s",
            "TOKEN_ISSUER_JWKS_MAX_REFRESH_INTERVAL": "1s",
        })

    def issue(self, conn, token):
        return self.issuer.issue(TEAM, conn.name, {"credential_type": "jwt", "jwt": token})

    def assertIssued(self, conn, token):
        status, _, answer = self.issue(conn, token)
        self.assertEqual(status, 200, answer)
        _, claims = harness.verify_token(answer["token"], self.product.issuer_public_key())
        self.assertEqual(claims["brenvix.cn"], conn.name)

    def assertRefused(self, conn, token, status, code):
        got, _, answer = self.issue(conn, token)
        self.assertEqual((got, answer.get("code")), (status, code), answer)
        return answer

    def debug_lines(self, prefix, **attrs):
        """The Debug lines starting with `prefix` (with the given
        attributes), once there is one."""
        return self.issuer.wait_lines(
            lambda l: l.get("L") == "DEBUG" and l.get("M", "").startswith(prefix)
            and all(l.get(k) == v for k, v in attrs.items()))

    def test_a_url_with_a_password_is_fetched_with_it_and_never_logged(self):
        conn = self.product.add_connection(TEAM, "pw-jwt", JWT, jwks_userinfo=USER + ":" + PASSWORD)
        self.assertIn(PASSWORD, conn.jwks_url)
        self.assertIssued(conn, conn.mint_jwt())
        fetches = [r for r in self.product.requests("jwks") if r["connection"] == conn.name]
        self.assertTrue(fetches)
        want = "Basic " + base64.b64encode((USER + ":" + PASSWORD).encode()).decode()
        self.assertEqual(fetches[0]["headers"].get("authorization"), want)

        # A set the server refuses to these credentials: the fetch fails, its
        # failure is logged, and the request is refused 2003 after the wait.
        refused = self.product.add_connection(TEAM, "pw-refused", JWT,
                                              jwks_userinfo=USER + ":" + PASSWORD)
        refused.jwks_userinfo = USER + ":another"
        answer = self.assertRefused(refused, refused.mint_jwt(), 404, 2003)
        self.assertNotIn(PASSWORD, str(answer))
        shown = "http://xxxxx@127.0.0.1:%d/jwks/%s/pw-refused" % (self.product.port, TEAM)
        failure = "failed to fetch key set from %s: unexpected status 401" % shown
        self.issuer.wait_lines(lambda l: l.get("M") == failure)
        registered = [l for l in self.issuer.log_lines() if l.get("M") == "JWKS URL registered"
                      and "pw-jwt" in l.get("url", "")]
        self.assertEqual([l["url"] for l in registered],
                         ["http://xxxxx@127.0.0.1:%d/jwks/%s/pw-jwt" % (self.product.port, TEAM)])

        log = self.issuer.log_text()
        self.assertIn("xxxxx@127.0.0.1", log)
        self.assertNotIn(PASSWORD, log)
        self.assertNotIn(USER, log)
        self.assertNotIn(base64.b64encode((USER + ":" + PASSWORD).encode()).decode(), log)

    def test_keys_it_cannot_read_beside_the_signing_key_by_url(self):
        extra = foreign_keys()
        conn = self.product.add_connection(TEAM, "mixed-jwt", JWT, extra_keys=extra)
        self.assertIssued(conn, conn.mint_jwt())
        self.assertIssued(conn, conn.mint_jwt())
        # A token naming one of the keys left out finds no key of that id.
        self.assertRefused(conn, conn.mint_jwt(kid="ml-dsa-44"), 400, 2116)
        prefix = "jwks: %s: left out 3 key(s) that cannot be read: " % conn.jwks_url
        text = self.debug_lines(prefix)[0]["M"]
        for want in ('key 0 (kid "x25519-enc"): jwk: unsupported curve "X25519"',
                     'key 1 (kid "secp256k1-sig"): jwk: unsupported curve "secp256k1"',
                     'key 2 (kid "ml-dsa-44"): jwk: unsupported key type "AKP"'):
            self.assertIn(want, text)
        log = self.issuer.log_text()
        for material in key_material(extra):
            self.assertNotIn(material, log)

    def test_keys_it_cannot_read_beside_the_signing_key_inline(self):
        extra = foreign_keys()
        conn = self.product.add_connection(TEAM, "mixed-static", JWT_STATIC, extra_keys=extra)
        for _ in range(3):
            self.assertIssued(conn, conn.mint_jwt())
        self.assertRefused(conn, conn.mint_jwt(kid="x25519-enc"), 400, 2116)
        lines = self.debug_lines("inline key set: keys that cannot be read",
                                 wlConnID=conn.connection_id)
        self.assertEqual(len(lines), 1, "named once for the connection's record")
        self.assertEqual(lines[0]["component"], "JWTAuthenticator")
        self.assertEqual(lines[0]["skippedKeys"], [
            'key 0 (kid "x25519-enc"): jwk: unsupported curve "X25519"',
            'key 1 (kid "secp256k1-sig"): jwk: unsupported curve "secp256k1"',
            'key 2 (kid "ml-dsa-44"): jwk: unsupported key type "AKP"',
        ])
        log = self.issuer.log_text()
        for material in key_material(extra):
            self.assertNotIn(material, log)

    def test_a_set_of_only_unreadable_keys_is_refused(self):
        inline = self.product.add_connection(TEAM, "none-static", JWT_STATIC,
                                             extra_keys=foreign_keys(), publish_own_key=False)
        started = time.monotonic()
        self.assertRefused(inline, inline.mint_jwt(), 404, 2003)
        self.assertLess(time.monotonic() - started, 2.5, "an inline set is refused at once")
        by_url = self.product.add_connection(TEAM, "none-jwt", JWT, extra_keys=foreign_keys(),
                                             publish_own_key=False)
        self.assertRefused(by_url, by_url.mint_jwt(), 404, 2003)
        failure = "failed to parse key set from %s: no key of the set can be read: key 0 of " \
                  "the set: " % by_url.jwks_url
        self.issuer.wait_lines(
            lambda l: l.get("L") == "ERROR" and l.get("M", "").startswith(failure))

    def test_a_set_no_key_of_which_can_verify_fails_like_a_failed_fetch(self):
        oct_key = {"kty": "oct", "kid": "hmac", "alg": "HS256", "k": b64url(os.urandom(32))}
        rsa_enc = RSAKey.generate_key(2048).as_dict(private=False)
        rsa_enc.update({"kid": "rsa-enc", "use": "enc", "alg": "RSA-OAEP-256"})
        ec_enc = ECKey.generate_key("P-256").as_dict(private=False)
        ec_enc.update({"kid": "ec-enc", "use": "enc"})
        unusable = {"oct": [oct_key], "enc": [rsa_enc, ec_enc], "empty": []}
        for name, keys in unusable.items():
            with self.subTest(name):
                # A set in use turns unusable: its JWTs keep verifying
                # against the last good set while the fetches fail.
                conn = self.product.add_connection(TEAM, "turns-" + name, JWT)
                self.assertIssued(conn, conn.mint_jwt())
                self.product.update(TEAM, conn.name, extra_keys=keys, publish_own_key=False)
                self.wait_unusable_fetch(conn)
                self.assertIssued(conn, conn.mint_jwt())
                # A first load whose set is unusable fails as a failed fetch does.
                first = self.product.add_connection(TEAM, "first-" + name, JWT, extra_keys=keys,
                                                    publish_own_key=False)
                self.assertRefused(first, first.mint_jwt(), 404, 2003)
                self.wait_unusable_fetch(first)
        log = self.issuer.log_text()
        for material in key_material([rsa_enc, ec_enc]) + [oct_key["k"]]:
            self.assertNotIn(material, log)

    def wait_unusable_fetch(self, conn):
        failure = "failed to use key set from %s: no key of the set can verify a token" \
                  % conn.jwks_url
        self.issuer.wait_lines(
            lambda l: l.get("L") == "ERROR" and l.get("M", "").startswith(failure))

    def test_a_set_in_use_that_gains_an_unreadable_key_keeps_verifying(self):
        conn = self.product.add_connection(TEAM, "rotating-jwt", JWT)
        self.assertIssued(conn, conn.mint_jwt())
        # The provider publishes its next signing key and an ML-DSA key.
        next_key = RSAKey.generate_key(2048)
        published = next_key.as_dict(private=False)
        published.update({"kid": "idp-rsa-next", "use": "sig", "alg": "RS256"})
        self.product.update(TEAM, conn.name, extra_keys=foreign_keys() + [published])
        deadline = time.monotonic() + 20
        while True:
            status, _, answer = self.issue(conn, conn.mint_jwt(key=next_key, kid="idp-rsa-next"))
            if status == 200 or time.monotonic() > deadline:
                break
            self.assertEqual(answer.get("code"), 2116, answer)  # not fetched yet
            time.sleep(0.2)
        self.assertEqual(status, 200, answer)
        self.assertIssued(conn, conn.mint_jwt())  # the old key still verifies

    def test_the_readme_policy_checks_issuer_and_audience(self):
        conn = self.product.add_connection(TEAM, "readme-policy", JWT_STATIC,
                                           cedar_policy=readme_policy())
        iss, aud = "https://idp.example.com", "brenvix-token-issuer"
        self.assertIssued(conn, conn.mint_jwt({"iss": iss, "aud": aud}))
        self.assertIssued(conn, conn.mint_jwt({"iss": iss, "aud": [aud, "other"]}))
        for claims in ({"iss": "https://idp.fake.invalid", "aud": aud},
                       {"iss": iss, "aud": "other"},
                       {"iss": None, "aud": aud},
                       {"iss": iss, "aud": None}):
            with self.subTest(claims):
                self.assertRefused(conn, conn.mint_jwt(claims), 400, 2120)


if __name__ == "__main__":
    harness.main()
