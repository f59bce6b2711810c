#!/usr/bin/env python3
"""Writes the JWE fuzzer's test keys (keys.json, made once: an existing file
is kept) and its seeds, encrypted to those keys with joserfc, independent of
our JOSE code.

A seed's first byte picks the target's mode (jwe_fuzzer.cpp): 0, a message
decrypted as it is; 1, plaintext that the target encrypts with our layer and
decrypts again, after a byte for the key management (and curve) and one for
the content encryption."""

import json
import os

from joserfc import jwe
from joserfc.jwk import ECKey, KeySet, RSAKey

HERE = os.path.dirname(os.path.abspath(__file__))
KEYS = os.path.join(HERE, "keys.json")

ALGORITHMS = [
    "RSA-OAEP-256", "ECDH-ES", "ECDH-ES+A128KW", "ECDH-ES+A192KW", "ECDH-ES+A256KW",
    "A128GCM", "A192GCM", "A256GCM", "A128CBC-HS256", "A192CBC-HS384", "A256CBC-HS512",
]


def load_keys():
    if not os.path.exists(KEYS):
        keys = [RSAKey.generate_key(2048, parameters={"kid": "rsa"})]
        for crv in ("P-256", "P-384", "P-521"):
            keys.append(ECKey.generate_key(crv, parameters={"kid": crv.lower().replace("-", "")}))
        with open(KEYS, "w") as f:
            json.dump({"keys": [k.as_dict(private=True) for k in keys]}, f, indent=1)
            f.write("\n")
    with open(KEYS) as f:
        return {k["kid"]: k for k in KeySet.import_key_set(json.load(f)).keys}


def main():
    keys = load_keys()
    plain = b'{"sub":"workload-1","aud":"bvx"}'

    def compact(kid, alg, enc, plaintext=plain, with_kid=True):
        header = {"alg": alg, "enc": enc}
        if with_kid:
            header["kid"] = kid
        return jwe.encrypt_compact(header, plaintext, keys[kid], algorithms=ALGORITHMS).encode()

    def flattened(kid, alg, enc, aad=None, unprotected=None):
        obj = jwe.FlattenedJSONEncryption({"enc": enc}, plain, unprotected=unprotected, aad=aad)
        obj.add_recipient({"alg": alg, "kid": kid}, keys[kid])
        return json.dumps(jwe.encrypt_json(obj, None, algorithms=ALGORITHMS)).encode()

    def general(recipients, enc):
        obj = jwe.GeneralJSONEncryption({"enc": enc}, plain, unprotected={"cty": "JWT"})
        for kid, alg in recipients:
            obj.add_recipient({"alg": alg, "kid": kid}, keys[kid])
        return json.dumps(jwe.encrypt_json(obj, None, algorithms=ALGORITHMS)).encode()

    as_is = {
        "rsa_a128gcm": compact("rsa", "RSA-OAEP-256", "A128GCM"),
        "rsa_a192gcm": compact("rsa", "RSA-OAEP-256", "A192GCM"),
        "rsa_a256gcm": compact("rsa", "RSA-OAEP-256", "A256GCM", with_kid=False),
        "rsa_cbc256": compact("rsa", "RSA-OAEP-256", "A128CBC-HS256"),
        "rsa_cbc384": compact("rsa", "RSA-OAEP-256", "A192CBC-HS384"),
        "rsa_cbc512": compact("rsa", "RSA-OAEP-256", "A256CBC-HS512"),
        "rsa_empty": compact("rsa", "RSA-OAEP-256", "A256GCM", plaintext=b""),
        "ecdh_p256_a256gcm": compact("p256", "ECDH-ES", "A256GCM"),
        "ecdh_p384_cbc384": compact("p384", "ECDH-ES", "A192CBC-HS384"),
        "ecdh_p521_a128gcm": compact("p521", "ECDH-ES", "A128GCM", with_kid=False),
        "ecdh_kw128_p384": compact("p384", "ECDH-ES+A128KW", "A128CBC-HS256"),
        "ecdh_kw192_p521": compact("p521", "ECDH-ES+A192KW", "A192GCM"),
        "ecdh_kw256_p256": compact("p256", "ECDH-ES+A256KW", "A256CBC-HS512"),
        "flattened_rsa_aad": flattened("rsa", "RSA-OAEP-256", "A256GCM", aad=b"context",
                                       unprotected={"jku": "https://keys.example"}),
        "flattened_ecdh_kw": flattened("p256", "ECDH-ES+A128KW", "A128GCM"),
        "flattened_ecdh_direct": flattened("p384", "ECDH-ES", "A256CBC-HS512"),
        "general_two_recipients": general([("p521", "ECDH-ES+A256KW"), ("rsa", "RSA-OAEP-256")],
                                          "A128CBC-HS256"),
    }
    # Mode 1: key management byte (RSA-OAEP-256, ECDH-ES, +A128KW, +A192KW,
    # +A256KW; its value / 5 picks the curve), content byte (the six in
    # order), plaintext.
    round_trip = {
        "trip_rsa_a256gcm": bytes([0, 2]) + plain,
        "trip_ecdh_p256": bytes([1, 0]) + plain,
        "trip_kw128_p384": bytes([2 + 5, 3]) + plain,
        "trip_kw192_p521": bytes([3 + 10, 4]) + b"",
        "trip_kw256_cbc512": bytes([4, 5]) + b"x" * 100,
    }

    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, text in as_is.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(b"\x00" + text)
    for name, data in round_trip.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(b"\x01" + data)


if __name__ == "__main__":
    main()
