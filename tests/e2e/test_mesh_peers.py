#!/usr/bin/env python3
"""The relay's mesh peers as an operator reads them in the built issuer's
log: a peer that does not listen is named with its failure from the start,
and a peer that comes up later is named again once the mesh reaches it."""

import os

import harness

MESH_KEY = "ab" * 32


class MeshPeerTest(harness.IssuerTestCase):
    def test_failing_and_recovered_peers_are_named(self):
        psk = os.path.join(self.tmp, "mesh.key")
        with open(psk, "w") as f:
            f.write(MESH_KEY + "\n")
        dead, late = harness.free_port(), harness.free_port()
        dead_entry = "127.0.0.1:%d" % dead  # host form: https://127.0.0.1:<dead>/derp
        late_entry = "http://127.0.0.1:%d/derp" % late
        issuer = self.configured_issuer({
            "TOKEN_ISSUER_DERP_ENABLED": "true",
            "TOKEN_ISSUER_DERP_MESH_PSK_FILE": psk,
            "TOKEN_ISSUER_DERP_MESH_WITH": "%s,%s" % (dead_entry, late_entry),
        }).start().wait_ready()
        issuer.wait_log("DERP server running")

        def mesh_lines(entry, what):
            prefix = 'mesh("%s"): %s' % (entry, what)
            return issuer.wait_lines(lambda l: l.get("M", "").startswith(prefix), timeout=60)

        for entry in (dead_entry, late_entry):
            with self.subTest(entry):
                line = mesh_lines(entry, "connect failed: ")[0]
                self.assertEqual((line["L"], line["component"]), ("INFO", "derp"), line)
                self.assertIn("next try in", line["M"])

        # The peer comes up (a second relay with the same mesh key, without
        # TLS): the mesh reaches it and says so, with the failures it took.
        peer = harness.Issuer.configured(self.tmp, self.product.url, self.cert, {
            "TOKEN_ISSUER_DERP_ENABLED": "true",
            "TOKEN_ISSUER_DERP_MESH_PSK_FILE": psk,
            "QDX_USE_TLS": "false",
        })
        peer.port = late
        peer.env["TOKEN_ISSUER_PORT"] = str(late)
        self.addCleanup(peer.stop)
        peer.start().wait_ready()
        key = peer.wait_log("DERP server running")["publicKey"]
        line = mesh_lines(late_entry, "connected to relay %s after " % key)[0]
        self.assertIn(" failures over ", line["M"])
        self.assertFalse(any(l.get("M", "").startswith('mesh("%s"): connected' % dead_entry)
                             for l in issuer.log_lines()))
        self.assertTrue(issuer.alive())


if __name__ == "__main__":
    harness.main()
