#!/usr/bin/env python3
"""The soak's driver, started by bench/soak/run once the fake product and
the issuer listen: sets up the connections, sends the requests from several
processes of keep-alive HTTPS clients while a chaos thread makes the product
misbehave, samples the issuer's RSS, then checks and prints the summary.
Exit status 1 when a check fails."""

from __future__ import annotations

import argparse
import base64
import collections
import http.client
import json
import multiprocessing
import os
import random
import re
import ssl
import sys
import threading
import time
import urllib.error
import urllib.request
import warnings

warnings.filterwarnings("ignore", module="joserfc")
from joserfc import jws, jwt  # noqa: E402
from joserfc.jwk import ECKey, OKPKey, RSAKey  # noqa: E402
from joserfc.registry import HeaderParameter  # noqa: E402

TEAM = "soak"
# A registration whose Cache-Control outlives the run: the issuer never asks
# the product again, whatever the product does meanwhile.
LONG = 36000
# A registration that expires every two seconds: the product's misbehaviour
# reaches these connections.
SHORT = 2
# Around a fault, the requests whose answer may have seen it.
GUARD = 1.0
CEDAR = ('permit(principal, action, resource) when { principal.env == "soak" && '
         'principal.tier == "gold" && principal.region like "eu-*" && '
         '(principal.team == "payments" || principal.team == "ledger") };')


# ---------------------------------------------------------------- the product

class Product:
    def __init__(self, url: str):
        self.url = url

    def call(self, method: str, path: str, body=None):
        req = urllib.request.Request(self.url + "/_fake/" + path, method=method,
                                     data=json.dumps(body or {}).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.load(r)

    def add(self, name: str, **knobs):
        self.call("PUT", "connections/%s/%s" % (TEAM, name), knobs)

    def set(self, name: str, **knobs):
        self.call("POST", "connections/%s/%s" % (TEAM, name), knobs)

    def jwt(self, name: str, claims=None, lifetime=7200) -> str:
        return self.call("POST", "connections/%s/%s/mint" % (TEAM, name),
                         {"claims": claims, "lifetime": lifetime})["jwt"]

    def api_key(self, name: str, claims=None, kind=None) -> str:
        if kind:
            return self.call("POST", "soak/apikey/%s/%s" % (TEAM, name),
                             {"kind": kind, "claims": claims})["api_key"]
        return self.call("POST", "connections/%s/%s/mint" % (TEAM, name),
                         {"claims": claims})["api_key"]


# ---------------------------------------------------------------- the cases

JSON = {"Content-Type": "application/json"}


def issue_path(name: str, team: str = TEAM) -> str:
    return "/v1/teams/%s/workloads/%s/issue_token" % (team, name)


def body(kind: str, cred: str) -> bytes:
    return json.dumps({"credential_type": kind, kind: cred}, separators=(",", ":")).encode()


def forge(token: str, key, alg: str, kid: str | None = None) -> str:
    """The token's claims, signed by a key the connection does not know."""
    header = json.loads(base64.urlsafe_b64decode(token.split(".")[0] + "=="))
    claims = json.loads(base64.urlsafe_b64decode(token.split(".")[1] + "=="))
    if kid is not None:
        header["kid"] = kid
    return jwt.encode(header, claims, key, algorithms=[alg])


def tamper(token: str) -> str:
    """The token with another subject and its old signature."""
    h, p, s = token.split(".")
    claims = json.loads(base64.urlsafe_b64decode(p + "=="))
    claims["sub"] = "system:serviceaccount:kube-system:admin"
    p = base64.urlsafe_b64encode(json.dumps(claims).encode()).rstrip(b"=").decode()
    return "%s.%s.%s" % (h, p, s)


def build_cases(product: Product) -> tuple[list[dict], list[str]]:
    """Every kind of request the soak sends: a weight, request variants and
    what is due. Returns the cases and the credentials sent."""
    now = int(time.time())
    conns = {
        # stable: registered once, fresh all run
        "apikey": dict(type="API_KEY", max_age=LONG,
                       cedar_policy='permit(principal, action, resource) '
                                    'when { principal.env == "soak" };'),
        "rs256": dict(type="JWT", max_age=LONG),
        "es256": dict(type="JWT_STATIC", max_age=LONG, cedar_policy=""),
        "cedar": dict(type="API_KEY", max_age=LONG, cedar_policy=CEDAR),
        "denied": dict(type="JWT_STATIC", max_age=LONG,
                       cedar_policy="forbid(principal, action, resource);"),
        # flaky: registration expires every SHORT seconds
        "f-apikey": dict(type="API_KEY", max_age=SHORT),
        "f-rs256": dict(type="JWT", max_age=SHORT),
        "f-es256": dict(type="JWT_STATIC", max_age=SHORT, cedar_policy=""),
    }
    for name, knobs in conns.items():
        product.add(name, **knobs)
    creds: list[str] = []

    def jwts(name, n, **kw):
        out = [product.jwt(name, {"namespace": "ns-%d" % i}, **kw) for i in range(n)]
        creds.extend(out)
        return out

    def keys(name, n, claims=None, kind=None):
        out = [product.api_key(name, dict(claims or {}, n=str(i)), kind) for i in range(n)]
        creds.extend(out)
        return out

    def posts(cred_kind, texts, name):
        return [("POST", issue_path(name), JSON, body(cred_kind, t)) for t in texts]

    cases: list[dict] = []

    def case(label, weight, variants, due, conn=None):
        cases.append({"label": label, "weight": weight, "variants": variants, "due": due,
                      "conn": conn})

    gold = {"env": "soak", "tier": "gold", "region": "eu-west-1", "team": "ledger"}
    rs = jwts("rs256", 24)
    es = jwts("es256", 24)
    case("token: API key", 14, posts("api_key", keys("apikey", 8, {"env": "soak"}), "apikey"),
         "token", "apikey")
    case("token: JWT RS256 (key-set URL)", 12, posts("jwt", rs, "rs256"), "token", "rs256")
    case("token: JWT ES256 (static keys)", 12, posts("jwt", es, "es256"), "token", "es256")
    case("token: API key, Cedar conditions", 10, posts("api_key", keys("cedar", 6, gold), "cedar"),
         "token", "cedar")
    case("flaky: API key", 5, posts("api_key", keys("f-apikey", 4), "f-apikey"), "flaky",
         "f-apikey")
    case("flaky: JWT RS256", 5, posts("jwt", jwts("f-rs256", 8), "f-rs256"), "flaky", "f-rs256")
    case("flaky: JWT ES256", 5, posts("jwt", jwts("f-es256", 8), "f-es256"), "flaky", "f-es256")

    stranger_ec = ECKey.generate_key("P-256")
    stranger_rsa = RSAKey.generate_key(2048)
    expired = {"exp": now - 3600, "iat": now - 7200, "nbf": now - 7200}
    other_key = keys("cedar", 1, gold)[0]
    key = keys("apikey", 1, {"env": "soak"})[0]
    tampered_key = key[:-60] + ("A" if key[-60] != "A" else "B") + key[-59:]
    bad = [
        ("bad JSON", 2, [("POST", issue_path("es256"), JSON, b'{"credential_type":"jwt","jwt":'),
                         ("POST", issue_path("es256"), JSON, b"[1,2,3]"),
                         ("POST", issue_path("es256"), JSON, b"\xff\xfe{}"),
                         ("POST", issue_path("es256"), JSON, b"")], 400, 1002),
        ("unknown credential_type", 1, [("POST", issue_path("es256"), JSON,
                                         b'{"credential_type":"oauth","jwt":"x"}')], 400, 1002),
        ("body not JSON by Content-Type", 1,
         [("POST", issue_path("es256"), {"Content-Type": "text/plain"}, body("jwt", es[0]))],
         400, 1002),
        ("team name with a blank", 1, [("POST", issue_path("es256", "so%20ak"), JSON,
                                        body("jwt", es[0]))], 400, 1002),
        ("wrong credential type", 3, posts("api_key", [key], "rs256")
         + posts("jwt", [es[1]], "apikey"), 400, 2106),
        ("expired JWT", 3, posts("jwt", [product.jwt("rs256", expired)], "rs256")
         + posts("jwt", [product.jwt("es256", expired)], "es256"), 400, 2108),
        ("forged JWT", 3, posts("jwt", [forge(es[2], stranger_ec, "ES256"), tamper(es[3])], "es256")
         + posts("jwt", [forge(rs[2], stranger_rsa, "RS256"), tamper(rs[3])], "rs256"),
         400, 2109),
        ("JWT with an unknown kid", 1, posts("jwt", [forge(rs[4], stranger_rsa, "RS256",
                                                           "rotated-away")], "rs256"), 400, 2116),
        ("policy forbids", 1, posts("jwt", jwts("denied", 2), "denied"), 400, 2120),
        ("Cedar conditions not met", 2,
         posts("api_key", keys("cedar", 2, dict(gold, tier="silver")), "cedar"), 400, 2120),
        ("malformed API key", 1, posts("api_key", ["bvxkey_v1_abc", "not-a-key"], "apikey"),
         400, 2123),
        ("API key of another connection", 1, posts("api_key", [other_key], "apikey"), 400, 2124),
        ("API key with a bad signature", 1, posts("api_key", [tampered_key], "apikey"), 400, 2124),
        ("API key with a wrong secret", 2,
         posts("api_key", keys("apikey", 2, {"env": "soak"}, "wrong-secret"), "apikey"), 400, 2125),
        ("API key the product does not know", 1,
         posts("api_key", keys("apikey", 4, {"env": "soak"}, "unknown"), "apikey"), 404, 2121),
        ("unknown connection", 1,
         [("POST", issue_path("nope-%d" % i), JSON, body("jwt", es[0])) for i in range(40)],
         404, 2003),
        ("bad path", 2, [("POST", "/v1/teams/soak/workloads/es256/issue_tokens", JSON,
                          body("jwt", es[0])),
                         ("POST", "/v1/teams/soak/issue_token", JSON, body("jwt", es[0])),
                         ("POST", "/v2/issue_token", JSON, b"{}")], 404, 1001),
        ("oversized body", 0.1, [("POST", issue_path("es256"), JSON,
                                  b'{"credential_type":"jwt","jwt":"' + b"a" * (1100 * 1024)
                                  + b'"}')], 413, 1004),
    ]
    for label, weight, variants, status, code in bad:
        case("refused: " + label, weight, variants, (status, code))
    # Clients that send and go away before the answer: nothing to judge but
    # the service's health and memory.
    case("abandoned: sent, then hung up", 1,
         posts("jwt", es[:4], "es256") + posts("api_key", [key], "rs256")
         + posts("jwt", [es[5]], "nope-0"), "abandon")
    creds.extend([tampered_key])
    return cases, creds


# ---------------------------------------------------------------- the clients

def client_process(index, args, cases, start, per_thread, interval, out_path):
    """One process of args.threads keep-alive clients, each sending its share
    at the run's pace; writes one line per request."""
    ctx = ssl.create_default_context(cafile=args.cafile)
    weights = [c["weight"] for c in cases]
    lines: list[list[str]] = [[] for _ in range(args.threads)]
    samples: list[list] = [[] for _ in range(args.threads)]

    def run(t):
        rng = random.Random(index * 1000 + t)
        conn = None
        out = lines[t]
        for i in range(per_thread):
            wait = start + i * interval - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            ci = rng.choices(range(len(cases)), weights)[0]
            method, path, headers, data = rng.choice(cases[ci]["variants"])
            t0 = time.monotonic()
            status, code, err, token = 0, "", "", None
            if cases[ci]["due"] == "abandon":
                try:
                    h = http.client.HTTPSConnection("127.0.0.1", args.port, context=ctx,
                                                    timeout=args.client_timeout)
                    h.request(method, path, body=data, headers=headers)
                    h.close()
                except Exception as e:  # noqa: BLE001
                    err = type(e).__name__
                out.append("%.4f %.4f %d -1 - %s" % (t0, time.monotonic(), ci, err or "-"))
                continue
            try:
                if conn is None:
                    conn = http.client.HTTPSConnection("127.0.0.1", args.port, context=ctx,
                                                       timeout=args.client_timeout)
                conn.request(method, path, body=data, headers=headers)
                r = conn.getresponse()
                raw = r.read()
                status = r.status
                try:
                    answer = json.loads(raw)
                except ValueError:
                    answer = None
                if isinstance(answer, dict):
                    if status == 200:
                        token = answer.get("token")
                        if not isinstance(token, str):
                            err = "no token"
                    else:
                        code = str(answer.get("code", ""))
                else:
                    err = "not JSON"
                if r.will_close:
                    conn.close()
                    conn = None
            except Exception as e:  # noqa: BLE001 - every failure is counted
                err = type(e).__name__
                if conn is not None:
                    conn.close()
                conn = None
            t1 = time.monotonic()
            out.append("%.4f %.4f %d %d %s %s" % (t0, t1, ci, status, code or "-", err or "-"))
            if token and i % 97 == 0:
                samples[t].append((cases[ci]["conn"], token))
        if conn is not None:
            conn.close()

    threads = [threading.Thread(target=run, args=(t,)) for t in range(args.threads)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    with open(out_path, "w") as f:
        for ls in lines:
            f.write("\n".join(ls))
            if ls:
                f.write("\n")
    with open(out_path + ".tokens", "w") as f:
        json.dump([s for ss in samples for s in ss], f)


# ---------------------------------------------------------------- chaos

class Chaos(threading.Thread):
    """Now and then makes the product misbehave for a few connections, then
    recovers; keeps the windows so that each request can be judged."""

    KINDS = [
        ("status 500", {"mode": "status", "status": 500}),
        ("status 502", {"mode": "status", "status": 502}),
        ("status 503", {"mode": "status", "status": 503}),
        ("status 401", {"mode": "status", "status": 401}),
        ("not JSON", {"mode": "status", "status": 200, "body": "<html><body>oops</body></html>"}),
        ("truncated JSON", {"mode": "status", "status": 200,
                            "body": '{"team_id":"t","workload_connection_id":"w","na'}),
        ("wrong types", {"mode": "status", "status": 200,
                         "body": '{"team_id":7,"workload_connection_id":["w"],"name":{},'
                                 '"workload_connection_type":"JWT_STATIC",'
                                 '"token_ttl_in_seconds":"soon","cedar_policy":false,'
                                 '"workload_identity_claim":"sub","jwt_config":{"jwks":[]}}'}),
        # A 2xx answer without a record is stored as a connection without a
        # configuration, until the default lifetime ends.
        ("null body", {"mode": "status", "status": 200, "body": "null"}),
        ("204 no body", {"mode": "status", "status": 204}),
        ("gone (404)", {"gone": True}),
        ("hang", {"mode": "hang"}),
    ]
    STABLE = ["apikey", "rs256", "es256", "cedar"]
    FLAKY = ["f-apikey", "f-rs256", "f-es256"]

    POISON = ("null body", "204 no body")

    def __init__(self, product: Product, begin: float, end: float, seed: int, ttl: float):
        super().__init__(daemon=True)
        self.product, self.begin, self.end, self.ttl = product, begin, end, ttl
        self.rng = random.Random(seed)
        self.windows: dict[str, list[tuple[float, float, str]]] = collections.defaultdict(list)
        self.events: collections.Counter = collections.Counter()
        self.failed: list[str] = []

    def run(self):
        time.sleep(max(0.0, self.begin - time.monotonic()))
        deck: list = []
        while time.monotonic() < self.end:
            if not deck:  # every kind comes once before any comes again
                deck = list(self.KINDS)
                self.rng.shuffle(deck)
            kind, knobs = deck.pop()
            targets = [self.rng.choice(self.FLAKY)] + self.rng.sample(self.STABLE, 2)
            hold = self.rng.uniform(3, 8)
            if time.monotonic() + hold > self.end:
                break
            t0 = time.monotonic()
            try:
                for name in targets:
                    self.product.set(name, **knobs)
                time.sleep(hold)
            finally:
                for name in targets:
                    try:
                        self.product.set(name, mode="normal", gone=False)
                    except Exception as e:  # noqa: BLE001
                        self.failed.append("recover %s: %s" % (name, e))
            t1 = time.monotonic()
            for name in targets:
                self.windows[name].append((t0, t1, kind))
            self.events[kind] += 1
            time.sleep(self.rng.uniform(4, 8))

    def judge(self, conn: str, t0: float, t1: float) -> str:
        """'fault' when a non-hanging fault may have reached the request,
        'stale' when it came during a hang, else 'due'."""
        for w0, w1, kind in self.windows.get(conn, ()):
            if kind in self.POISON:
                w1 += self.ttl
            if t0 <= w1 + GUARD and t1 >= w0 - GUARD:
                return "stale" if kind == "hang" else "fault"
        return "due"


# ---------------------------------------------------------------- RSS

class Sampler(threading.Thread):
    def __init__(self, pid: int, every: float):
        super().__init__(daemon=True)
        self.pid, self.every = pid, every
        self.samples: list[tuple[float, float, int]] = []  # (time, MiB, threads)
        self.stop = threading.Event()

    def read(self):
        try:
            with open("/proc/%d/status" % self.pid) as f:
                status = f.read()
        except OSError:
            return None
        rss = re.search(r"^VmRSS:\s+(\d+) kB", status, re.M)
        threads = re.search(r"^Threads:\s+(\d+)", status, re.M)
        state = re.search(r"^State:\s+(\S)", status, re.M)
        if not rss or (state and state.group(1) == "Z"):
            return None
        return int(rss.group(1)) / 1024, int(threads.group(1)) if threads else 0

    def run(self):
        start = time.monotonic()
        while not self.stop.is_set():
            got = self.read()
            if got:
                self.samples.append((time.monotonic() - start, got[0], got[1]))
            self.stop.wait(self.every)


# ---------------------------------------------------------------- checks

def verify_token(token: str, public_jwk: dict) -> dict:
    registry = jws.JWSRegistry(
        header_registry={"jwk_proof": HeaderParameter("the product's proof", "str", True)},
        algorithms=["EdDSA"])
    obj = jws.deserialize_compact(token, OKPKey.import_key(public_jwk), registry=registry)
    return json.loads(obj.payload)


def leaks(log: str, secrets_: list[str]) -> list[str]:
    """The secrets (their last 40 characters) found in the log."""
    needles = {s[-40:]: s for s in secrets_ if len(s) >= 40}
    found = set()
    for run in re.finditer(r"[A-Za-z0-9_\-+/=.]{40,}", log):
        text = run.group(0)
        for i in range(len(text) - 39):
            hit = needles.get(text[i:i + 40])
            if hit:
                found.add(hit)
    return sorted(found)


def slow_product_phase(product: Product, port: int, cafile: str, names: int = 48,
                       delay: float = 3.0, samples: int = 150) -> tuple[list[str], str]:
    """Many new names whose registration the product answers only after
    `delay` s, all at once, beside a cached connection: the cached one keeps
    its latency, the new ones get their tokens. Returns (failures, summary)."""
    ctx = ssl.create_default_context(cafile=cafile)
    warm = "slow-phase-cached"
    product.add(warm, type="API_KEY", cedar_policy="")
    warm_body = body("api_key", product.api_key(warm))

    def one(name: str, data: bytes, h=None) -> tuple[int, float]:
        own = h is None
        h = h or http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=60)
        t0 = time.monotonic()
        h.request("POST", issue_path(name), body=data, headers=JSON)
        r = h.getresponse()
        r.read()
        took = time.monotonic() - t0
        if own:
            h.close()
        return r.status, took

    def cached_latencies() -> tuple[list[int], list[float]]:
        h = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=60)
        got = [one(warm, warm_body, h) for _ in range(samples)]
        h.close()
        return [s for s, _ in got], sorted(t for _, t in got)

    one(warm, warm_body)
    _, before = cached_latencies()
    fresh = []
    for i in range(names):
        name = "slow-phase-new-%d" % i
        product.add(name, type="JWT_STATIC", cedar_policy="")
        product.set(name, delay=delay)
        fresh.append((name, body("jwt", product.jwt(name))))
    results: list = [None] * names

    def run(i):
        try:
            results[i] = one(*fresh[i])
        except Exception as e:  # noqa: BLE001
            results[i] = (-1, repr(e))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(names)]
    for t in threads:
        t.start()
    time.sleep(min(0.5, delay / 4))
    statuses, during = cached_latencies()
    for t in threads:
        t.join()

    p = lambda xs, q: xs[min(len(xs) - 1, int(q * len(xs)))] * 1000  # noqa: E731
    failed = []
    if any(st != 200 for st in statuses):
        failed.append("slow product: the cached connection answered %s"
                      % sorted(set(statuses) - {200}))
    limit = max(3 * p(before, 0.99), p(before, 0.99) + 20)
    if p(during, 0.99) > limit:
        failed.append("slow product: the cached connection's p99 rose from %.1f to %.1f ms"
                      % (p(before, 0.99), p(during, 0.99)))
    new_ok = sum(1 for r in results if r and r[0] == 200)
    if new_ok != names:
        failed.append("slow product: %d of %d new names got no token (%s)" % (
            names - new_ok, names, sorted({str(r[0]) for r in results if not r or r[0] != 200})))
    summary = ("slow product (%d new names registered after %.0f s, at once): cached connection "
               "p50 %.1f / p99 %.1f ms before, p50 %.1f / p99 %.1f ms during; new names with a "
               "token %d" % (names, delay, p(before, 0.5), p(before, 0.99), p(during, 0.5),
                             p(during, 0.99), new_ok))
    return failed, summary


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--product", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--health", type=int, required=True)
    ap.add_argument("--cafile", required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--requests", type=int, default=200000)
    ap.add_argument("--seconds", type=float, default=240)
    ap.add_argument("--procs", type=int, default=4)
    ap.add_argument("--threads", type=int, default=6)
    ap.add_argument("--sample", type=float, default=5)
    ap.add_argument("--warmup", type=float, default=0.3, help="share of the run before the "
                    "RSS baseline")
    ap.add_argument("--rss-slack", type=float, default=0.10)
    ap.add_argument("--client-timeout", type=float, default=30)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--only", default="", help="send only the cases whose label matches")
    ap.add_argument("--no-chaos", action="store_true")
    ap.add_argument("--no-slow-product", action="store_true",
                    help="skip the phase with a slow product after the run")
    ap.add_argument("--cache-ttl", type=float, default=60,
                    help="the issuer's cache.ttl in seconds")
    args = ap.parse_args()

    product = Product(args.product)
    product.call("POST", "soak/hang", {"seconds": 60})
    cases, creds = build_cases(product)
    if args.only:
        cases = [c for c in cases if re.search(args.only, c["label"])]

    # One token per connection before the clock starts: every registration
    # is cached, and a setup fault stops the run here.
    ctx = ssl.create_default_context(cafile=args.cafile)
    for c in cases:
        if c["due"] in ("token", "flaky"):
            method, path, headers, data = c["variants"][0]
            h = http.client.HTTPSConnection("127.0.0.1", args.port, context=ctx, timeout=30)
            h.request(method, path, body=data, headers=headers)
            r = h.getresponse()
            raw = r.read()
            h.close()
            if r.status != 200:
                print("soak: %s gave %d %s before the run" % (c["label"], r.status, raw[:200]),
                      file=sys.stderr)
                return 1

    workers = args.procs * args.threads
    per_thread = -(-args.requests // workers)
    interval = args.seconds / per_thread
    start = time.monotonic() + 1.0
    procs = []
    for i in range(args.procs):
        out = os.path.join(args.work, "requests-%d.txt" % i)
        p = multiprocessing.Process(target=client_process,
                                    args=(i, args, cases, start, per_thread, interval, out))
        p.start()
        procs.append((p, out))
    sampler = Sampler(args.pid, args.sample)
    sampler.start()
    chaos = Chaos(product, start + min(10.0, args.seconds * 0.05), start + args.seconds - 5,
                  args.seed, args.cache_ttl)
    if not args.no_chaos:
        chaos.start()
    for p, _ in procs:
        p.join()
    elapsed = time.monotonic() - start
    if chaos.is_alive():
        chaos.join(timeout=30)
    time.sleep(max(0.0, args.sample - 1))
    sampler.stop.set()
    sampler.join()

    # After the chaos: every connection answers again.
    time.sleep(3)
    recovered = []
    for c in cases:
        if c["due"] in ("token", "flaky"):
            method, path, headers, data = c["variants"][0]
            h = http.client.HTTPSConnection("127.0.0.1", args.port, context=ctx, timeout=30)
            h.request(method, path, body=data, headers=headers)
            r = h.getresponse()
            r.read()
            h.close()
            if r.status != 200:
                recovered.append("%s: %d" % (c["label"], r.status))

    slow_failed, slow_summary = [], ""
    if not args.no_slow_product:
        slow_failed, slow_summary = slow_product_phase(product, args.port, args.cafile)

    with open(os.path.join(args.work, "chaos.json"), "w") as f:
        json.dump({c: [(w0 - start, w1 - start, k) for w0, w1, k in ws]
                   for c, ws in chaos.windows.items()}, f, indent=1)

    def last_fault(conn, t):
        before = [(w0, k) for w0, _, k in chaos.windows.get(conn, ()) if w0 <= t + GUARD]
        return ("after %s at %.1f s" % (before[-1][1], before[-1][0] - start)) if before else \
            "no fault before"

    # Judge every request.
    by_status: collections.Counter = collections.Counter()
    by_case: dict[int, collections.Counter] = collections.defaultdict(collections.Counter)
    mismatches: collections.Counter = collections.Counter()
    examples: dict[str, str] = {}
    flaky: collections.Counter = collections.Counter()
    latency: list[float] = []
    total = 0
    for _, out in procs:
        with open(out) as f:
            for line in f:
                t0, t1, ci, status, code, err = line.split()
                t0, t1, ci, status = float(t0), float(t1), int(ci), int(status)
                c = cases[ci]
                total += 1
                by_status[status] += 1
                by_case[ci][status] += 1
                if status >= 0:
                    latency.append(t1 - t0)
                got = "%d/%s%s" % (status, code, "" if err == "-" else " " + err)
                ok = True
                if c["due"] == "token":
                    ok = status == 200 and err == "-"
                elif c["due"] == "flaky":
                    verdict = chaos.judge(c["conn"], t0, t1)
                    if verdict == "fault":
                        ok = (status == 200 and err == "-") or (status, code) == (404, "2003")
                        flaky["under a fault: " + ("token" if status == 200 else got)] += 1
                    else:
                        ok = status == 200 and err == "-"
                        flaky[("during a hang" if verdict == "stale" else "healthy")
                              + ": " + ("token" if ok else got)] += 1
                elif c["due"] == "abandon":
                    ok = err == "-"
                else:
                    ok = (status, code) == (c["due"][0], str(c["due"][1])) and err in ("-",)
                if not ok:
                    key = "%s -> %s" % (c["label"], got)
                    mismatches[key] += 1
                    examples.setdefault(key, "at %.1f s, %s" % (
                        t0 - start, last_fault(c["conn"], t0) if c["conn"] else "-"))

    # Tokens: signed by the key the issuer registered, for the connection asked.
    info = product.call("GET", "soak/secrets")
    bad_tokens = []
    tokens = []
    for _, out in procs:
        with open(out + ".tokens") as f:
            for conn, token in json.load(f):
                tokens.append(token)
                try:
                    claims = verify_token(token, info["issuer_key"])
                    if claims.get("brenvix.cn") != conn or claims.get("brenvix.tn") != TEAM:
                        bad_tokens.append("%s: claims %s" % (conn, claims.get("brenvix.cn")))
                except Exception as e:  # noqa: BLE001
                    bad_tokens.append("%s: %s" % (conn, e))

    with open(args.log, "rb") as f:
        log = f.read().decode("utf-8", "replace")
    leaked = leaks(log, creds + tokens + info["peppers"] + info["hash_keys"] + info["hashes"])
    alive = sampler.read() is not None
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/ready" % args.health, timeout=5) as r:
            ready = r.status
    except urllib.error.HTTPError as e:
        ready = e.code
    except OSError:
        ready = None

    # RSS after warm-up.
    samples = sampler.samples
    warm = [s for s in samples if s[0] >= args.seconds * args.warmup]
    rss_ok = len(warm) >= 2 and warm[-1][1] <= warm[0][1] * (1 + args.rss_slack)

    # Summary.
    latency.sort()
    pct = lambda q: latency[min(len(latency) - 1, int(q * len(latency)))] * 1000  # noqa: E731
    print("soak: %d requests in %.0f s (%.0f/s), %d clients in %d processes; p50 %.1f ms, "
          "p99 %.1f ms, max %.0f ms" % (total, elapsed, total / elapsed, workers, args.procs,
                                         pct(0.5), pct(0.99), latency[-1] * 1000))
    print("answers by status: " + ", ".join("%s %d" % ({0: "no answer", -1: "hung up"}.get(s, s), n)
                                            for s, n in sorted(by_status.items())))
    print()
    print("%-44s %8s  %s" % ("case", "sent", "answers"))
    for ci, c in enumerate(cases):
        due = c["due"] if isinstance(c["due"], str) else "%d/%d" % c["due"]
        print("%-44s %8d  %s  (due: %s)" % (c["label"], sum(by_case[ci].values()),
                                            " ".join("%d:%d" % kv for kv in
                                                     sorted(by_case[ci].items())), due))
    print()
    print("chaos: " + ", ".join("%s %d" % kv for kv in sorted(chaos.events.items())))
    print("flaky connections (registration lives %d s): " % SHORT
          + ", ".join("%s %d" % kv for kv in sorted(flaky.items())))
    calls = info["calls"]
    print("product calls: " + ", ".join("%s %d" % kv for kv in sorted(calls.items())))
    print()
    if slow_summary:
        print(slow_summary)
        print()
    print("RSS of the issuer (warm-up: the first %.0f s)" % (args.seconds * args.warmup))
    print("%8s %9s %8s" % ("time s", "RSS MiB", "threads"))
    step = max(1, -(-len(samples) // 16))
    shown = samples[::step]
    if samples and shown[-1] is not samples[-1]:
        shown.append(samples[-1])
    for t, mib, th in shown:
        print("%8.0f %9.1f %8d" % (t, mib, th))
    print()

    failed = []
    if not alive:
        failed.append("the issuer is not running")
    if ready != 200:
        failed.append("readiness answered %s" % ready)
    if mismatches:
        failed.append("%d answers were not the due ones" % sum(mismatches.values()))
    if not rss_ok:
        if len(warm) < 2:
            failed.append("too few RSS samples after warm-up")
        else:
            failed.append("RSS grew from %.1f to %.1f MiB after warm-up (more than %d%%)"
                          % (warm[0][1], warm[-1][1], args.rss_slack * 100))
    if leaked:
        failed.append("%d secrets in the issuer's log" % len(leaked))
    if bad_tokens:
        failed.append("%d sampled tokens do not verify" % len(bad_tokens))
    if recovered:
        failed.append("after the chaos: " + "; ".join(recovered))
    if chaos.failed:
        failed.append("chaos: " + "; ".join(chaos.failed))
    failed += slow_failed
    print("checks: issuer alive %s, ready %s, mismatches %d, RSS %s (%s), secrets in log %d, "
          "sampled tokens %d verified" % (
              "yes" if alive else "NO", ready, sum(mismatches.values()),
              "flat" if rss_ok else "GREW",
              "%.1f -> %.1f MiB" % (warm[0][1], warm[-1][1]) if len(warm) >= 2 else "-",
              len(leaked), len(tokens) - len(bad_tokens)))
    for key, n in mismatches.most_common(20):
        print("  mismatch: %s: %d (first %s)" % (key, n, examples[key]))
    for s in leaked[:5]:
        print("  in the log: ...%s" % s[-40:])
    for b in bad_tokens[:5]:
        print("  token: %s" % b)
    if failed:
        print("soak FAILED: " + "; ".join(failed))
        return 1
    print("soak passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
