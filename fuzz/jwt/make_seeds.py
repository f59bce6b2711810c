#!/usr/bin/env python3
"""Writes the JWT fuzzer's seed tokens and prints the public key set they
verify against (pasted into jwt_fuzzer.cpp). Independent of our JOSE code:
the signatures come from Python's cryptography package. Ed25519 and P-256
keys are derived from fixed seeds; the RSA key is new on each run, so
rerunning means pasting the printed set again."""

import base64
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature


def b64(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def uint(n, size):
    return b64(n.to_bytes(size, "big"))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    ed = Ed25519PrivateKey.from_private_bytes(hashlib.sha256(b"fuzz-jwt-ed25519").digest())
    p256 = ec.derive_private_key(int.from_bytes(hashlib.sha256(b"fuzz-jwt-p256").digest(), "big") % (2**255), ec.SECP256R1())
    rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ed_x = ed.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    pn = p256.public_key().public_numbers()
    rn = rsa_key.public_key().public_numbers()
    keys = {"keys": [
        {"kty": "OKP", "crv": "Ed25519", "kid": "ed", "x": b64(ed_x)},
        {"kty": "EC", "crv": "P-256", "kid": "ec", "x": uint(pn.x, 32), "y": uint(pn.y, 32)},
        {"kty": "RSA", "kid": "rsa", "n": uint(rn.n, 256), "e": uint(rn.e, 3)},
    ]}

    def sign(alg, kid, claims):
        header = b64(json.dumps({"alg": alg, "kid": kid, "typ": "JWT"}).encode())
        payload = b64(json.dumps(claims).encode())
        data = f"{header}.{payload}".encode()
        if alg == "EdDSA":
            sig = ed.sign(data)
        elif alg == "ES256":
            r, s = decode_dss_signature(p256.sign(data, ec.ECDSA(hashes.SHA256())))
            sig = r.to_bytes(32, "big") + s.to_bytes(32, "big")
        elif alg == "RS256":
            sig = rsa_key.sign(data, padding.PKCS1v15(), hashes.SHA256())
        else:
            sig = rsa_key.sign(data, padding.PSS(padding.MGF1(hashes.SHA256()), 32), hashes.SHA256())
        return f"{header}.{payload}.{b64(sig)}"

    claims = {"iss": "https://idp.example", "sub": "workload-1", "aud": ["bvx"],
              "iat": 1699999000, "nbf": 1699999000, "exp": 1700003600}
    seeds = {
        "eddsa": sign("EdDSA", "ed", claims),
        "es256": sign("ES256", "ec", claims),
        "rs256": sign("RS256", "rsa", dict(claims, extra={"nested": [1, 2.5, None]})),
        "ps256": sign("PS256", "rsa", claims),
        "expired": sign("EdDSA", "ed", dict(claims, exp=1600000000)),
        "float_times": sign("ES256", "ec", dict(claims, iat=1699999000.5, exp=1.7e9 + 3600)),
    }
    os.makedirs(out, exist_ok=True)
    for name, token in seeds.items():
        with open(os.path.join(out, name), "w") as f:
            f.write(token)
    print(json.dumps(keys, separators=(",", ":")))


if __name__ == "__main__":
    main()
