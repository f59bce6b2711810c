"""What hostile or merely fast relay clients make the built issuer hold,
measured from outside: each function drives the relay on an issuer's main
listener and returns the figures (RSS in bytes, shares in [0, 1]). The
e2e tests bound them; bench/derp/bounds prints them for a binary."""

from __future__ import annotations

import struct
import threading
import time

import derp_wire as wire
from harness import rss

MIB = 1 << 20


def _sender(conn: wire.RelayConn, chunks, done: threading.Event | None = None):
    """Writes `chunks` on a thread of its own, until they are out or the
    socket is closed under it (a relay that stopped reading holds it)."""
    def run():
        try:
            for c in chunks:
                conn.sock.sendall(c)
        except OSError:
            pass
        if done:
            done.set()
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def _endless(block: bytes, stop: threading.Event):
    while not stop.is_set():
        yield block


def pings_never_read(issuer, conns: int = 6, seconds: float = 8.0) -> dict:
    """WebSocket clients that send pings as fast as they can and read
    nothing: RSS before, after 2 s, at the end, and once they are gone."""
    ctx = issuer.tls_context()
    block = wire.ws_frame(wire.WS_PING, b"12345678") * 8192
    out = {"before": rss(issuer.proc.pid)}
    stop = threading.Event()
    clients = [wire.RelayConn(issuer.port, ctx, ws=True, rcvbuf=4096) for _ in range(conns)]
    threads = [_sender(c, _endless(block, stop)) for c in clients]
    start = time.monotonic()
    time.sleep(min(2.0, seconds))
    out["at_2s"] = rss(issuer.proc.pid)
    time.sleep(max(0.0, seconds - (time.monotonic() - start)))
    out["end"] = rss(issuer.proc.pid)
    stop.set()
    for c in clients:
        c.reset()
    for t in threads:
        t.join(10)
    time.sleep(1)
    out["after_close"] = rss(issuer.proc.pid)
    return out


def empty_frames(issuer, total: int = 400 * MIB, before_hello: int = 16 * MIB) -> dict:
    """One WebSocket client that sends empty binary frames, some before the
    relay handshake and `total` bytes of them after it: RSS before, at the
    end (the connection still open), and whether the relay still answers."""
    ctx = issuer.tls_context()
    empty = wire.ws_frame(wire.WS_BINARY, b"")
    block = empty * (MIB // len(empty))
    out = {"before": rss(issuer.proc.pid)}
    key = wire.NodeKey()
    with wire.RelayConn(issuer.port, ctx, ws=True) as c:
        for _ in range(before_hello // len(block)):
            c.sock.sendall(block)
        c.hello(key)
        sent = 0
        while sent < total:
            c.sock.sendall(block)
            sent += len(block)
        # The relay has read everything once the ping behind it is answered.
        c.send_frame(wire.PING, b"emptyend")
        answered = False
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            f = c.next_frame(deadline - time.monotonic())
            if f is None:
                break
            if f == (wire.PONG, b"emptyend"):
                answered = True
                break
        out["end"] = rss(issuer.proc.pid)
        out["answered"] = answered
        out["sent"] = sent + before_hello
    return out


def pings_then_reset(issuer, rounds: int = 20, ping_bytes: int = 8 * MIB) -> list[int]:
    """Rounds of: a WebSocket client with a small window reads the relay's
    key frame (and nothing after it), sends pings as fast as it can, pauses,
    sends its ClientInfo (so that the relay's ServerInfo write queues behind
    the pongs it could not write), and resets the connection. RSS after
    each round."""
    ctx = issuer.tls_context()
    pings = wire.ws_frame(wire.WS_PING, b"12345678") * (ping_bytes // 14)
    out = []
    for _ in range(rounds):
        key = wire.NodeKey()
        c = wire.RelayConn(issuer.port, ctx, ws=True, rcvbuf=4096)
        f = c.next_frame(10)
        if f is None or f[0] != wire.SERVER_KEY:
            raise AssertionError("no server key frame: %r" % (f,))
        hello = wire.ws_frame(wire.WS_BINARY, wire.frame(
            wire.CLIENT_INFO, key.public + wire.box_seal(
                b'{"version":2,"CanAckPings":true}', f[1][8:40], key.private)))
        done = threading.Event()
        t = _sender(c, [pings], done)
        done.wait(2.0)
        time.sleep(0.3)
        t2 = _sender(c, [hello])
        t2.join(1.0)
        time.sleep(0.2)
        c.reset()
        t.join(10)
        t2.join(10)
        time.sleep(0.2)
        out.append(rss(issuer.proc.pid))
    return out


def bursts(issuer, sizes=(48, 128, 512), repeat: int = 3, size: int = 1312,
           ws: bool = False) -> dict:
    """A sender writes bursts of `size`-byte packets back to back to a
    receiver that reads at full speed: the share of each burst size that
    arrives, over `repeat` bursts."""
    ctx = issuer.tls_context()
    ka, kb = wire.NodeKey(), wire.NodeKey()
    a = wire.RelayConn(issuer.port, ctx, ws=ws)
    b = wire.RelayConn(issuer.port, ctx, ws=ws)
    try:
        a.hello(ka)
        b.hello(kb)
        got: dict[int, set] = {}
        lock = threading.Lock()
        last = [time.monotonic()]
        stop = threading.Event()

        def read():
            while not stop.is_set():
                try:
                    f = b.next_frame(0.2)
                except (wire.Closed, OSError):
                    return
                if f is None or f[0] != wire.RECV_PACKET:
                    continue
                burst, seq = struct.unpack_from(">II", f[1], 32)
                with lock:
                    got.setdefault(burst, set()).add(seq)
                    last[0] = time.monotonic()
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        # Packets reach b once a's connection is registered.
        a.send_packet(kb.public, struct.pack(">II", 0, 0).ljust(size, b"w"))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and 0 not in got:
            time.sleep(0.01)
        shares = {}
        burst_id = 0
        for n in sizes:
            delivered = 0
            for _ in range(repeat):
                burst_id += 1
                data = b"".join(
                    wire.frame(wire.SEND_PACKET,
                               kb.public + struct.pack(">II", burst_id, i).ljust(size, b"p"))
                    for i in range(n))
                a.send_stream(data)
                # Done when all arrived, or nothing more came for a second.
                while True:
                    time.sleep(0.02)
                    with lock:
                        have = len(got.get(burst_id, ()))
                        quiet = time.monotonic() - last[0]
                    if have >= n or quiet > 1.0:
                        break
                delivered += have
            shares[n] = delivered / (n * repeat)
        stop.set()
        reader.join(5)
        return shares
    finally:
        a.close()
        b.close()
