"""The relay on the built issuer's main listener against clients as the
internet has them: WebSocket clients that ping and never read, that send
empty frames, that ping, pause and reset; bursts to a receiver that reads
at full speed; a key connected twice; ClosePeer without the mesh key;
WebSocket closes with codes a peer may not send.

What the relay holds is bounded by comparing growth within one run: later
growth against a bound that the faults these cases stand for exceed many
times over (hundreds of MiB). The figures themselves: bench/derp/bounds.
The binary has no orderly stop to run LeakSanitizer at; the same rounds
run under it in platform/derp's tests (session_test, websocket_conn_test)."""

import struct
import sys
import time

import harness
import derp_wire as wire
import relay_load

MIB = 1 << 20


class RelayBoundsTest(harness.IssuerTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.extra = {"TOKEN_ISSUER_DERP_ENABLED": "true"}

    def fresh(self, extra=None):
        env = dict(self.extra)
        env.update(extra or {})
        issuer = harness.Issuer.configured(self.tmp, self.product.url, self.cert, env)
        # In the sanitized build, freed memory is not kept back for long,
        # so that RSS shows what is held.
        issuer.env["ASAN_OPTIONS"] += ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64"
        issuer.start().wait_ready()
        self.addCleanup(issuer.stop)
        return issuer

    def test_pings_never_read_hold_a_few_frames(self):
        issuer = self.fresh()
        r = relay_load.pings_never_read(issuer, conns=6, seconds=5)
        print("pings never read: %s MiB" % {k: round(v / MIB) for k, v in r.items()},
              file=sys.stderr)
        self.assertLess(r["end"] - r["at_2s"], 32 * MIB, r)
        self.assertTrue(issuer.alive())

    def test_empty_frames_hold_nothing(self):
        issuer = self.fresh()
        # Growing a byte a byte sent, 64 MiB would show 64 MiB.
        r = relay_load.empty_frames(issuer, total=64 * MIB)
        print("empty frames: %s" % r, file=sys.stderr)
        self.assertTrue(r["answered"], "the relay stopped answering")
        self.assertLess(r["end"] - r["before"], 16 * MIB, r)

    def test_pings_then_reset_rounds_give_everything_back(self):
        issuer = self.fresh()
        rounds = relay_load.pings_then_reset(issuer, rounds=14)
        per_round = (rounds[-1] - rounds[4]) / (len(rounds) - 5)
        print("pings then reset: %.0f KiB a round after round 5 (%s)" % (per_round / 1024, [r // 1024 for r in rounds]),
              file=sys.stderr)
        self.assertLess(per_round, 512 * 1024, [r // 1024 for r in rounds])

    def test_bursts_reach_a_full_speed_reader_whole(self):
        issuer = self.fresh()
        for ws in (False, True):
            with self.subTest(websocket=ws):
                # A reader starved of CPU for 50 ms falls behind and loses its
                # oldest, as it should; a relay that loses bursts loses them
                # in every try. Whole in one of three.
                whole = {48: 1.0, 128: 1.0, 512: 1.0}
                for _ in range(3):
                    shares = relay_load.bursts(issuer, sizes=(48, 128, 512), repeat=3, ws=ws)
                    print("bursts (%s): %s" % ("websocket" if ws else "plain", shares),
                          file=sys.stderr)
                    if shares == whole:
                        break
                self.assertEqual(shares, whole)

    def test_a_key_connected_again_keeps_its_older_connection(self):
        issuer = self.fresh()
        ctx = issuer.tls_context()
        k, ka = wire.NodeKey(), wire.NodeKey()
        with wire.RelayConn(issuer.port, ctx) as older, wire.RelayConn(issuer.port, ctx) as newer, \
                wire.RelayConn(issuer.port, ctx) as a:
            older.hello(k)
            newer.hello(k)
            a.hello(ka)

            def packet_to(conn, text):
                a.send_packet(k.public, text)
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline:
                    f = conn.next_frame(deadline - time.monotonic())
                    if f is None:
                        return False
                    if f[0] == wire.RECV_PACKET and f[1][32:] == text:
                        return True
                return False

            self.assertTrue(packet_to(newer, b"to the newest"))
            # The older one is still open, and once it speaks it receives.
            older.send_frame(wire.PING, b"olderpng")
            deadline = time.monotonic() + 10
            f = None
            while time.monotonic() < deadline and f != (wire.PONG, b"olderpng"):
                f = older.next_frame(deadline - time.monotonic())
            self.assertEqual(f, (wire.PONG, b"olderpng"), "the older connection was closed")
            self.assertTrue(packet_to(older, b"to the one that spoke"))

    def test_close_peer_without_the_mesh_key_closes_the_sender(self):
        issuer = self.fresh()
        ctx = issuer.tls_context()
        target, sender = wire.NodeKey(), wire.NodeKey()
        with wire.RelayConn(issuer.port, ctx) as t, wire.RelayConn(issuer.port, ctx) as s:
            t.hello(target)
            s.hello(sender)
            s.send_frame(wire.CLOSE_PEER, target.public)
            self.assertTrue(s.closed_by_relay(10), "the sender's connection stayed open")
            t.send_frame(wire.PING, b"stillthr")
            f = t.next_frame(10)
            while f is not None and f[0] == wire.KEEP_ALIVE:
                f = t.next_frame(10)
            self.assertEqual(f, (wire.PONG, b"stillthr"))

    def test_websocket_closes_with_codes_a_peer_may_not_send_are_protocol_errors(self):
        issuer = self.fresh()
        ctx = issuer.tls_context()
        cases = [
            ("code 999", struct.pack(">H", 999), struct.pack(">H", 1002)),
            ("invalid UTF-8", struct.pack(">H", 1000) + b"\xff\xfe", struct.pack(">H", 1002)),
            ("reserved 1005", struct.pack(">H", 1005), struct.pack(">H", 1002)),
            ("normal", struct.pack(">H", 1000) + b"bye", struct.pack(">H", 1000)),
        ]
        for name, payload, answer in cases:
            with self.subTest(case=name):
                with wire.RelayConn(issuer.port, ctx, ws=True) as c:
                    c.sock.sendall(wire.ws_frame(wire.WS_CLOSE, payload))
                    got = c.next_ws_control(10)
                    self.assertEqual(got, (wire.WS_CLOSE, answer))
                    self.assertTrue(c.closed_by_relay(10))


if __name__ == "__main__":
    harness.main()
