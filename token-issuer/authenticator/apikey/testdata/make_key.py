#!/usr/bin/env python3
"""Makes a workload API key the way the product does, independently of our
code: Ed25519 (cryptography) over the signed content in a JWS signing input,
and the stored HMAC-SHA3-256 of the secret. Prints JSON with the key text,
the public JWK, the pepper and the stored hash (standard base64)."""

import base64
import hashlib
import hmac
import json
import struct
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def main():
    version = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    priv = Ed25519PrivateKey.from_private_bytes(hashlib.sha256(b"api-key-oracle").digest())
    pub = priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    key_id = bytes.fromhex("0123456789abcdef")
    secret = hashlib.sha256(b"secret").digest()
    pepper = hashlib.sha256(b"pepper").digest()
    prefix = b"bvxkey_v1_"
    content = prefix + b"\x00" + key_id + struct.pack(">I", version) + secret
    signing_input = b64url(b'{"alg":"EdDSA"}') + "." + b64url(content)
    sig = priv.sign(signing_input.encode())
    text = prefix.decode() + b64url(key_id + struct.pack(">I", version) + secret + sig)
    json.dump(
        {
            "key": text,
            "jwk": {"kty": "OKP", "crv": "Ed25519", "x": b64url(pub), "use": "sig"},
            "pepper": base64.b64encode(pepper).decode(),
            "hash": base64.b64encode(hmac.new(pepper, secret, hashlib.sha3_256).digest()).decode(),
            "credential_id": key_id.hex(),
        },
        sys.stdout,
    )


if __name__ == "__main__":
    main()
