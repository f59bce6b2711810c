"""Verifies an access token with joserfc, an implementation independent of ours.

Reads {"jwk": <public JWK>, "token": <compact JWS>} on stdin and writes
{"ok": true, "header": <header JSON text>, "payload": <claims JSON text>}
or {"ok": false, "error": <reason>} on stdout.
"""

import base64
import json
import sys

from joserfc import jwk, jws
from joserfc.registry import HeaderParameter


def main():
    request = json.load(sys.stdin)
    token = request["token"]
    try:
        key = jwk.import_key(request["jwk"])
        # The issuer's own header member; the library refuses members it
        # does not know.
        registry = jws.JWSRegistry(
            header_registry={"jwk_proof": HeaderParameter("registration proof", "str")},
            algorithms=["EdDSA"],
        )
        obj = jws.deserialize_compact(token, key, algorithms=["EdDSA"], registry=registry)
        first = token.split(".")[0]
        header = base64.urlsafe_b64decode(first + "=" * (-len(first) % 4)).decode()
        result = {"ok": True, "header": header, "payload": obj.payload.decode()}
    except Exception as e:  # the test reports the reason
        result = {"ok": False, "error": f"{type(e).__name__}: {e}"}
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
