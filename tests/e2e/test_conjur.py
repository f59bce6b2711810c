#!/usr/bin/env python3
"""The Conjur-compatible API of the built issuer: logins relayed to an
issue-token endpoint and answered with a real token (checked with joserfc),
refused logins with their Conjur bodies, static secrets read through the
fake product's vault and decrypted by the relay, and the no-cache headers
of the answers under "/conjur"."""

import base64
import concurrent.futures
import http.client
import json
import os
import signal
import urllib.parse

import harness
from fake_product import API_KEY, JWT_STATIC

TEAM = "acme"
ACCOUNT = "myorg"
NO_CACHE = {
    "expires": "0",
    "cache-control": "no-store, no-cache, must-revalidate, private",
    "pragma": "no-cache",
    "x-content-type-options": "nosniff",
}

# Placeholders in braces are the mapping file's own; %(...)s are filled here.
MAPPING = """
defaults {
  team           = "%(team)s"
  brenvix_url    = "%(url)s"
  conjur_account = "%(account)s"
}

secrets {
  override "db-password" {
    conjur_path    = "prod/db/password"
    type           = "static_secret"
    resource_group = "rg-prod"
    project        = "payments"
    folder         = "db"
    secret_name    = "postgres"
  }

  # Fits both routes: the batch route passes account and kind in front.
  rule "key-value" {
    priority       = 10
    regexp         = "^(?:%(account)s:variable:)?kv/(?P<project>[a-z-]+)/(?P<name>[a-z-]+)/(?P<attribute>[a-z_]+)$"
    type           = "static_secret"
    resource_group = "rg-prod"
    project        = "{project}"
    secret_name    = "{name}"
  }
}

identities {
  rule "api-key-hosts" {
    priority            = 10
    regexp              = "^host/(?P<conn>[a-z-]+)$"
    workload_connection = "{conn}"
    role_hint           = "deployer"
    identity            = "host/{conn}"
  }

  rule "jwt-hosts" {
    priority            = 20
    conjur_service      = "k8s"
    regexp              = "^host/(?P<conn>[a-z-]+)$"
    workload_connection = "{conn}"
    role_hint           = "reader"
    identity            = "host/{conn}"
  }
%(extra_rules)s
}
"""


def write_mapping(path, url, extra_rules=""):
    with open(path, "w") as f:
        f.write(MAPPING % {"team": TEAM, "url": url, "account": ACCOUNT,
                           "extra_rules": extra_rules})


def conjur_env(mapping_path, **extra):
    env = {
        "TOKEN_ISSUER_CONJUR_API_ENABLED": "true",
        "TOKEN_ISSUER_CONJUR_MIMIC_CONFIG_PATH": mapping_path,
        # The relay needs a few RSA keys, not the default pool of 1000.
        "TOKEN_ISSUER_KEYGEN_WORKERS": "1",
        "TOKEN_ISSUER_KEYGEN_BUFFER_SIZE": "2",
    }
    env.update(extra)
    return env


def conjur_body(code, error):
    """A Conjur error answer's body, byte for byte."""
    return (json.dumps({"code": code, "error": error}, separators=(",", ":")) + "\n").encode()


def b64(text):
    return base64.b64encode(text.encode()).decode()


def esc(text):
    return urllib.parse.quote(text, safe="")


class Conjur:
    """Requests to an issuer's "/conjur" routes. The standard client would
    add "Accept-Encoding: identity", which the API's document refuses, so
    headers are exactly the ones given (a list allows repeats)."""

    def __init__(self, issuer, tls=True):
        self.issuer = issuer
        self.tls = tls

    def call(self, method, path, body=None, headers=()):
        if self.tls:
            conn = http.client.HTTPSConnection("127.0.0.1", self.issuer.port, timeout=30,
                                               context=self.issuer.tls_context())
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.issuer.port, timeout=30)
        try:
            conn.putrequest(method, "/conjur" + path, skip_accept_encoding=True)
            items = headers.items() if isinstance(headers, dict) else headers
            for k, v in items:
                conn.putheader(k, v)
            if body is not None:
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            r = conn.getresponse()
            data = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, data
        finally:
            conn.close()

    def login(self, login, api_key, account=ACCOUNT, base64_answer=False, headers=()):
        h = [("Content-Type", "text/plain")] + list(headers)
        if base64_answer:
            h.append(("Accept-Encoding", "base64"))
        return self.call("POST", "/authn/%s/%s/authenticate" % (esc(account), esc(login)),
                         api_key.encode(), h)

    def login_jwt(self, service, login, token, account=ACCOUNT, base64_answer=False):
        h = [("Content-Type", "application/x-www-form-urlencoded")]
        if base64_answer:
            h.append(("Accept-Encoding", "base64"))
        return self.call("POST", "/authn-jwt/%s/%s/%s/authenticate"
                         % (esc(service), esc(account), esc(login)),
                         urllib.parse.urlencode({"jwt": token}).encode(), h)

    def read(self, identifier, authorization, kind="variable"):
        h = {"Authorization": authorization} if authorization is not None else {}
        return self.call("GET", "/secrets/%s/%s/%s" % (ACCOUNT, kind, esc(identifier)), None, h)

    def read_many(self, ids, authorization):
        return self.call("GET", "/secrets?variable_ids=" + esc(ids), None,
                         {"Authorization": authorization})


def token_header(token):
    """What a Conjur client sends: the token, base64 encoded and quoted."""
    return 'Token token="%s"' % b64(token)


class ConjurTest(harness.IssuerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        p = cls.product
        cls.apikey = p.add_connection(
            TEAM, "ci-apikey", API_KEY,
            cedar_policy='permit(principal, action, resource) when { principal.env == "prod" };')
        cls.key = cls.apikey.add_api_key({"env": "prod"})
        cls.jwt = p.add_connection(TEAM, "ci-jwt", JWT_STATIC, cedar_policy="")
        cls.db = p.add_secret(TEAM, "rg-prod", "payments", "postgres",
                              {"password": 'p4ss <&> "q" \u00e9', "username": "app"}, folder="db")
        cls.api = p.add_secret(TEAM, "rg-prod", "payments", "api",
                               {"username": "svc", "token": "t0k", "empty": ""})
        cls.mapping = os.path.join(cls.tmp, "mimic.hcl")
        write_mapping(cls.mapping, p.url)
        cls.issuer = harness.Issuer.configured(cls.tmp, p.url, cls.cert, conjur_env(cls.mapping))
        # The mapping names the fake product, whose issue-token endpoint hands
        # the relayed login on to this issuer over TLS.
        p.issue_token_upstream = ("https://127.0.0.1:%d" % cls.issuer.port, cls.cert[0])
        cls.issuer.start().wait_ready()
        cls.conjur = Conjur(cls.issuer)
        status, _, body = cls.conjur.login("host/ci-apikey", cls.key.text)
        assert status == 200, body
        cls.issuer_key = p.issuer_public_key()

    def tearDown(self):
        self.product.issue_token_answer = None

    # Helpers.
    def assertNoCache(self, headers):
        for k, v in NO_CACHE.items():
            self.assertEqual(headers.get(k), v, k)

    def assertConjurError(self, answer, status, code, error):
        got_status, headers, body = answer
        self.assertEqual((got_status, body), (status, conjur_body(code, error)))
        self.assertEqual(headers.get("content-type"), "application/json")
        self.assertNoCache(headers)

    def assertHostError(self, answer, status, code):
        """Refused before the Conjur service: the issue-token API's body
        (no code when the host's error writer answers)."""
        got_status, headers, body = answer
        decoded = json.loads(body)
        self.assertEqual((got_status, decoded.get("code")), (status, code), body)
        if code is None:
            self.assertEqual(sorted(decoded), ["error"])
        self.assertFalse(body.endswith(b"\n"))
        self.assertEqual(headers.get("content-type"), "application/json; charset=utf-8")
        if code != 1001:  # a path that meets no route never enters the "/conjur" group
            self.assertNoCache(headers)

    def token_of(self, answer, base64_answer):
        status, headers, body = answer
        self.assertEqual(status, 200, body)
        self.assertEqual(headers.get("content-type"), "text/plain")
        self.assertNoCache(headers)
        text = body.decode()
        return base64.b64decode(text, validate=True).decode() if base64_answer else text

    def claims_of(self, token):
        _, claims = harness.verify_token(token, self.issuer_key)
        return claims

    def relayed(self, connection):
        calls = self.product.requests("issue-token", connection)
        self.assertEqual(len(calls), 1, "one relayed login for %s" % connection)
        return calls[0]

    def login_token(self):
        return self.token_of(self.conjur.login("host/ci-apikey", self.key.text), False)

    # Logins.
    def test_api_key_login_is_relayed_and_answered_with_the_token(self):
        for base64_answer in (False, True):
            with self.subTest(base64_answer=base64_answer):
                self.product.clear_requests()
                token = self.token_of(self.conjur.login("host/ci-apikey", self.key.text,
                                                        base64_answer=base64_answer),
                                      base64_answer)
                claims = self.claims_of(token)
                self.assertEqual(claims["sub"], "bvx://acme/ci-apikey/%s" % self.key.record_id)
                self.assertEqual(claims["brenvix.cn"], "ci-apikey")
                self.assertEqual(claims["brenvix.rh"], "deployer")
                self.assertEqual(claims["brenvix.wl"], {"env": "prod"})
                call = self.relayed("ci-apikey")
                self.assertEqual(call["path"], "/v1/teams/acme/workloads/ci-apikey/issue_token")
                self.assertEqual(call["headers"].get("content-type"), "application/json")
                self.assertNotIn("authorization", call["headers"])
                self.assertEqual(list(json.loads(call["raw"]).items()),
                                 [("api_key", self.key.text), ("credential_type", "api_key"),
                                  ("role_hint", "deployer")])

    def test_jwt_login_is_relayed_and_answered_with_the_token(self):
        jwt = self.jwt.mint_jwt({"sub": "ns/builder"})
        for base64_answer in (False, True):
            with self.subTest(base64_answer=base64_answer):
                self.product.clear_requests()
                token = self.token_of(self.conjur.login_jwt("k8s", "host/ci-jwt", jwt,
                                                            base64_answer=base64_answer),
                                      base64_answer)
                claims = self.claims_of(token)
                self.assertTrue(claims["sub"].startswith("bvx://acme/ci-jwt/"), claims["sub"])
                self.assertEqual(claims["brenvix.cn"], "ci-jwt")
                self.assertEqual(claims["brenvix.rh"], "reader")
                call = self.relayed("ci-jwt")
                self.assertEqual(list(json.loads(call["raw"]).items()),
                                 [("credential_type", "jwt"), ("jwt", jwt), ("role_hint", "reader")])
        self.assertNotIn(jwt.split(".")[-1], self.issuer.log_text())

    def test_refused_logins(self):
        c = self.conjur
        wrong_secret = self.apikey.add_api_key({"env": "prod"})
        wrong_secret.secret = bytes(32)  # the product's record hashes another secret
        stranger = harness.fake_product.ECKey.generate_key("P-256")
        internal = (401, 500, "Internal error during authentication.")
        rows = [
            # what, request, fixed issue-token answer or None, status, code, error
            ("no identity rule for the login",
             lambda: c.login("host/Not_A_Conn", self.key.text), None,
             422, 6005, "no matching pattern found"),
            ("an account no rule accepts",
             lambda: c.login("host/ci-apikey", self.key.text, account="otherorg"), None,
             422, 6005, "no matching pattern found"),
            ("a JWT service no rule names",
             lambda: c.login_jwt("other", "host/ci-jwt", self.jwt.mint_jwt()), None,
             422, 6005, "no matching pattern found"),
            ("an empty jwt field",
             lambda: c.login_jwt("k8s", "host/ci-jwt", ""), None,
             422, 6004, "request body is required"),
            ("an API key whose secret the product does not hash",
             lambda: c.login("host/ci-apikey", wrong_secret.text), None, *internal),
            ("a JWT signed by a stranger",
             lambda: c.login_jwt("k8s", "host/ci-jwt", self.jwt.mint_jwt(key=stranger)), None,
             *internal),
            ("a connection the product does not know",
             lambda: c.login("host/ghost", self.key.text), None,
             404, 404, "Resource not found."),
            ("the endpoint answers 401",
             lambda: c.login("host/ci-apikey", self.key.text),
             (401, b'{"code":401,"error":"no"}', "application/json"),
             401, 401, "The API credentials provided are invalid."),
            ("the endpoint answers 403",
             lambda: c.login_jwt("k8s", "host/ci-jwt", self.jwt.mint_jwt()),
             (403, b'{"code":403,"error":"no"}', "application/json"),
             401, 403, "User does not have permission for this query."),
            ("the endpoint answers 502",
             lambda: c.login("host/ci-apikey", self.key.text),
             (502, b"bad gateway", "text/plain"), *internal),
            ("the endpoint answers 200 with an empty token",
             lambda: c.login("host/ci-apikey", self.key.text),
             (200, b'{"token":""}', "application/json"), *internal),
        ]
        for what, send, fixed, status, code, error in rows:
            with self.subTest(what):
                self.product.issue_token_answer = fixed
                self.assertConjurError(send(), status, code, error)
        self.product.issue_token_answer = None
        self.assertTrue(self.issuer.alive())
        log = self.issuer.log_text()
        for secret in (self.key.text, wrong_secret.text):
            self.assertNotIn(secret[-40:], log)

    def test_requests_refused_before_the_service(self):
        c = self.conjur
        key = self.key.text.encode()
        auth = {"Authorization": token_header(self.login_token())}
        login = "/authn/myorg/host%2Fci-apikey/authenticate"
        form = [("Content-Type", "application/x-www-form-urlencoded")]
        rows = [
            ("Accept-Encoding other than base64",
             ("POST", login, key, [("Accept-Encoding", "gzip")]), 400, 1002),
            ("Accept-Encoding twice",
             ("POST", login, key, [("Accept-Encoding", "base64")] * 2), 400, 1000),
            ("a login with a broken escape",
             ("POST", "/authn/myorg/host%25zz/authenticate", key, []), 400, 1000),
            ("an empty account segment",
             ("POST", "/authn//host%2Fci-apikey/authenticate", key, []), 404, 1001),
            ("an empty API key", ("POST", login, b"", [("Content-Type", "text/plain")]), 400, 1002),
            ("no variable_ids", ("GET", "/secrets", None, auth), 400, 1002),
            ("variable_ids twice", ("GET", "/secrets?variable_ids=a&variable_ids=b", None, auth),
             400, 1000),
            ("version twice",
             ("GET", "/secrets/myorg/variable/x?version=1&version=2", None, auth), 400, 1000),
            ("a kind the document lacks", ("GET", "/secrets/myorg/vault/x", None, auth), 400, 1002),
            ("a JWT login whose query has a broken escape",
             ("POST", "/authn-jwt/k8s/myorg/host%2Fci-jwt/authenticate?x=%zz", b"jwt=a", form),
             400, None),
        ]
        for what, request, status, code in rows:
            with self.subTest(what):
                self.assertHostError(c.call(*request), status, code)
        # The single read declares no Accept-Encoding: any value is ignored.
        status, _, body = c.call("GET", "/secrets/myorg/variable/kv%2Fpayments%2Fapi%2Fusername",
                                 None, dict(auth, **{"Accept-Encoding": "gzip"}))
        self.assertEqual((status, body), (200, b"svc"))

    # Secret reads.
    def test_single_reads_of_static_secrets(self):
        token = self.login_token()
        self.product.clear_requests()
        rows = [
            # identifier, kind, authorization, value
            ("prod/db/password", "variable", token_header(token), self.db.content["password"]),
            ("kv/payments/api/username", "host", token_header(token), "svc"),
            ("kv/payments/api/empty", "variable", "Token token=%s" % token, ""),
        ]
        for identifier, kind, authorization, value in rows:
            with self.subTest(identifier):
                status, headers, body = self.conjur.read(identifier, authorization, kind)
                self.assertEqual((status, body), (200, value.encode()))
                self.assertEqual(headers.get("content-type"), "text/plain")
                self.assertNoCache(headers)
        # What the relay asked the vault, as the workload itself.
        resolves = [r for r in self.product.requests("resolve-secret")
                    if (r["json"] or {}).get("secret_name") == "postgres"]
        self.assertEqual(len(resolves), 1)
        self.assertEqual(resolves[0]["path"], "/v1/teams/acme/resolve_secret")
        self.assertEqual(resolves[0]["json"], {
            "resource_group": {"name": "rg-prod", "type": "resource_group"},
            "project": {"name": "payments", "type": "project"},
            "parent_folder_path": "db", "secret_name": "postgres"})
        reveals = self.product.requests("reveal-secret")
        self.assertEqual(len(reveals), 3)
        self.assertEqual(reveals[0]["path"],
                         "/v1/teams/acme/resource_groups/%s/projects/%s/secrets/%s"
                         % (self.db.resource_group_id, self.db.project_id, self.db.secret_id))
        for call in resolves + reveals:
            self.assertEqual(call["headers"].get("x-bvx-token"), token)
        for call in reveals:
            self.assertEqual(sorted(call["json"]), ["public_key"])
            jwk = call["json"]["public_key"]
            self.assertEqual(jwk.get("kty"), "RSA")
            self.assertNotIn("d", jwk)
            self.assertEqual(len(harness.b64url_decode(jwk["n"])), 256)
        log = self.issuer.log_text()
        self.assertNotIn(self.db.content["password"], log)
        self.assertNotIn(token.split(".")[-1], log)

    def test_concurrent_reads_each_get_their_own_value(self):
        token = token_header(self.login_token())
        wanted = [("kv/payments/api/%s" % a, v) for a, v in self.api.content.items() if v] * 4
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            got = list(pool.map(lambda w: self.conjur.read(w[0], token), wanted))
        self.assertEqual([(s, b) for s, _, b in got], [(200, v.encode()) for _, v in wanted])

    def test_batch_read_shares_one_lookup_per_secret(self):
        p = self.product
        p.add_secret(TEAM, "rg-prod", "payments", "batch", {"username": "u1", "token": "a&b"})
        token = self.login_token()
        p.clear_requests()
        ids = ("myorg:variable:kv/payments/batch/username, myorg:variable:kv/payments/batch/token,"
               "myorg:variable:kv/payments/batch/username,")
        status, headers, body = self.conjur.read_many(ids, token_header(token))
        self.assertEqual(status, 200, body)
        self.assertEqual(headers.get("content-type"), "application/json")
        self.assertNoCache(headers)
        self.assertEqual(body, b'{"myorg:variable:kv/payments/batch/token":"a\\u0026b",'
                               b'"myorg:variable:kv/payments/batch/username":"u1"}\n')
        # Both attributes of the secret share one name lookup; each is revealed.
        self.assertEqual(len(p.requests("resolve-secret")), 1)
        self.assertEqual(len(p.requests("reveal-secret")), 2)

    def test_refused_reads(self):
        p = self.product
        refused = p.add_secret(TEAM, "rg-prod", "payments", "locked", {"password": "x"})
        refused.reveal_status = 403
        token = self.login_token()
        good = token_header(token)
        c = self.conjur
        rows = [
            ("no rule for the variable", lambda: c.read("nothing/here", good),
             422, 6005, "no matching pattern found"),
            ("an attribute the secret lacks", lambda: c.read("kv/payments/api/missing", good),
             404, 6003, "secret attribute not found"),
            ("a secret the vault does not hold", lambda: c.read("kv/payments/ghost/password", good),
             404, 6009, "not found from Brenvix service"),
            ("the vault refuses the reveal", lambda: c.read("kv/payments/locked/password", good),
             401, 6014, "unauthorized access to Brenvix service"),
            ("a token the product refuses",
             lambda: c.read("kv/payments/nobody/password", token_header("not-a-token")),
             401, 6014, "unauthorized access to Brenvix service"),
            ("a batch with one variable no rule matches",
             lambda: c.read_many("myorg:variable:kv/payments/api/username,nothing", good),
             422, 6005, "no matching pattern found"),
            ("a batch with an empty value",
             lambda: c.read_many("myorg:variable:kv/payments/api/empty", good),
             404, 6002, "secret not found"),
            ("a batch of blanks and commas", lambda: c.read_many(" , ,", good),
             404, 6002, "secret not found"),
        ]
        for what, send, status, code, error in rows:
            with self.subTest(what):
                self.assertConjurError(send(), status, code, error)
        for what, authorization in (("no Authorization header", None),
                                    ("a bearer token", "Bearer " + token),
                                    ("only quotes and blanks", 'Token token="  "')):
            with self.subTest(what):
                self.assertHostError(c.read("prod/db/password", authorization), 400, 1002)
        self.assertTrue(self.issuer.alive())

    # An issuer whose mapping names itself, over plain HTTP.
    def test_self_relay_without_tls_or_no_cache_headers(self):
        mapping = os.path.join(self.tmp, "mimic-self.hcl")
        issuer = harness.Issuer.configured(
            self.tmp, self.product.url, self.cert,
            conjur_env(mapping, QDX_USE_TLS="false", TOKEN_ISSUER_CONJUR_SEND_NO_CACHE_HEADERS="false"))
        write_mapping(mapping, "http://127.0.0.1:%d" % issuer.port)
        issuer.start().wait_ready()
        self.addCleanup(issuer.stop)
        c = Conjur(issuer, tls=False)
        self.product.clear_requests()
        status, headers, body = c.login("host/ci-apikey", self.key.text)
        self.assertEqual(status, 200, body)
        for k in NO_CACHE:
            self.assertNotIn(k, headers)
        _, claims = harness.verify_token(body.decode(), self.product.issuer_public_key())
        self.assertEqual(claims["brenvix.cn"], "ci-apikey")
        self.assertEqual(self.product.requests("issue-token"), [], "relayed past the issuer")
        status, headers, body = c.login("host/Upper_Case", self.key.text)
        self.assertEqual((status, body), (422, conjur_body(6005, "no matching pattern found")))
        for k in NO_CACHE:
            self.assertNotIn(k, headers)

        # SIGHUP reloads the mapping: a new rule serves the next login; a
        # broken file leaves the rules in force.
        write_mapping(mapping, "http://127.0.0.1:%d" % issuer.port, """
  rule "upper" {
    priority            = 5
    regexp              = "^host/Upper_Case$"
    workload_connection = "ci-apikey"
    role_hint           = "upper"
    identity            = "host/upper"
  }""")
        issuer.proc.send_signal(signal.SIGHUP)
        issuer.wait_log("SIGHUP: mimic config reloaded successfully")
        status, _, body = c.login("host/Upper_Case", self.key.text)
        self.assertEqual(status, 200, body)
        _, claims = harness.verify_token(body.decode(), self.product.issuer_public_key())
        self.assertEqual(claims["brenvix.rh"], "upper")
        with open(mapping, "w") as f:
            f.write("defaults {")
        issuer.proc.send_signal(signal.SIGHUP)
        issuer.wait_log("SIGHUP: failed to load mimic config")
        status, _, _ = c.login("host/Upper_Case", self.key.text)
        self.assertEqual(status, 200)


if __name__ == "__main__":
    harness.main()
