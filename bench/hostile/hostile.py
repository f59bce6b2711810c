#!/usr/bin/env python3
"""What hostile internet clients cost the relay's front of a built issuer,
each figure from one run against the fake product:

  handshakes   how long a new client waits (to a served request) while
               1,000 clients that sent 60 bytes of a ClientHello and nothing
               more hold the main listener (descriptor limit 1,200: cap 900)
  slow         the share of a slow client's handshakes (from 127.0.0.2, each
               begun SLOW s after its connect) that fail while 127.0.0.1
               floods stalled handshakes at FLOOD a second against a cap of
               192 (descriptor limit 256)
  caps         the caps the start-up line names under a soft descriptor
               limit of 1,024 and a hard one of 524,288 (or this process's
               hard limit, when lower)
  memory       the service's memory (RSS) with STALLED stalled handshakes
               from one source, the descriptor limit at this process's hard
               one, held by two client processes
  stun         answer size over request size for each kind of STUN request
  initiations  the service's CPU per WireGuard handshake initiation at the
               overlay probe node, from fresh keys through the relay, at
               RATE a second for SECONDS, and how many were answered with a
               response or a cookie

    bench/hostile/hostile.py --binary path [handshakes|stun|initiations]..."""

import argparse
import base64
import multiprocessing
import os
import resource
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import harness  # noqa: E402
import fake_product  # noqa: E402
import overlay_client  # noqa: E402
import test_listener_handshakes as lh  # noqa: E402
import test_stun as st  # noqa: E402


def start(tmp, product, cert, extra=None, nofile=None):
    issuer = harness.Issuer.configured(tmp, product.url, cert, extra)
    issuer.nofile = nofile
    return issuer.start().wait_ready()


def handshakes(tmp, product, cert):
    issuer = start(tmp, product, cert, nofile=lh.NOFILE)
    hello = lh.client_hello_start()
    held = [lh.stall(issuer.port, hello) for _ in range(lh.STALLED)]
    # A second for the listener to take them in; then a new client comes.
    time.sleep(1)
    started = time.monotonic()
    tries = 0
    while True:
        tries += 1
        try:
            status, _, _ = issuer.request("GET", "/nope", timeout=5)
            break
        except OSError:
            time.sleep(0.1)
    waited = time.monotonic() - started
    open_ones = sum(1 for s in held if not lh.closed(s))
    for s in held:
        s.close()
    issuer.stop()
    print("handshakes: a new client was served (status %d) after %.3f s and %d tries; "
          "%d of %d stalled still open" % (status, waited, tries, open_ones, lh.STALLED))


def slow(tmp, product, cert, flood_rate, delay, rounds):
    issuer = start(tmp, product, cert, nofile=256)
    flood = lh.Flood(issuer.port, lh.client_hello_start(), rate=flood_rate)
    flood.start()
    lh.wait_until(lambda: flood.sent > 2 * 192, 30, "the flood did not start")
    sent, started = flood.sent, time.monotonic()
    served = sum(lh.slow_handshake(issuer, delay) for _ in range(rounds))
    rate = (flood.sent - sent) / (time.monotonic() - started)
    flood.stop()
    issuer.stop()
    print("slow: %d of %d handshakes begun %.1f s late failed (%.0f%%) while 127.0.0.1 sent "
          "%.0f stalled ones a second against cap 192 (%d of %d closed by the server)"
          % (rounds - served, rounds, delay, 100.0 * (rounds - served) / rounds, rate,
             flood.evicted, flood.sent))


def caps(tmp, product, cert, stalled=5000):
    hard = min(524288, resource.getrlimit(resource.RLIMIT_NOFILE)[1])
    issuer = start(tmp, product, cert, nofile=(1024, hard))
    line = issuer.wait_log("starting token issuer")
    with open("/proc/%d/limits" % issuer.proc.pid) as f:
        limits = [l.split()[3:5] for l in f if l.startswith("Max open files")][0]
    # The most it holds of `stalled` stalled handshakes: the cap in force.
    pid = issuer.proc.pid
    fds = lambda: len(os.listdir("/proc/%d/fd" % pid))
    idle = fds()
    lh.own_descriptors(stalled + 100)
    hello = lh.client_hello_start()
    held = [lh.stall(issuer.port, hello) for _ in range(stalled)]
    kept, until = 0, time.monotonic() + 5
    while time.monotonic() < until:
        kept = max(kept, fds() - idle)
        time.sleep(0.1)
    for s in held:
        s.close()
    issuer.stop()
    print("caps: started with descriptor limit 1024:%d, running with %s:%s; start-up line: "
          "max_connections %s, max_handshakes %s; of %d stalled handshakes at most %d held"
          % (hard, limits[0], limits[1], line.get("max_connections", "(none)"),
             line.get("max_handshakes", "(none)"), stalled, kept))


def _hold_stalled(port, hello, n, ready, done):
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    held = []
    for _ in range(n):
        try:
            held.append(lh.stall(port, hello))
        except OSError:
            pass
    ready.set()
    done.wait()


def memory(tmp, product, cert, stalled):
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    issuer = start(tmp, product, cert, nofile=hard)
    pid = issuer.proc.pid
    fds = lambda: len(os.listdir("/proc/%d/fd" % pid))
    idle_fds, idle_rss = fds(), harness.rss(pid)
    hello = lh.client_hello_start()
    done = multiprocessing.Event()
    workers = []
    started = time.monotonic()
    for part in (stalled // 2, stalled - stalled // 2):
        ready = multiprocessing.Event()
        w = multiprocessing.Process(target=_hold_stalled, args=(issuer.port, hello, part, ready, done))
        w.start()
        workers.append((w, ready))
    # The most it holds at once, until the handshake deadline (10 s) has
    # closed the first of them well after the last came.
    peak_held, peak_rss, sent_after = 0, 0, None
    while sent_after is None or time.monotonic() < sent_after + 10:
        time.sleep(0.1)
        peak_held = max(peak_held, fds() - idle_fds)
        peak_rss = max(peak_rss, harness.rss(pid))
        if sent_after is None and all(r.is_set() for _, r in workers):
            sent_after = time.monotonic()
    done.set()
    for w, _ in workers:
        w.join()
    issuer.stop()
    print("memory: %d stalled handshakes from 127.0.0.1 (descriptor limit %d, all sent in %.1f s): "
          "the service held at most %d at once, RSS at most %.0f MiB (%.0f MiB idle, %.1f KiB "
          "more per one held)" % (stalled, hard, sent_after - started, peak_held,
                                  peak_rss / 2**20, idle_rss / 2**20,
                                  (peak_rss - idle_rss) / 1024 / max(1, peak_held)))


def stun(tmp, product, cert):
    port = harness.free_port()
    issuer = start(tmp, product, cert, {"TOKEN_ISSUER_DERP_ENABLED": "true",
                                        "TOKEN_ISSUER_DERP_STUN_ENABLED": "true",
                                        "TOKEN_ISSUER_DERP_STUN_PORT": str(port)})
    issuer.wait_log("DERP server running")
    largest = 0.0
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        for kind, datagram, _ in st.KINDS:
            with socket.socket(family, socket.SOCK_DGRAM) as s:
                s.bind((host, 0))
                s.settimeout(20)
                s.sendto(datagram, (host, port))
                s.sendto(st.fingerprinted(st.SOFTWARE, st.AFTER), (host, port))
                answer = s.recv(2048)
                if answer[8:20] == st.AFTER:
                    print("stun %s %-44s %3d in, no answer" % (host, kind, len(datagram)))
                    continue
                ratio = len(answer) / len(datagram)
                largest = max(largest, ratio)
                print("stun %s %-44s %3d in, %3d out, %.2fx"
                      % (host, kind, len(datagram), len(answer), ratio))
    print("stun: largest answer over request %.2fx" % largest)
    issuer.stop()


def thread_cpu(pid):
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        out[tid] = (name, (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"))
    return out


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def initiations(tmp, product, cert, rate, seconds):
    node_private = os.urandom(32)
    node_private = bytes([node_private[0] & 248]) + node_private[1:31] + \
        bytes([(node_private[31] & 127) | 64])
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
    node_public = overlay_client.raw_public(X25519PrivateKey.from_private_bytes(node_private))
    port = harness.free_port()
    issuer = harness.Issuer.configured(tmp, product.url, cert, {
        "TOKEN_ISSUER_DERP_ENABLED": "true",
        "TOKEN_ISSUER_PROTOCOL_DIAGNOSTICS_ENABLED": "true",
        "TOKEN_ISSUER_PROTOCOL_DIAGNOSTICS_BEACON_KEYS":
            "k1:" + base64.b64encode(os.urandom(32)).decode(),
        "TOKEN_ISSUER_PROTOCOL_DIAGNOSTICS_PROBE_DERP_URL": "https://127.0.0.1:%d" % port,
        "TOKEN_ISSUER_PROTOCOL_DIAGNOSTICS_PROBE_KEY": "privkey:" + node_private.hex(),
        "TOKEN_ISSUER_PROTOCOL_DIAGNOSTICS_PROBE_PSK": "psk:" + os.urandom(32).hex(),
        "TOKEN_ISSUER_PROTOCOL_DIAGNOSTICS_PROBE_INSECURE": "true",
        "TOKEN_ISSUER_PORT": str(port),
    })
    issuer.port = port
    issuer.start().wait_ready()
    total = int(rate * seconds)
    burst = [overlay_client.initiation(node_public) for _ in range(total)]
    client = overlay_client.RelayClient(issuer.port)
    # The node is connected once it answers a first initiation.
    client.sock.settimeout(0.5)
    for _ in range(120):
        client.send_packet(node_public, overlay_client.initiation(node_public))
        try:
            client.recv_packet()
            break
        except socket.timeout:
            continue
    else:
        raise SystemExit("the probe node never answered")
    client.sock.settimeout(None)
    answers = {92: 0, 64: 0}
    lock = threading.Lock()

    def read():
        try:
            while True:
                _, data = client.recv_packet()
                with lock:
                    answers[len(data)] = answers.get(len(data), 0) + 1
        except OSError:
            pass

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    time.sleep(1)
    idle_start = cpu_seconds(issuer.proc.pid)
    time.sleep(seconds)
    idle = cpu_seconds(issuer.proc.pid) - idle_start
    before = cpu_seconds(issuer.proc.pid)
    threads_before = thread_cpu(issuer.proc.pid)
    started = time.monotonic()
    for i, msg in enumerate(burst):
        client.send_packet(node_public, msg)
        lag = started + (i + 1) / rate - time.monotonic()
        if lag > 0:
            time.sleep(lag)
    # Every initiation is answered one way or the other, or dropped; wait
    # for the answers to stop coming.
    last, same = -1, 0
    while same < 10:
        time.sleep(0.1)
        with lock:
            n = sum(answers.values())
        same = same + 1 if n == last else 0
        last = n
    if os.environ.get("HOSTILE_THREADS"):
        after = thread_cpu(issuer.proc.pid)
        for tid, (name, t) in sorted(after.items(), key=lambda e: -e[1][1]):
            d = t - threads_before.get(tid, (name, 0))[1]
            if d > 0.02:
                print("  thread %s %s: %.2f s" % (tid, name, d))
    used = cpu_seconds(issuer.proc.pid) - before - idle * (time.monotonic() - started) / seconds
    client.close()
    issuer.stop()
    print("initiations: %d at %d/s: %.3f ms of CPU each (%.2f s in all); %d responses, "
          "%d cookie replies, %d unanswered" % (
              total, rate, 1000 * used / total, used, answers.get(92, 0), answers.get(64, 0),
              total - answers.get(92, 0) - answers.get(64, 0)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--rate", type=int, default=1000)
    ap.add_argument("--seconds", type=float, default=3)
    ap.add_argument("--flood", type=int, default=2000)
    ap.add_argument("--slow", type=float, default=0.3)
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--stalled", type=int, default=20000)
    ap.add_argument("what", nargs="*", default=["handshakes", "slow", "caps", "memory", "stun",
                                                "initiations"])
    args = ap.parse_args()
    harness.BINARY = os.path.abspath(args.binary)
    tmp = tempfile.mkdtemp(prefix="brx-hostile-")
    cert = harness.make_cert(tmp)
    product = fake_product.FakeProduct().start()
    try:
        for what in args.what:
            if what == "handshakes":
                handshakes(tmp, product, cert)
            elif what == "slow":
                slow(tmp, product, cert, args.flood, args.slow, args.rounds)
            elif what == "caps":
                caps(tmp, product, cert)
            elif what == "memory":
                memory(tmp, product, cert, args.stalled)
            elif what == "stun":
                stun(tmp, product, cert)
            elif what == "initiations":
                initiations(tmp, product, cert, args.rate, args.seconds)
            else:
                raise SystemExit("unknown measure %r" % what)
    finally:
        product.stop()
        harness._kill_all()


if __name__ == "__main__":
    main()
