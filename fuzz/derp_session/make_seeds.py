#!/usr/bin/env python3
"""Writes the seed scripts of the derp_session and derp_websocket fuzz
targets (the op codes of relay_script.h): bursts to a receiver that keeps
up and to one that fell behind, pings never read, empty frames, pings then
a reset, refused frames, closes with bad codes, a mix, and the mesh peer's
watches, forwards and closes."""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

RAW_A, WIRE_A, BURST, RAW_B, RUN, CLOCK, HOLD_B, HOLD_A = range(8)
PINGS, EMPTY, RESET_A, RESET_B, END_A, DISCO, CLOSE, FRAME = range(8, 16)
# The mesh peer M's ops.
M_RAW, M_WATCH, M_FORWARD, M_CLOSE, M_HOLD, M_DISCO, VISIT, M_RESET = range(0xF0, 0xF8)
CLOSE_B, CLOSE_A, CLOSE_UNKNOWN = range(3)


def w(n):
    return struct.pack(">H", n)


def frame(ftype, payload=b""):
    return struct.pack(">BI", ftype, len(payload)) + payload


def raw(data):
    assert len(data) < 256
    return bytes([RAW_A, len(data)]) + data


def burst(count, size=1312):
    return bytes([BURST]) + w(count - 1) + w(size - 4)


def forward(count, size=1312):
    return bytes([M_FORWARD]) + w(count - 1) + w(size - 4)


def mesh_raw(data):
    assert len(data) < 256
    return bytes([M_RAW, len(data)]) + data


SEEDS = {
    "burst_48": burst(48),
    "burst_128": burst(128),
    "burst_512": burst(512),
    "bursts_mixed_sizes": burst(512, 64) + burst(100, 4099) + burst(1000, 1312),
    "receiver_behind": bytes([HOLD_B]) + burst(512) + bytes([CLOCK]) + w(100) + bytes([HOLD_B]) +
    burst(512),
    "receiver_reset": bytes([HOLD_B]) + burst(200, 4000) + bytes([RESET_B]) + burst(10),
    "pings_never_read": bytes([HOLD_A, PINGS]) + w(0xFFFF),
    "pings_then_reset": bytes([HOLD_A, PINGS]) + w(0x4000) + raw(frame(0x12, b"derpping")) +
    bytes([RESET_A, RUN, 255]),
    "empty_frames": bytes([EMPTY]) + w(0xFFFF) + burst(48),
    "refused_frames": raw(frame(0x10)) + burst(10),
    "skipped_frames": raw(frame(0x06) + frame(0x13, b"12345678") + frame(0x30, b"x" * 40)) +
    burst(40) + bytes([FRAME, 0x07, 1, 1]),
    "lying_length": raw(b"\x04\xff\xff\xff\xff" + b"\0" * 32) + burst(10),
    "disco_unknown": bytes([DISCO, DISCO, DISCO, DISCO]) + burst(5),
    "close_bad_code": bytes([CLOSE]) + w(999) + bytes([1]) + b"\xff",
    "close_normal": burst(20) + bytes([CLOSE]) + w(1000) + bytes([3]) + b"bye",
    "keepalives": burst(48) + bytes([CLOCK]) + w(65000) + bytes([CLOCK]) + w(65000) + burst(48),
    # A sender whose writes are held while it pings, then sends: found by
    # fuzzing, when the script judged B before A read its pong.
    "sender_held_pings_then_burst": bytes.fromhex("0708830102"),
    "mesh_watch": bytes([M_WATCH, VISIT, VISIT]) + burst(10) + bytes([VISIT]),
    "mesh_forward": forward(100),
    "mesh_forward_beside_sender": burst(300) + forward(300, 64) + bytes([RUN, 4]) + burst(300) +
    forward(300, 4000),
    "mesh_forward_receiver_behind": bytes([HOLD_B]) + forward(512) + bytes([HOLD_B]) + forward(10),
    "mesh_close_b": burst(10) + bytes([M_CLOSE, CLOSE_B]) + burst(5),
    "mesh_close_a": bytes([M_WATCH, M_CLOSE, CLOSE_A]) + burst(5),
    "mesh_close_unknown": bytes([M_CLOSE, CLOSE_UNKNOWN, M_WATCH]),
    "mesh_watcher_held": bytes([M_HOLD, M_WATCH]) + bytes([VISIT]) * 8 + bytes([M_HOLD]),
    "mesh_disco_not_here": bytes([M_DISCO, M_DISCO, M_DISCO]) + forward(3),
    "mesh_watch_then_reset": bytes([M_WATCH, RUN, 255]) + forward(20) + bytes([RUN, 255, M_RESET]) +
    burst(20),
    "mesh_bad_watch": mesh_raw(frame(0x10, b"x")) + forward(5),
    "mesh_bad_close": mesh_raw(frame(0x11, b"\0" * 31)) + burst(5),
    "mesh_short_forward": mesh_raw(frame(0x0a, b"\1" * 63)) + burst(5),
    "mesh_frames_mixed": mesh_raw(frame(0x12, b"12345678") + frame(0x10) + frame(0x06)) +
    forward(40) + bytes([M_CLOSE, CLOSE_UNKNOWN]) + forward(40),
}

# WebSocket wire bytes only the WebSocket target reads as such.
MASK = b"\x01\x02\x03\x04"


def ws(opcode, payload=b"", fin=True):
    assert len(payload) < 126
    m = bytes(b ^ MASK[i % 4] for i, b in enumerate(payload))
    return bytes([(0x80 if fin else 0) | opcode, 0x80 | len(payload)]) + MASK + m


def wire(data):
    assert len(data) < 256
    return bytes([WIRE_A, len(data)]) + data


WS_SEEDS = {
    "ws_fragments": wire(ws(0x2, frame(0x04)[:3], fin=False) + ws(0x9, b"hi") +
                         ws(0x0, b"")) + burst(48),
    "ws_text": wire(ws(0x1, b"text")) + burst(5),
    "ws_unmasked": wire(b"\x82\x01x") + burst(5),
}


def main():
    for target, seeds in (("derp_session", SEEDS), ("derp_websocket", {**SEEDS, **WS_SEEDS})):
        d = os.path.join(HERE, "..", target, "corpus")
        os.makedirs(d, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
