"""An independent JOSE implementation for the interoperability tests.

Reads {"ops": [...]} on stdin and writes {"results": [...]} on stdout, one
result per operation, in order. Operations:
  {"op": "keygen", "kty": "RSA"|"EC"|"OKP", "crv": ...}           -> {"private", "public"}
  {"op": "sign", "alg", "kid"?, "payload"}                          -> {"public", "token"}
  {"op": "verify", "alg", "jwk", "token"}                           -> {"ok", "payload"|"error"}
  {"op": "encrypt", "alg", "enc", "jwk", "plaintext", "serialization": "compact"|"flattened"|"general"}
                                                                    -> {"jwe"}
  {"op": "decrypt", "alg", "enc", "jwk", "jwe"}                     -> {"ok", "plaintext"|"error"}
"""

import json
import os
import sys
import warnings

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from joserfc import jwe, jwk, jws
from joserfc.jwe import FlattenedJSONEncryption, GeneralJSONEncryption, JWERegistry
from joserfc.util import urlsafe_b64encode

warnings.simplefilter("ignore")


def b64(data: bytes) -> str:
    return urlsafe_b64encode(data).decode("ascii")


def keygen(op):
    if op["kty"] == "RSA":
        key = jwk.generate_key("RSA", op.get("bits", 2048))
    else:
        key = jwk.generate_key(op["kty"], op["crv"])
    return {"private": key.as_dict(private=True), "public": key.as_dict(private=False)}


def sign_key_for(alg):
    if alg.startswith(("RS", "PS")):
        return jwk.generate_key("RSA", 2048)
    if alg == "EdDSA":
        return jwk.generate_key("OKP", "Ed25519")
    return jwk.generate_key("EC", {"ES256": "P-256", "ES384": "P-384", "ES512": "P-521"}[alg])


def sign(op):
    key = sign_key_for(op["alg"])
    header = {"alg": op["alg"]}
    if op.get("kid"):
        header["kid"] = op["kid"]
    token = jws.serialize_compact(header, op["payload"].encode(), key, algorithms=[op["alg"]])
    return {"public": key.as_dict(private=False), "token": token}


def verify(op):
    try:
        key = jwk.import_key(op["jwk"])
        obj = jws.deserialize_compact(op["token"], key, algorithms=[op["alg"]])
        return {"ok": True, "payload": obj.payload.decode()}
    except Exception as e:  # the test reports the reason
        return {"ok": False, "error": f"{type(e).__name__}: {e}"}


def rsa1_5_compact(public, enc, plaintext: bytes) -> str:
    # RSA1_5 by hand: the library no longer offers it, and the test needs a
    # well-formed message of that algorithm to see it refused.
    assert enc == "A256GCM"
    key = jwk.import_key(public).public_key
    cek = os.urandom(32)
    iv = os.urandom(12)
    header = b64(json.dumps({"alg": "RSA1_5", "enc": enc}).encode())
    ek = key.encrypt(cek, padding.PKCS1v15())
    sealed = AESGCM(cek).encrypt(iv, plaintext, header.encode())
    return ".".join([header, b64(ek), b64(iv), b64(sealed[:-16]), b64(sealed[-16:])])


def encrypt(op):
    alg, enc = op["alg"], op["enc"]
    plaintext = op["plaintext"].encode()
    if alg == "RSA1_5":
        return {"jwe": rsa1_5_compact(op["jwk"], enc, plaintext)}
    key = jwk.import_key(op["jwk"])
    registry = JWERegistry(algorithms=[alg, enc])
    form = op.get("serialization", "compact")
    if form == "compact":
        return {"jwe": jwe.encrypt_compact({"alg": alg, "enc": enc}, plaintext, key, registry=registry)}
    cls = FlattenedJSONEncryption if form == "flattened" else GeneralJSONEncryption
    obj = cls({"enc": enc}, plaintext)
    obj.add_recipient({"alg": alg}, key)
    return {"jwe": json.dumps(jwe.encrypt_json(obj, None, registry=registry))}


def decrypt(op):
    try:
        key = jwk.import_key(op["jwk"])
        registry = JWERegistry(algorithms=[op["alg"], op["enc"]])
        text = op["jwe"]
        if text.lstrip().startswith("{"):
            obj = jwe.decrypt_json(json.loads(text), key, registry=registry)
        else:
            obj = jwe.decrypt_compact(text, key, registry=registry)
        return {"ok": True, "plaintext": obj.plaintext.decode()}
    except Exception as e:
        return {"ok": False, "error": f"{type(e).__name__}: {e}"}


OPS = {"keygen": keygen, "sign": sign, "verify": verify, "encrypt": encrypt, "decrypt": decrypt}


def main():
    request = json.load(sys.stdin)
    results = [OPS[op["op"]](op) for op in request["ops"]]
    json.dump({"results": results}, sys.stdout)


if __name__ == "__main__":
    main()
