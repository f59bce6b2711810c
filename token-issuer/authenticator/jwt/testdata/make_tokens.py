"""Workload JWTs made by an independent JOSE implementation (joserfc).

Writes one JSON object on stdout:
  {"now": <seconds>, "jwks": <public key set>, "tokens": {<name>: <compact JWS>}}
The tests pin their clock to "now"; every token's times are relative to it.
"""

import base64
import json
import sys
import warnings

from joserfc import jwk, jws
from joserfc.jwk import OctKey

warnings.simplefilter("ignore")

NOW = 1_800_000_000


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def public(key, **members):
    d = key.as_dict(private=False)
    d.update(members)
    return d


rsa1 = jwk.generate_key("RSA", 2048)
ec1 = jwk.generate_key("EC", "P-256")
ed1 = jwk.generate_key("OKP", "Ed25519")
enc1 = jwk.generate_key("RSA", 2048)
# Keys outside the set.
rsa_other = jwk.generate_key("RSA", 2048)
p384 = jwk.generate_key("EC", "P-384")

keyset = {
    "keys": [
        public(rsa1, kid="rsa-1", alg="RS256", use="sig"),
        public(ec1, kid="ec-1"),
        public(ed1, kid="ed-1", alg="EdDSA"),
        public(enc1, kid="enc-1", use="enc"),
        # A symmetric key published in a set is public: a MAC under it
        # proves nothing.
        {"kty": "oct", "kid": "sym", "alg": "HS256", "k": b64(b"s" * 32)},
    ]
}


def sign(key, alg, claims, kid=None, raw=None):
    header = {"alg": alg, "typ": "JWT"}
    if kid is not None:
        header["kid"] = kid
    payload = raw if raw is not None else json.dumps(claims).encode()
    return jws.serialize_compact(header, payload, key, algorithms=[alg])


def base(**over):
    c = {"workload_id": "wl-1", "sub": "subject-1", "iat": NOW - 10, "nbf": NOW - 10, "exp": NOW + 60}
    for k, v in over.items():
        if v is ...:
            c.pop(k, None)
        else:
            c[k] = v
    return c


tokens = {
    "valid_rs256": sign(rsa1, "RS256", base(), "rsa-1"),
    "valid_es256": sign(ec1, "ES256", base(), "ec-1"),
    "valid_eddsa": sign(ed1, "EdDSA", base(), "ed-1"),
    "exp_now": sign(rsa1, "RS256", base(exp=NOW), "rsa-1"),
    "exp_past": sign(rsa1, "RS256", base(exp=NOW - 1), "rsa-1"),
    "exp_next_second": sign(rsa1, "RS256", base(exp=NOW + 1), "rsa-1"),
    "exp_fraction_past": sign(rsa1, "RS256", base(exp=NOW - 0.5), "rsa-1"),
    "nbf_future": sign(rsa1, "RS256", base(nbf=NOW + 1), "rsa-1"),
    "iat_future": sign(rsa1, "RS256", base(iat=NOW + 1), "rsa-1"),
    "iat_future_and_expired": sign(rsa1, "RS256", base(iat=NOW + 1, exp=NOW - 1), "rsa-1"),
    "expired_no_identity": sign(rsa1, "RS256", base(exp=NOW - 1, workload_id=...), "rsa-1"),
    "no_exp_old": sign(ec1, "ES256", base(exp=..., nbf=..., iat=NOW - 10 * 365 * 86400), "ec-1"),
    "no_kid": sign(rsa1, "RS256", base()),
    "unknown_kid": sign(rsa1, "RS256", base(), "rsa-2"),
    "wrong_signature": sign(rsa_other, "RS256", base(), "rsa-1"),
    "ps256_on_rs256_key": sign(rsa1, "PS256", base(), "rsa-1"),
    "es384_on_p256_key": sign(p384, "ES384", base(), "ec-1"),
    "rs256_on_ec_key": sign(rsa_other, "RS256", base(), "ec-1"),
    "eddsa_on_rsa_key": sign(ed1, "EdDSA", base(), "rsa-1"),
    "encryption_key": sign(enc1, "RS256", base(), "enc-1"),
    "hs256": sign(OctKey.import_key(b"k" * 32), "HS256", base(), "rsa-1"),
    "hs256_published_key": sign(OctKey.import_key(b"s" * 32), "HS256", base(), "sym"),
    "alg_none": b64(json.dumps({"alg": "none", "kid": "rsa-1"}).encode())
    + "."
    + b64(json.dumps(base()).encode())
    + ".",
    "identity_missing": sign(rsa1, "RS256", base(workload_id=...), "rsa-1"),
    "identity_number": sign(rsa1, "RS256", base(workload_id=42), "rsa-1"),
    "identity_bool": sign(rsa1, "RS256", base(workload_id=True), "rsa-1"),
    "identity_object": sign(rsa1, "RS256", base(workload_id={"id": "wl-1"}), "rsa-1"),
    "identity_empty": sign(rsa1, "RS256", base(workload_id=""), "rsa-1"),
    "identity_null": sign(rsa1, "RS256", base(workload_id=None), "rsa-1"),
    "iss_aud_any": sign(
        ed1, "EdDSA", base(iss="https://anything.example", aud=["x", "y"]), "ed-1"
    ),
    "sub_not_text": sign(rsa1, "RS256", base(sub=7), "rsa-1"),
    "exp_not_number": sign(rsa1, "RS256", base(exp="tomorrow"), "rsa-1"),
    "claims_not_object": sign(rsa1, "RS256", None, "rsa-1", raw=b"[1,2]"),
    "all_kinds": sign(
        ec1,
        "ES256",
        base(
            iss="https://idp.example",
            aud="api",
            jti="j-1",
            exp=NOW + 60.25,
            n=1.5,
            i=7,
            big=12345678901234567890,
            b=True,
            o={"k": "v"},
            l=[1, "a"],
            z=None,
        ),
        "ec-1",
    ),
    "aud_other": sign(ec1, "ES256", base(aud=["other", "api"]), "ec-1"),
    # Repeated names, which a dict cannot hold: each name counts once, with
    # its last value.
    "repeated_names": sign(
        ec1,
        "ES256",
        None,
        "ec-1",
        raw=(
            '{"workload_id":"wl-0","z":null,"q":1,"z":null,"q":null,"r":null,'
            '"exp":%d,"r":"back","aud":["x"],"workload_id":"wl-1","aud":"api","exp":%d}'
            % (NOW + 1, NOW + 60)
        ).encode(),
    ),
    # The same beside forty more names: past the size that is scanned in
    # place, so the names are sorted.
    "many_repeated_names": sign(
        ec1,
        "ES256",
        None,
        "ec-1",
        raw=(
            '{"workload_id":"wl-0","z":null,"r":null,'
            + "".join('"c%02d":%d,' % (i, i) for i in range(40))
            + '"exp":%d,"r":"back","c07":"seven","aud":"api","workload_id":"wl-1","exp":%d}'
            % (NOW + 1, NOW + 60)
        ).encode(),
    ),
}

json.dump({"now": NOW, "jwks": keyset, "tokens": tokens}, sys.stdout)
