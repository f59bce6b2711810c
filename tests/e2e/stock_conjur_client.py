"""A Conjur client on aiohttp, making its requests in the shapes of
Conjur's public Python client: the API key as a text body, the JWT as a
form, each id quoted once into the path, the batch ids in the query, the
login answer sent back base64-encoded as `Token token="..."`, and every
header aiohttp adds on its own left as it is.

Run under the system interpreter with Debian's python3-aiohttp:

    /usr/bin/python3 stock_conjur_client.py BASE_URL CAFILE < plan.json

The plan is {"account", "api_key_login": [login, key], "jwt_login":
[service, login, jwt], "reads": [id, ...], "batch": [id, ...]}; every
read uses the API-key login's answer. Prints one JSON object with each
answer's status, headers and body."""

import asyncio
import base64
import json
import ssl
import sys
import urllib.parse

import aiohttp


def quote(text):
    return urllib.parse.quote(text, safe="")


async def answer(response):
    body = await response.read()
    return {"status": response.status, "headers": dict(response.headers),
            "body": body.decode("utf-8", "replace")}, body


async def run(base, cafile, plan):
    tls = ssl.create_default_context(cafile=cafile) if cafile else None
    account = quote(plan["account"])
    out = {}
    async with aiohttp.ClientSession() as session:
        login, key = plan["api_key_login"]
        async with session.post("%s/authn/%s/%s/authenticate" % (base, account, quote(login)),
                                data=key, ssl=tls) as r:
            out["api_key_login"], token = await answer(r)
        service, login, jwt = plan["jwt_login"]
        async with session.post("%s/authn-jwt/%s/%s/%s/authenticate"
                                % (base, quote(service), account, quote(login)),
                                data={"jwt": jwt}, ssl=tls) as r:
            out["jwt_login"], _ = await answer(r)
        auth = {"Authorization": 'Token token="%s"' % base64.b64encode(token).decode()}
        out["reads"] = []
        for identifier in plan["reads"]:
            async with session.get("%s/secrets/%s/variable/%s" % (base, account, quote(identifier)),
                                   headers=auth, ssl=tls) as r:
                out["reads"].append((await answer(r))[0])
        async with session.get("%s/secrets" % base, headers=auth, ssl=tls,
                               params={"variable_ids": ",".join(plan["batch"])}) as r:
            out["batch"], _ = await answer(r)
    return out


def main():
    base, cafile = sys.argv[1], sys.argv[2]
    plan = json.load(sys.stdin)
    json.dump(asyncio.run(run(base, cafile, plan)), sys.stdout)


if __name__ == "__main__":
    main()
