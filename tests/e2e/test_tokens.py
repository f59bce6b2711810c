#!/usr/bin/env python3
"""Tokens from the built issuer for each connection type that runs locally,
checked with joserfc against the key the issuer registered with; the
registration request as the product receives it; credentials the issuer
must refuse."""

import base64
import json
import os
import re
import shutil
import subprocess
import sys
import time

import harness
from fake_product import API_KEY, AWS_IAM, JWT, JWT_STATIC

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
TEAM = "acme"


class TokenTest(harness.IssuerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        p = cls.product
        cls.jwt = p.add_connection(TEAM, "ci-jwt", JWT, token_ttl=600)
        cls.static = p.add_connection(TEAM, "ci-static", JWT_STATIC, cedar_policy="",
                                      with_signature=False)
        cls.apikey = p.add_connection(
            TEAM, "ci-apikey", API_KEY, token_ttl=120,
            cedar_policy='permit(principal, action, resource) when { principal.env == "prod" };')
        cls.key = cls.apikey.add_api_key({"env": "prod", "team": "payments"}, version=3)
        cls.issuer = cls.start_issuer()
        # The issuer registers on its first request; its key identifies its
        # registrations from then on.
        status, _, answer = cls.issuer.issue(
            TEAM, cls.static.name, {"credential_type": "jwt", "jwt": cls.static.mint_jwt()})
        assert status == 200, answer
        cls.issuer_key = cls.product.registrations(cls.static.name)[0]["json"]["public_key"]

    def registration_answer(self, name, key=None):
        """The first become-issuer exchange of a connection by one issuer
        (this class's unless `key` names another): the request as the fake
        got it and the answer it sent."""
        key = key or self.issuer_key
        regs = [r for r in self.product.registrations(name)
                if (r["json"] or {}).get("public_key") == key]
        self.assertTrue(regs, "no registration of %s" % name)
        return regs[0]

    def test_token_for_each_connection_type(self):
        now = int(time.time())
        rows = [
            # team in the path, connection, body, identity in the subject, workload fields
            ("acme", self.jwt,
             {"credential_type": "jwt", "role_hint": "deployer",
              "jwt": self.jwt.mint_jwt({"namespace": "ci", "count": 3, "brenvix.tn": "evil",
                                        "Brenvix.Team": "x"})},
             "system:serviceaccount:ci:builder",
             {"namespace": "ci", "x-brenvix.tn": "evil", "x-Brenvix.Team": "x"}),
            ("ACME", self.static,
             {"credential_type": "jwt", "role_hint": "",
              "jwt": self.static.mint_jwt({"sub": "assumed-role/Deploy Role"})},
             "assumed-role%2FDeploy%20Role", None),
            ("acme", self.apikey, {"credential_type": "api_key", "api_key": self.key.text},
             self.key.record_id, {"env": "prod", "team": "payments"}),
        ]
        issuer_ids = set()
        tokens = []
        for team, conn, body, subject_identity, wl in rows:
            with self.subTest(conn.type):
                status, headers, answer = self.issuer.issue(team, conn.name, body)
                self.assertEqual(status, 200, answer)
                self.assertEqual(sorted(answer), ["token"])
                tokens.append(answer["token"])
                self.assertTrue(headers.get("request-id"))
                reg = self.registration_answer(conn.name)
                header_raw, claims = harness.verify_token(answer["token"], self.issuer_key)
                proof = reg["answer"].get("signature", "")
                if conn.with_signature:
                    # The proof is the product's signature over this issuer's key.
                    self.assertRegex(proof, r"^[\w-]+\.[\w-]+\.[\w-]+$")
                self.assertEqual(
                    header_raw,
                    ('{"alg":"EdDSA","jwk_proof":"%s","typ":"JWT+BVXAT"}' % proof).encode())

                self.assertEqual(claims["sub"], "bvx://acme/%s/%s" % (conn.name, subject_identity))
                self.assertEqual(claims["brenvix.tn"], "acme")
                self.assertEqual(claims["brenvix.cn"], conn.name)
                self.assertEqual(claims["brenvix.cid"], conn.connection_id)
                self.assertEqual(claims["brenvix.tid"], conn.team_id)
                self.assertIsInstance(claims["aud"], list)
                self.assertEqual(len(claims["aud"]), 1)
                self.assertTrue(claims["aud"][0])
                self.assertRegex(claims["iss"], UUID4)
                self.assertRegex(claims["jti"], UUID4)
                issuer_ids.add(claims["iss"])
                self.assertLessEqual(abs(claims["iat"] - now), 30)
                self.assertIn(claims["exp"] - claims["iat"], (conn.token_ttl, conn.token_ttl + 1))
                self.assertIn(claims["iat"] - claims["nbf"], (59, 60))
                if body.get("role_hint"):
                    self.assertEqual(claims["brenvix.rh"], body["role_hint"])
                else:
                    self.assertNotIn("brenvix.rh", claims)
                if wl is None:
                    self.assertNotIn("brenvix.wl", claims)
                else:
                    self.assertEqual(claims["brenvix.wl"], wl)
                expected = {"aud", "brenvix.cid", "brenvix.cn", "brenvix.tid", "brenvix.tn", "exp",
                            "iat", "iss", "jti", "nbf", "sub"}
                expected |= {"brenvix.rh"} if body.get("role_hint") else set()
                expected |= {"brenvix.wl"} if wl else set()
                self.assertEqual(set(claims), expected)
        self.assertEqual(len(issuer_ids), 1, "one issuer id per process")
        self.assertNotLogged([body.get("jwt") or body.get("api_key") for _, _, body, _, _ in rows]
                             + tokens)

    def assertNotLogged(self, secrets):
        """No credential, token or secret-hash key shows up in the log."""
        pepper = self.apikey.pepper
        secrets = list(secrets) + [base64.b64encode(pepper).decode(),
                                   base64.urlsafe_b64encode(pepper).decode().rstrip("="),
                                   pepper.hex()]
        for r in self.product.registrations():
            cfg = (r.get("answer") or {}).get("api_key_config")
            if cfg:
                secrets.append(cfg["secret_hash_key"])
        log = self.issuer.log_text()
        self.assertTrue(log)
        for s in secrets:
            # Long credentials: their signature part alone is enough to leak.
            self.assertNotIn(s[-40:], log)

    def test_a_token_does_not_verify_with_another_key(self):
        status, _, answer = self.issuer.issue(
            TEAM, self.jwt.name, {"credential_type": "jwt", "jwt": self.jwt.mint_jwt()})
        self.assertEqual(status, 200, answer)
        other = harness.OKPKey.generate_key("Ed25519").as_dict(private=False)
        with self.assertRaises(Exception):
            harness.verify_token(answer["token"], other)

    def test_registration_request(self):
        status, _, answer = self.issuer.issue(
            TEAM, self.apikey.name, {"credential_type": "api_key", "api_key": self.key.text})
        self.assertEqual(status, 200, answer)
        reg = self.registration_answer(self.apikey.name)
        self.assertEqual(reg["method"], "POST")
        self.assertEqual(reg["path"], "/v1/_internal/teams/acme/connections/workloads/ci-apikey"
                                      "/become-issuer")
        h = reg["headers"]
        self.assertEqual(h.get("content-type"), "application/json")
        self.assertEqual(h.get("accept"), "application/json")
        self.assertIn("if-none-match", h, "a first registration sends an empty If-None-Match")
        self.assertEqual(h["if-none-match"], "")
        self.assertNotIn("authorization", h)
        body = reg["json"]
        self.assertEqual(sorted(body), ["encryption_public_key", "public_key"])
        self.assertEqual(sorted(body["public_key"]), ["crv", "kty", "x"])
        self.assertEqual(body["public_key"]["kty"], "OKP")
        self.assertEqual(body["public_key"]["crv"], "Ed25519")
        self.assertEqual(len(harness.b64url_decode(body["public_key"]["x"])), 32)
        self.assertEqual(sorted(body["encryption_public_key"]), ["e", "kty", "n"])
        self.assertEqual(body["encryption_public_key"]["kty"], "RSA")
        self.assertGreaterEqual(len(harness.b64url_decode(body["encryption_public_key"]["n"])), 256)
        # One key pair per process: every registration sends the same keys.
        for other in self.product.registrations():
            if other["json"]["public_key"] == self.issuer_key:
                self.assertEqual(other["json"], body)
        # The API key's record was fetched by connection id and credential id.
        fetches = [r for r in self.product.requests("api-key")
                   if r["credential"] == self.key.credential_id]
        self.assertTrue(fetches)
        self.assertEqual(fetches[0]["path"],
                         "/v1/_internal/teams/acme/connections/workloads/%s/api-keys/%s"
                         % (self.apikey.connection_id, self.key.credential_id))
        self.assertEqual(fetches[0]["headers"].get("if-none-match"), "")

    def test_refused_credentials(self):
        p = self.product
        denied = p.add_connection(TEAM, "ci-denied", JWT_STATIC,
                                  cedar_policy="forbid(principal, action, resource);")
        other_api = p.add_connection(TEAM, "ci-apikey-other", API_KEY)
        foreign_key = other_api.add_api_key()
        wrong_secret = self.apikey.add_api_key()
        wrong_secret.secret = bytes(32)  # the product's record now hashes another secret
        unknown_key = self.apikey.add_api_key()
        del self.apikey.api_keys[unknown_key.credential_id]
        wrong_claim = self.apikey.add_api_key({"env": "dev"})
        stranger = harness.fake_product.ECKey.generate_key("P-256")
        rows = [
            ("unknown connection", "nope", {"credential_type": "jwt", "jwt": "a.b.c"}, 404, 2003),
            ("api key for a jwt connection", self.jwt.name,
             {"credential_type": "api_key", "api_key": self.key.text}, 400, 2106),
            ("jwt with an unknown kid", self.jwt.name,
             {"credential_type": "jwt", "jwt": self.jwt.mint_jwt(kid="rotated-away")}, 400, 2116),
            ("expired jwt", self.jwt.name,
             {"credential_type": "jwt", "jwt": self.jwt.mint_jwt({"exp": int(time.time()) - 5})},
             400, 2108),
            ("jwt signed by a stranger", self.static.name,
             {"credential_type": "jwt", "jwt": self.static.mint_jwt(key=stranger)}, 400, 2109),
            ("jwt without the identity claim", self.static.name,
             {"credential_type": "jwt", "jwt": self.static.mint_jwt({"sub": None})}, 400, 2114),
            ("policy forbids", denied.name,
             {"credential_type": "jwt", "jwt": denied.mint_jwt()}, 400, 2120),
            ("api key of another connection", self.apikey.name,
             {"credential_type": "api_key", "api_key": foreign_key.text}, 400, 2124),
            ("api key with a wrong secret", self.apikey.name,
             {"credential_type": "api_key", "api_key": wrong_secret.text}, 400, 2125),
            ("api key the product does not know", self.apikey.name,
             {"credential_type": "api_key", "api_key": unknown_key.text}, 404, 2121),
            ("api key claims the policy denies", self.apikey.name,
             {"credential_type": "api_key", "api_key": wrong_claim.text}, 400, 2120),
            ("malformed api key", self.apikey.name,
             {"credential_type": "api_key", "api_key": "bvxkey_v1_abc"}, 400, 2123),
        ]
        for what, name, body, status, code in rows:
            with self.subTest(what):
                got, _, answer = self.issuer.issue(TEAM, name, body)
                self.assertEqual((got, answer.get("code")), (status, code), answer)
                self.assertEqual(sorted(answer), ["code", "error"])
        self.assertTrue(self.issuer.alive())
        self.assertNotLogged(body.get("jwt") or body.get("api_key") for _, _, body, _, _ in rows
                             if len(body.get("jwt") or body.get("api_key")) > 40)

    def test_presigned_request_signing_connection_headers_is_refused(self):
        # A request presigned by botocore, then given a header about the
        # connection or the framing and that header's name in SignedHeaders
        # (a hand-made request can; AWS's signers never sign these). It is
        # refused with the validator's code, before anything goes to STS.
        conn = self.product.add_connection(TEAM, "ci-aws", AWS_IAM, cedar_policy="")
        presign = os.path.join(harness.ROOT, "tests", "fixtures", "sts", "presign.py")
        signed = json.loads(subprocess.run([sys.executable, presign, "--region", "us-east-1"],
                                           check=True, capture_output=True).stdout)
        rows = [("Transfer-Encoding", "gzip"), ("Transfer-Encoding", "chunked"),
                ("Connection", "Upgrade"), ("Upgrade", "h2c"), ("TE", "trailers"),
                ("Keep-Alive", "timeout=5"), ("Trailer", "X-Amz-Date"),
                ("Proxy-Authorization", "Basic dXNlcjpwYXNz")]
        for name, value in rows:
            with self.subTest(name=name, value=value):
                headers = {k: list(v) for k, v in signed["headers"].items()}
                headers[name] = [value]
                auth = headers["Authorization"][0]
                listed = re.search(r"SignedHeaders=([^,]*)", auth).group(1)
                headers["Authorization"] = [auth.replace(
                    "SignedHeaders=" + listed,
                    "SignedHeaders=" + ";".join(sorted(listed.split(";") + [name.lower()])))]
                body = {"credential_type": "aws_iam", "aws_signed_request": {
                    "method": "POST",
                    "headers": base64.b64encode(json.dumps(headers).encode()).decode(),
                    "body": base64.b64encode(signed["body"].encode()).decode()}}
                status, got, answer = self.issuer.issue(TEAM, conn.name, body)
                self.assertEqual((status, answer.get("code")), (400, 2126), answer)
                line = self.issuer.wait_log("cannot extract identity doc",
                                            request_id=got.get("request-id"))
                self.assertIn("signed header %s is not accepted" % name.lower(),
                              line.get("error", ""))
        self.assertTrue(self.issuer.alive())

    def test_presigned_request_signing_a_look_alike_of_its_own_header_is_refused(self):
        # botocore signs an X-Amz_Date beside its own X-Amz-Date: a front
        # end that reads `_` as `-` would see two dates. Refused with the
        # validator's code while the identity document is read, before
        # there is a request to send to STS.
        conn = self.product.add_connection(TEAM, "ci-aws-look-alike", AWS_IAM, cedar_policy="")
        presign = os.path.join(harness.ROOT, "tests", "fixtures", "sts", "presign.py")
        signed = json.loads(subprocess.run(
            [sys.executable, presign, "--region", "us-east-1",
             "--header", "X-Amz_Date=20200101T000000Z"],
            check=True, capture_output=True).stdout)
        self.assertIn("x-amz-date;x-amz_date", signed["headers"]["Authorization"][0])
        body = {"credential_type": "aws_iam", "aws_signed_request": {
            "method": "POST",
            "headers": base64.b64encode(json.dumps(signed["headers"]).encode()).decode(),
            "body": base64.b64encode(signed["body"].encode()).decode()}}
        status, got, answer = self.issuer.issue(TEAM, conn.name, body)
        self.assertEqual((status, answer.get("code")), (400, 2126), answer)
        line = self.issuer.wait_log("cannot extract identity doc",
                                    request_id=got.get("request-id"))
        self.assertIn("signed header x-amz_date is not accepted beside x-amz-date",
                      line.get("error", ""))

    def test_two_processes_have_their_own_keys_and_ids(self):
        body = {"credential_type": "jwt", "jwt": self.static.mint_jwt()}
        status, _, first = self.issuer.issue(TEAM, self.static.name, body)
        self.assertEqual(status, 200, first)
        first_key = self.issuer_key
        second = self.start_issuer()
        try:
            status, _, answer = second.issue(TEAM, self.static.name, body)
            self.assertEqual(status, 200, answer)
            second_key = self.product.registrations(self.static.name)[-1]["json"]["public_key"]
            self.assertNotEqual(first_key, second_key)
            _, claims1 = harness.verify_token(first["token"], first_key)
            _, claims2 = harness.verify_token(answer["token"], second_key)
            with self.assertRaises(Exception):
                harness.verify_token(first["token"], second_key)
            self.assertNotEqual(claims1["iss"], claims2["iss"])
        finally:
            second.stop()


class ReadmeRequestTest(harness.IssuerTestCase):
    """The README's issue-token requests, run as they stand with curl."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.issuer = cls.start_issuer()

    def run_readme(self, command: str, **env) -> subprocess.CompletedProcess:
        env.update({"ISSUER": "https://localhost:%d" % self.issuer.port,
                    "CA": self.issuer.cafile, "TEAM": TEAM})
        return harness.run_shell(command, env, self.tmp)

    def test_the_jwt_and_api_key_requests(self):
        if not shutil.which("curl"):
            self.skipTest("no curl")
        [block, _] = harness.readme_blocks("Issuing a token")
        jwt_request, key_request = harness.readme_commands(block)
        p = self.product
        jwt = p.add_connection(TEAM, "readme-jwt", JWT)
        apikey = p.add_connection(TEAM, "readme-key", API_KEY)
        key = apikey.add_api_key()
        for name, command, env in (
                ("jwt", jwt_request, {"CONNECTION": jwt.name, "JWT": jwt.mint_jwt()}),
                ("api_key", key_request, {"CONNECTION": apikey.name, "API_KEY": key.text})):
            with self.subTest(name):
                run = self.run_readme(command, **env)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                _, claims = harness.verify_token(json.loads(run.stdout)["token"],
                                                 p.issuer_public_key())
                self.assertEqual(claims["brenvix.cn"], env["CONNECTION"])
        self.assertEqual(claims["brenvix.rh"], "deployer")

    def test_the_aws_iam_request_has_the_shape_the_api_takes(self):
        [_, block] = harness.readme_blocks("Issuing a token")
        try:
            import botocore  # noqa: F401
        except ImportError:
            self.skipTest("no botocore")
        # Only the request is made here: it names a connection the product
        # does not know, so nothing is sent to STS. The credentials are
        # made up, and nothing asks an instance metadata service.
        run = self.run_readme(block, CONNECTION="no-such-aws-connection",
                              AWS_ACCESS_KEY_ID="AKIAIOSFODNN7EXAMPLE",
                              AWS_SECRET_ACCESS_KEY="wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                              AWS_EC2_METADATA_DISABLED="true", AWS_CONFIG_FILE="/dev/null",
                              AWS_SHARED_CREDENTIALS_FILE="/dev/null")
        with open(os.path.join(self.tmp, "request.json")) as f:
            request = json.load(f)
        signed = request["aws_signed_request"]
        self.assertEqual(request["credential_type"], "aws_iam")
        self.assertEqual(signed["method"], "POST")
        self.assertEqual(base64.b64decode(signed["body"]),
                         b"Action=GetCallerIdentity&Version=2011-06-15")
        headers = json.loads(base64.b64decode(signed["headers"]))
        self.assertRegex(headers["Host"][0], r"^sts(\.us-east-1)?\.amazonaws\.com$")
        self.assertTrue(headers["Authorization"][0].startswith("AWS4-HMAC-SHA256 "))
        # The API took the body: the answer is about the connection.
        self.assertNotEqual(run.returncode, 0)
        self.assertEqual(json.loads(run.stdout).get("code"), 2003, run.stdout + run.stderr)


if __name__ == "__main__":
    harness.main()
