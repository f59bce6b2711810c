#!/usr/bin/env python3
"""What hostile and fast clients make the relay of a built issuer hold, and
what a full-speed receiver gets of a burst: RSS after 8 s of WebSocket pings
never read on 6 connections, after 400 MiB of empty WebSocket frames, its
growth per round of pings-then-reset, and the share delivered of bursts of
48, 128 and 512 packets of 1,312 bytes (plain upgrade and WebSocket).

    bench/derp/bounds.py --binary path [--rounds N] [--repeat N]"""

import argparse
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import harness  # noqa: E402
import fake_product  # noqa: E402
import relay_load  # noqa: E402

MIB = 1 << 20


def fresh(tmp, product, cert):
    return harness.Issuer.configured(tmp, product.url, cert, {
        "TOKEN_ISSUER_DERP_ENABLED": "true"}).start().wait_ready()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    harness.BINARY = os.path.abspath(args.binary)
    tmp = tempfile.mkdtemp(prefix="brx-bounds-")
    cert = harness.make_cert(tmp)
    product = fake_product.FakeProduct().start()
    mib = lambda b: b / MIB  # noqa: E731
    try:
        print("load average %s" % open("/proc/loadavg").read().split()[:3])
        # One issuer per figure, so that none inherits another's heap.
        issuer = fresh(tmp, product, cert)
        r = relay_load.pings_never_read(issuer)
        print("pings never read, 6 WebSocket connections, 8 s: RSS %.0f -> %.0f MiB at 2 s, "
              "%.0f MiB at 8 s, %.0f MiB once closed"
              % (mib(r["before"]), mib(r["at_2s"]), mib(r["end"]), mib(r["after_close"])))
        issuer.stop()

        issuer = fresh(tmp, product, cert)
        r = relay_load.empty_frames(issuer)
        print("%.0f MiB of empty WebSocket frames: RSS %.0f -> %.0f MiB (relay still answers: %s)"
              % (mib(r["sent"]), mib(r["before"]), mib(r["end"]), r["answered"]))
        issuer.stop()

        issuer = fresh(tmp, product, cert)
        before = harness.rss(issuer.proc.pid)
        rounds = relay_load.pings_then_reset(issuer, args.rounds)
        warm = min(5, len(rounds) - 1)
        per = (rounds[-1] - rounds[warm - 1]) / (len(rounds) - warm)
        print("pings-then-reset, %d rounds: RSS %.0f -> %.0f MiB; %.0f KiB a round after "
              "round %d" % (len(rounds), mib(before), mib(rounds[-1]), per / 1024, warm))
        issuer.stop()

        for ws in (False, True):
            issuer = fresh(tmp, product, cert)
            shares = relay_load.bursts(issuer, repeat=args.repeat, ws=ws)
            print("bursts to a full-speed reader (%s, %d each): %s" % (
                "WebSocket" if ws else "plain", args.repeat,
                ", ".join("%d: %.1f%%" % (n, 100 * s) for n, s in shares.items())))
            issuer.stop()
    finally:
        harness._kill_all()
        product.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
