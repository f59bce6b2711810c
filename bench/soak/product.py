#!/usr/bin/env python3
"""The fake product for the soak run: tests/fixtures/product/fake_product.py
with a few more controls under /_fake/soak/, and without its request
journal (a soak would grow it by the hundred thousand).

    python3 product.py            prints {"url": ...} once it listens

Extra controls:
  POST /_fake/soak/apikey/{team}/{name} {"kind": "wrong-secret" | "unknown", "claims": {}}
       an API key whose product record hashes another secret, or one the
       product does not know: {"api_key": text}
  POST /_fake/soak/hang {"seconds": n}    how long a hanging answer hangs
  GET  /_fake/soak/secrets                what must never reach the issuer's log:
       each API-key connection's secret-hash key (base64, base64url, hex),
       every encrypted secret-hash key sent, every secret hash sent; the
       issuer's latest registration key; calls counted by kind
"""

from __future__ import annotations

import base64
import collections
import json
import os
import secrets
import signal
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "fixtures", "product"))

import fake_product as fp  # noqa: E402

_lock = threading.Lock()
_calls: collections.Counter = collections.Counter()
_sent_hash_keys: set[str] = set()
_sent_hashes: set[str] = set()
_issuer_key: dict = {}


def _record(self, entry: dict) -> None:
    with _lock:
        _calls[entry["kind"]] += 1


_answer = fp.Connection.become_issuer_answer


def _become_issuer_answer(self, fake, body):
    answer = _answer(self, fake, body)
    with _lock:
        _issuer_key.clear()
        _issuer_key.update(body.get("public_key") or {})
        cfg = answer.get("api_key_config")
        if cfg:
            _sent_hash_keys.add(cfg["secret_hash_key"])
    return answer


_key_record = fp.APIKeyCredential.record


def _api_key_record(self, connection):
    record = _key_record(self, connection)
    with _lock:
        _sent_hashes.add(record["secret_hash"])
    return record


_control = fp._Handler._control


def _soak_control(self, method, parts, body):
    if parts[:1] != ["soak"]:
        return _control(self, method, parts, body)
    p = self.product
    body = body if isinstance(body, dict) else {}
    parts = parts[1:]
    if len(parts) == 3 and parts[0] == "apikey" and method == "POST":
        c = p.connections.get((parts[1], parts[2]))
        if c is None or c.type != fp.API_KEY:
            return self._not_found("no such API-key connection")
        cred = c.add_api_key(body.get("claims"))
        if body.get("kind") == "wrong-secret":
            cred.secret = secrets.token_bytes(32)  # the text keeps the first one
        elif body.get("kind") == "unknown":
            del c.api_keys[cred.credential_id]
        return self._json(200, {"api_key": cred.text})
    if parts == ["hang"] and method == "POST":
        p.hang_seconds = float(body.get("seconds", 60))
        return self._json(200, {})
    if parts == ["secrets"] and method == "GET":
        peppers = []
        for c in list(p.connections.values()):
            if c.type == fp.API_KEY:
                peppers += [base64.b64encode(c.pepper).decode(),
                            base64.urlsafe_b64encode(c.pepper).decode().rstrip("="),
                            c.pepper.hex()]
        with _lock:
            return self._json(200, {"peppers": peppers, "hash_keys": sorted(_sent_hash_keys),
                                    "hashes": sorted(_sent_hashes),
                                    "issuer_key": dict(_issuer_key), "calls": dict(_calls)})
    return self._not_found("no such control")


# The issuer opens many connections at once while loads hang; the default
# backlog of 5 would turn that into dropped SYNs and second-long retries.
fp.ThreadingHTTPServer.request_queue_size = 512
fp.FakeProduct._record = _record
fp.Connection.become_issuer_answer = _become_issuer_answer
fp.APIKeyCredential.record = _api_key_record
fp._Handler._control = _soak_control


def main() -> int:
    fake = fp.FakeProduct("127.0.0.1", 0)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    fake.start()
    print(json.dumps({"url": fake.url}), flush=True)
    stop.wait()
    fake.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
