#!/usr/bin/env python3
"""Writes the http_request fuzzer's hand-made seeds: issue-token requests
that pass validation to the handler (each credential type, chunked, two on
one connection), and heads at and past the reader's 64 KiB bound (431).
The first byte of each sizes the pieces the target feeds (1 + byte % 64)."""

import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
HEAD_LIMIT = 64 * 1024
PATH = "/v1/teams/acme/workloads/edge-1/issue_token"


def post(body, extra="", path=PATH, version="1.1"):
    return (f"POST {path} HTTP/{version}\r\nHost: issuer.example\r\n"
            f"Content-Type: application/json\r\n{extra}"
            f"Content-Length: {len(body)}\r\n\r\n{body}")


def chunked(body, extra=""):
    cut = len(body) // 2
    chunks = f"{cut:x}\r\n{body[:cut]}\r\n{len(body) - cut:x};ext=1\r\n{body[cut:]}\r\n0\r\n\r\n"
    return (f"POST {PATH} HTTP/1.1\r\nHost: issuer.example\r\n"
            f"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n{extra}\r\n{chunks}")


def padded_head(total, end=True):
    """An issue-token request whose head is `total` bytes (its blank line
    included, when it ends)."""
    body = json.dumps({"credential_type": "jwt", "jwt": "a.b.c"})
    start = (f"POST {PATH} HTTP/1.1\r\nHost: issuer.example\r\nContent-Type: application/json\r\n"
             f"Content-Length: {len(body)}\r\n")
    tail = "\r\n" if end else ""
    pad = total - len(start) - len("X-Pad: \r\n") - len(tail)
    return start + "X-Pad: " + "p" * pad + "\r\n" + tail + (body if end else "")


JWT = json.dumps({"credential_type": "jwt", "jwt": "eyJhbGciOiJFUzI1NiJ9.e30.c2ln",
                  "role_hint": "reader"})
API_KEY = json.dumps({"credential_type": "api_key", "api_key": "bvx_key_0123456789"})
AWS = json.dumps({"credential_type": "aws_iam", "aws_signed_request": {
    "method": "POST", "body": "QWN0aW9uPUdldENhbGxlcklkZW50aXR5JlZlcnNpb249MjAxMS0wNi0xNQ==",
    "headers": json.dumps({"Host": ["sts.amazonaws.com"],
                           "Authorization": ["AWS4-HMAC-SHA256 Credential=AKID/20240101/"
                                             "us-east-1/sts/aws4_request"]})}})

SEEDS = {
    "issue_jwt": (63, post(JWT)),
    "issue_api_key": (7, post(API_KEY, "X-Request-Id: fuzz-1\r\n")),
    "issue_aws_iam": (31, post(AWS)),
    "issue_chunked": (2, chunked(API_KEY)),
    "issue_twice_keep_alive": (15, post(JWT, "Connection: keep-alive\r\n", version="1.0") +
                               post(API_KEY, "Expect: 100-continue\r\n")),
    "issue_then_ready": (40, post(API_KEY) + "GET /ready HTTP/1.1\r\nHost: x\r\n\r\n"),
    # The head bound: a head of exactly the limit is read, one byte more is
    # refused, as is a line or a run of fields that never ends within it.
    "head_at_limit": (63, padded_head(HEAD_LIMIT)),
    "head_over_limit": (63, padded_head(HEAD_LIMIT + 1)),
    "head_line_endless": (63, padded_head(HEAD_LIMIT + 100, end=False)),
    "head_many_fields": (50, f"GET /ready HTTP/1.1\r\nHost: x\r\n" +
                         "".join(f"X-F{i}: v\r\n" for i in range(6000)) + "\r\n"),
    # A chunked body past the 16 KiB body bound.
    "body_over_limit": (63, chunked(json.dumps({"credential_type": "jwt",
                                                "jwt": "j" * (17 << 10)}))),
}


def main():
    out = os.path.join(HERE, "corpus")
    for name, (step, text) in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([step]) + text.encode())


if __name__ == "__main__":
    main()
