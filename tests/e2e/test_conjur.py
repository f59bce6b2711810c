#!/usr/bin/env python3
"""The Conjur-compatible API of the built issuer, driven as a stock Conjur
client over a common HTTP stack drives it: logins relayed to an issue-token
endpoint and answered with a real token (checked with joserfc), refused
logins with their Conjur bodies, static secrets read through the fake
product's vault and decrypted by the relay, ids holding what a path escape
can carry, the no-cache headers of the answers under "/conjur", and no
credential in the log."""

import base64
import concurrent.futures
import http.client
import itertools
import json
import os
import shlex
import signal
import string
import subprocess
import time
import urllib.parse

import harness
from fake_product import API_KEY, JWT_STATIC

HERE = os.path.dirname(os.path.abspath(__file__))
# The system interpreter, where Debian's python3-aiohttp lives.
STOCK_PYTHON = next((p for p in ("/usr/bin/python3",) if os.access(p, os.X_OK) and
                     subprocess.run([p, "-c", "import aiohttp"], capture_output=True).returncode == 0),
                    None)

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

  # Names as people write them: blanks, "+", "%%", letters beyond ASCII.
  rule "odd-names" {
    priority       = 20
    regexp         = "^(?:%(account)s:variable:)?odd/(?P<name>.+)/(?P<attribute>[a-z]+)$"
    type           = "static_secret"
    resource_group = "rg-prod"
    project        = "odd"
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

  # Logins whose names hold "+", "%%" and blanks, for the API-key connection.
  rule "odd-hosts" {
    priority            = 30
    regexp              = "^host/ops[+] 100%%/(?P<who>.+)$"
    workload_connection = "ci-apikey"
    role_hint           = "odd"
    identity            = "{who}"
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


def nested_mapping():
    """A 23 KB mapping nesting one value ten thousand parentheses deep."""
    return ('defaults {\n  team = %s"acme"%s\n  brenvix_url = "https://bvx.example"\n}\n'
            % ("(" * 10000, ")" * 10000))


def cpu_seconds(pid):
    """User and system CPU a process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def conjur_body(code, error):
    """A Conjur error answer's body, byte for byte."""
    return (json.dumps({"code": code, "error": error}, separators=(",", ":")) + "\n").encode()


def b64(text):
    return base64.b64encode(text.encode()).decode()


def esc(text):
    return urllib.parse.quote(text, safe="")


# What a stock client's HTTP stack sends on every request on its own.
STOCK_HEADERS = [("Accept", "*/*"), ("Accept-Encoding", "gzip, deflate"),
                 ("User-Agent", "Python/3.11 aiohttp/3.8.4")]


class Conjur:
    """Requests to an issuer's "/conjur" routes. The helpers speak as a
    stock Conjur client does: its HTTP stack's own headers, the API key as
    a text body, the JWT as a form, each id percent-encoded once, the login
    answer sent back base64-encoded. `call` sends exactly the headers given
    (a list allows repeats), for requests no stock client makes."""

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

    @staticmethod
    def stock(extra, base64_answer=False):
        """The stack's headers; a client that asks for a base64 answer
        names that encoding instead of the stack's own."""
        h = [kv for kv in STOCK_HEADERS if not (base64_answer and kv[0] == "Accept-Encoding")]
        if base64_answer:
            h.append(("Accept-Encoding", "base64"))
        return h + list(extra)

    def login(self, login, api_key, account=ACCOUNT, base64_answer=False):
        return self.call("POST", "/authn/%s/%s/authenticate" % (esc(account), esc(login)),
                         api_key.encode(),
                         self.stock([("Content-Type", "text/plain; charset=utf-8")],
                                    base64_answer))

    def login_jwt(self, service, login, token, account=ACCOUNT, base64_answer=False):
        return self.call("POST", "/authn-jwt/%s/%s/%s/authenticate"
                         % (esc(service), esc(account), esc(login)),
                         urllib.parse.urlencode({"jwt": token}).encode(),
                         self.stock([("Content-Type", "application/x-www-form-urlencoded")],
                                    base64_answer))

    def read(self, identifier, authorization, kind="variable"):
        h = [("Authorization", authorization)] if authorization is not None else []
        return self.call("GET", "/secrets/%s/%s/%s" % (ACCOUNT, kind, esc(identifier)), None,
                         self.stock(h))

    def read_many(self, ids, authorization):
        """`ids`: the full ids, each percent-encoded on its own and joined
        with commas; a text is sent as it stands."""
        query = ids if isinstance(ids, str) else ",".join(esc(i) for i in ids)
        return self.call("GET", "/secrets?variable_ids=" + query, None,
                         self.stock([("Authorization", authorization)]))


def token_header(answer):
    """What a Conjur client sends back: the login answer, base64-encoded and
    quoted."""
    return 'Token token="%s"' % b64(answer)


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
        # Each name read one at a time and in a batch; "a%2Bb" would read
        # as "a+b", and "c+d" as "c d", were a value decoded twice.
        cls.odd = {name: p.add_secret(TEAM, "rg-prod", "odd", name, {"password": "pw of " + name})
                   for name in ("team+ops", "100%", "my db", "caf\u00e9-m\u00f6te",
                                "a%2Bb", "c+d 50% \u00fcber")}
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
        self.assertNotIn("content-encoding", headers)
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

    def test_any_accept_encoding_is_taken_and_only_base64_encodes(self):
        rows = [("gzip, deflate", False), ("gzip, deflate, br", False), ("identity", False),
                ("gzip;q=1.0, *;q=0.5", False), ("base64", True), ("BASE64", True),
                ("Base64", True)]
        path = "/authn/%s/%s/authenticate" % (ACCOUNT, esc("host/ci-apikey"))
        for accept, encoded in rows:
            with self.subTest(accept):
                answer = self.conjur.call("POST", path, self.key.text.encode(), [
                    ("Accept", "*/*"), ("Accept-Encoding", accept),
                    ("Content-Type", "text/plain; charset=utf-8")])
                token = self.token_of(answer, encoded)
                self.assertEqual(self.claims_of(token)["brenvix.cn"], "ci-apikey")
        # The batch route never encodes, whatever is asked.
        token = token_header(self.login_token())
        for accept in ("gzip, deflate", "base64"):
            with self.subTest("batch", accept=accept):
                status, headers, body = self.conjur.call(
                    "GET", "/secrets?variable_ids=" + esc("myorg:variable:kv/payments/api/token"),
                    None, [("Accept-Encoding", accept), ("Authorization", token)])
                self.assertEqual((status, body),
                                 (200, b'{"myorg:variable:kv/payments/api/token":"t0k"}\n'))
                self.assertNotIn("content-encoding", headers)

    def test_logins_whose_names_need_escapes(self):
        for who in ("j\u00fcrgen", "a+b", "50%", "x%2By"):
            login = "host/ops+ 100%/" + who
            with self.subTest(login):
                self.product.clear_requests()
                token = self.token_of(self.conjur.login(login, self.key.text), False)
                self.assertEqual(self.claims_of(token)["brenvix.rh"], "odd")
                self.relayed("ci-apikey")
        jwt = self.jwt.mint_jwt({"sub": "ns/builder"})
        status, _, body = self.conjur.login_jwt("k8s", "host/ops+ 100%/ci", jwt)
        # The JWT rule does not name this login; the name itself got through.
        self.assertEqual((status, body), (422, conjur_body(6005, "no matching pattern found")))

    def test_refused_logins(self):
        c = self.conjur
        wrong_secret = self.apikey.add_api_key({"env": "prod"})
        wrong_secret.secret = bytes(32)  # the product's record hashes another secret
        stranger = harness.fake_product.ECKey.generate_key("P-256")
        echoed_jwt = self.jwt.mint_jwt({"sub": "ns/echoed"})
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
            # Failure bodies that echo the request: the log keeps status and
            # code only.
            ("the endpoint's 400 echoes the API key",
             lambda: c.login("host/ci-apikey", self.key.text),
             (400, json.dumps({"code": 1002, "error": "request validation failed: api_key %r"
                               % self.key.text}).encode(), "application/json"), *internal),
            ("the endpoint's 502 echoes the JWT",
             lambda: c.login_jwt("k8s", "host/ci-jwt", echoed_jwt),
             (502, ("upstream refused jwt=" + echoed_jwt).encode(), "text/plain"), *internal),
        ]
        for what, send, fixed, status, code, error in rows:
            with self.subTest(what):
                self.product.issue_token_answer = fixed
                self.assertConjurError(send(), status, code, error)
        self.product.issue_token_answer = None
        self.assertTrue(self.issuer.alive())
        for status in (400, 502):
            self.issuer.wait_lines(lambda line: line.get("M") == "relay error"
                                   and line.get("statusCode") == status
                                   and line.get("code") == (1002 if status == 400 else 0)
                                   and "error" not in line)
        log = self.issuer.log_text()
        for secret in (self.key.text, wrong_secret.text, echoed_jwt):
            self.assertNotIn(secret[-40:], log)

    def test_form_bodies_of_many_names_cost_linear_cpu(self):
        """Unauthenticated JWT logins whose url-encoded bodies hold many
        names, up to the body limit: each is answered, and the service's CPU
        grows with the number of names, not with its square (a search of the
        earlier names per name took 7 s and 80 s for the larger bodies in a
        release build). Eight times the names may cost at most three times
        eight times the CPU; a quadratic reader costs 64 times.

        The CPU is read in clock ticks of 10 ms, and a small body takes one
        or two in a release build: each body is sent until its CPU spans many
        ticks, and the two sizes take turns, so that a change in the
        machine's load falls on both. The sizes compared end at half the body
        limit: at the limit the names' working set outgrows the processor's
        caches, and on a loaded machine the CPU per name steps up two to five
        times there in a release build, which tells nothing of the reader's
        order. The absolute figures are bench/'s, not a test's: a sanitized
        build on a busy machine takes seconds."""
        alphabet = string.ascii_letters + string.digits + "-._~"

        def short_names(count):
            names = (n for n in map("".join, itertools.product(alphabet, repeat=3)) if n != "jwt")
            return "&".join(itertools.islice(names, count))

        def parameters(count):
            return "&".join("p%d=v" % i for i in range(count))

        pid = self.issuer.proc.pid
        headers = self.conjur.stock([("Content-Type", "application/x-www-form-urlencoded")])

        def login(body):
            answer = self.conjur.call(
                "POST", "/authn-jwt/k8s/myorg/host%2FNot_A_Conn/authenticate",
                (body + "&jwt=x").encode(), headers)
            self.assertConjurError(answer, 422, 6005, "no matching pattern found")

        # A measure read in ticks of 10 ms is within 2% once it spans 50.
        enough = 50.0 / os.sysconf("SC_CLK_TCK")

        def cpu_of(body):
            """CPU and requests sent until the CPU spans `enough`."""
            sent = 0
            before = cpu_seconds(pid)
            while True:
                login(body)
                sent += 1
                spent = cpu_seconds(pid) - before
                if spent >= enough:
                    return spent, sent

        for what, make, count in [("parameters", parameters, 5000),
                                  ("short names", short_names, 15125)]:
            with self.subTest(what):
                login(make(16 * count))  # the body limit's worth is answered like any other
                bodies = (make(count), make(8 * count))
                cpu, sent = [0.0, 0.0], [0, 0]
                for _ in range(2):
                    for i, body in enumerate(bodies):
                        c, n = cpu_of(body)
                        cpu[i] += c
                        sent[i] += n
                small, large = cpu[0] / sent[0], cpu[1] / sent[1]
                self.assertLess(large / small, 24.0,
                                "%d names: %.4f s of CPU a request (%d sent), %d: %.4f s (%d)"
                                % (count, small, sent[0], 8 * count, large, sent[1]))

    def test_requests_refused_before_the_service(self):
        c = self.conjur
        key = self.key.text.encode()
        auth = {"Authorization": token_header(self.login_token())}
        login = "/authn/myorg/host%2Fci-apikey/authenticate"
        form = [("Content-Type", "application/x-www-form-urlencoded")]
        rows = [
            ("Accept-Encoding twice",
             ("POST", login, key, [("Accept-Encoding", "base64")] * 2), 400, 1000),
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

    def test_ids_that_need_escapes_one_at_a_time_and_in_a_batch(self):
        token = token_header(self.login_token())
        want = {"odd/%s/password" % name: sec.content["password"] for name, sec in self.odd.items()}
        for identifier, value in want.items():
            with self.subTest(identifier):
                status, headers, body = self.conjur.read(identifier, token)
                self.assertEqual((status, body.decode()), (200, value))
                self.assertNotIn("content-encoding", headers)
        full = {ACCOUNT + ":variable:" + i: v for i, v in want.items()}
        status, headers, body = self.conjur.read_many(list(full), token)
        self.assertEqual(status, 200, body)
        self.assertNotIn("content-encoding", headers)
        self.assertEqual(json.loads(body), full)

    def test_a_stock_client_on_aiohttp(self):
        """The requests of a real HTTP stack, as Conjur's Python client
        makes them on aiohttp, answered 200 with the right values."""
        if not STOCK_PYTHON:
            if os.environ.get("CI") == "true":
                self.fail("the system python3 lacks aiohttp (scripts/setup installs it)")
            self.skipTest("the system python3 lacks aiohttp")
        reads = ["odd/%s/password" % name for name in self.odd]
        plan = {"account": ACCOUNT,
                "api_key_login": ["host/ci-apikey", self.key.text],
                "jwt_login": ["k8s", "host/ci-jwt", self.jwt.mint_jwt({"sub": "ns/stock"})],
                "reads": reads,
                "batch": [ACCOUNT + ":variable:" + i for i in reads]}
        run = subprocess.run(
            [STOCK_PYTHON, os.path.join(HERE, "stock_conjur_client.py"),
             "https://127.0.0.1:%d/conjur" % self.issuer.port, self.cert[0]],
            input=json.dumps(plan), capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        got = json.loads(run.stdout)
        for login, connection in (("api_key_login", "ci-apikey"), ("jwt_login", "ci-jwt")):
            answer = got[login]
            self.assertEqual(answer["status"], 200, answer)
            self.assertEqual(answer["headers"].get("Content-Type"), "text/plain")
            self.assertNotIn("Content-Encoding", answer["headers"])
            self.assertEqual(self.claims_of(answer["body"])["brenvix.cn"], connection)
        values = [s.content["password"] for s in self.odd.values()]
        self.assertEqual([(r["status"], r["body"]) for r in got["reads"]],
                         [(200, v) for v in values])
        self.assertEqual(got["batch"]["status"], 200, got["batch"])
        self.assertEqual(json.loads(got["batch"]["body"]),
                         {ACCOUNT + ":variable:" + i: v for i, v in zip(reads, values)})
        log = self.issuer.log_text()
        for secret in [self.key.text[-40:], plan["jwt_login"][2].split(".")[-1]] + values:
            self.assertNotIn(secret, log)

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
        ids = ["myorg:variable:kv/payments/batch/username", " myorg:variable:kv/payments/batch/token",
               "myorg:variable:kv/payments/batch/username", ""]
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
             lambda: c.read_many(["myorg:variable:kv/payments/api/username", "nothing"], good),
             422, 6005, "no matching pattern found"),
            ("a batch with an empty value",
             lambda: c.read_many(["myorg:variable:kv/payments/api/empty"], good),
             404, 6002, "secret not found"),
            ("a batch of blanks and commas", lambda: c.read_many([" ", " ", ""], good),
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

    def test_tokens_no_product_issues_are_refused_as_bad_tokens(self):
        """A token too long for a header line, or holding bytes that a header
        value or a token cannot carry, answers 401 as a token the product
        refuses, on both read routes, and is never sent on."""
        c = self.conjur
        p = self.product
        good = token_header(self.login_token())
        # Its name lookup is cached: only the reveal would carry the token.
        self.assertEqual(c.read("kv/payments/api/username", good)[0], 200)
        p.clear_requests()
        malformed = [
            ("a 500 KiB token", "Token token=eyJ%s.e30.c2ln" % ("x" * (500 << 10))),
            ("CR LF inside", token_header("tok\r\nX-Injected: 1")),
            ("a line feed inside", token_header("tok\nX-Injected: 1")),
            ("a NUL byte", token_header("tok\x00")),
            ("a blank inside", token_header("to k")),
            ("a letter beyond ASCII", token_header("t\u00f6k")),
        ]
        for what, authorization in malformed:
            reads = [("a cached lookup", lambda: c.read("kv/payments/api/username", authorization)),
                     ("a new lookup", lambda: c.read("kv/payments/unseen/password", authorization)),
                     ("a batch", lambda: c.read_many(["myorg:variable:kv/payments/api/token"],
                                                     authorization))]
            for route, send in reads:
                with self.subTest(what, read=route):
                    self.assertConjurError(send(), 401, 6014,
                                           "unauthorized access to Brenvix service")
        self.assertEqual([r for r in p.requests() if "x-bvx-token" in r["headers"]], [])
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
        for n, broken in enumerate(("defaults {", nested_mapping()), start=1):
            with open(mapping, "w") as f:
                f.write(broken)
            issuer.proc.send_signal(signal.SIGHUP)
            issuer.wait_lines(lambda l: l.get("M") == "SIGHUP: failed to load mimic config",
                              count=n)
            status, _, _ = c.login("host/Upper_Case", self.key.text)
            self.assertEqual(status, 200)
        self.assertIn("Nesting too deep", issuer.log_text())
        self.assertTrue(issuer.alive())

    def test_a_mapping_nested_too_deep_stops_the_start(self):
        mapping = os.path.join(self.tmp, "mimic-nested.hcl")
        with open(mapping, "w") as f:
            f.write(nested_mapping())
        issuer = harness.Issuer.configured(self.tmp, self.product.url, self.cert,
                                           conjur_env(mapping)).start()
        self.addCleanup(issuer.stop)
        self.assertEqual(issuer.wait_exit(), 1, issuer.log_tail())
        failed = [line for line in issuer.log_lines()
                  if line.get("M") == "failed to load Conjur mimic config"]
        self.assertEqual(len(failed), 1, issuer.log_tail())
        self.assertIn("Nesting too deep", json.dumps(failed[0]))


class ReadmeMappingTest(harness.IssuerTestCase):
    """The Conjur API switched on as the README says, with its minimal
    mapping file as it stands but for the product address, and the README's
    login and read run with curl."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        p = cls.product
        cls.key = p.add_connection("acme", "payments", API_KEY).add_api_key()
        p.add_secret("acme", "main", "payments", "postgres", {"password": "pw from the readme"})
        with open(os.path.join(harness.ROOT, "docs", "examples", "conjur-mapping.hcl")) as f:
            text = f.read()
        assert '"https://api.brenvo.com"' in text, "the example names another product address"
        mapping = os.path.join(cls.tmp, "conjur-mapping.hcl")
        with open(mapping, "w") as f:
            f.write(text.replace('"https://api.brenvo.com"', '"%s"' % p.url))
        env_block, cls.commands = harness.readme_blocks("The Conjur-compatible API")
        env = {}
        for line in env_block.splitlines():
            words = shlex.split(line, comments=True)
            if words and words[0] == "export":
                env.update(w.split("=", 1) for w in words[1:])
        assert env.pop("TOKEN_ISSUER_CONJUR_MIMIC_CONFIG_PATH").endswith("/conjur-mapping.hcl")
        env["TOKEN_ISSUER_CONJUR_MIMIC_CONFIG_PATH"] = mapping
        env.update({"TOKEN_ISSUER_KEYGEN_WORKERS": "1", "TOKEN_ISSUER_KEYGEN_BUFFER_SIZE": "2"})
        cls.issuer = harness.Issuer.configured(cls.tmp, p.url, cls.cert, env)
        p.issue_token_upstream = ("https://127.0.0.1:%d" % cls.issuer.port, cls.cert[0])
        cls.issuer.start().wait_ready()

    def test_the_readme_login_and_read(self):
        run = harness.run_shell(self.commands, {
            "ISSUER": "https://localhost:%d" % self.issuer.port, "CA": self.issuer.cafile,
            "API_KEY": self.key.text}, self.tmp)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr + self.issuer.log_tail())
        self.assertEqual(run.stdout, "pw from the readme")
        call = self.product.requests("issue-token", "payments")[0]
        self.assertEqual(json.loads(call["raw"]).get("role_hint"), "app")


if __name__ == "__main__":
    harness.main()
