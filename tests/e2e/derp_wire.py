"""A relay client written from the wire format alone, for the black-box
tests of the relay on the service's main listener: the plain upgrade
("Upgrade: DERP") and the WebSocket form (subprotocol "derp", the relay's
stream in masked binary messages), the NaCl boxes of the handshake, and
raw access to the socket for what a hostile client sends.

NaCl's crypto_box is X25519 (from `cryptography`), then HSalsa20 and
XSalsa20-Poly1305, written out here: no Python package on the machine has
them."""

from __future__ import annotations

import os
import socket
import ssl
import struct
import time

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey

# Frame types.
SERVER_KEY, CLIENT_INFO, SERVER_INFO = 0x01, 0x02, 0x03
SEND_PACKET, RECV_PACKET, KEEP_ALIVE = 0x04, 0x05, 0x06
PEER_GONE, PEER_PRESENT, WATCH_CONNS, CLOSE_PEER = 0x08, 0x09, 0x10, 0x11
PING, PONG = 0x12, 0x13
MAGIC = b"DERP\xf0\x9f\x94\x91"

# WebSocket opcodes.
WS_CONT, WS_TEXT, WS_BINARY, WS_CLOSE, WS_PING, WS_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA

_M = 0xFFFFFFFF


def _rotl(v, c):
    return ((v << c) & _M) | (v >> (32 - c))


def _rounds(x):
    def qr(a, b, c, d):
        x[b] ^= _rotl((x[a] + x[d]) & _M, 7)
        x[c] ^= _rotl((x[b] + x[a]) & _M, 9)
        x[d] ^= _rotl((x[c] + x[b]) & _M, 13)
        x[a] ^= _rotl((x[d] + x[c]) & _M, 18)
    for _ in range(10):
        qr(0, 4, 8, 12), qr(5, 9, 13, 1), qr(10, 14, 2, 6), qr(15, 3, 7, 11)
        qr(0, 1, 2, 3), qr(5, 6, 7, 4), qr(10, 11, 8, 9), qr(15, 12, 13, 14)


_SIGMA = struct.unpack("<4I", b"expand 32-byte k")


def _state(key, inp16):
    k = struct.unpack("<8I", key)
    i = struct.unpack("<4I", inp16)
    return [_SIGMA[0], *k[:4], _SIGMA[1], *i, _SIGMA[2], *k[4:], _SIGMA[3]]


def hsalsa20(key: bytes, nonce16: bytes) -> bytes:
    x = _state(key, nonce16)
    _rounds(x)
    return struct.pack("<8I", *(x[i] for i in (0, 5, 10, 15, 6, 7, 8, 9)))


def _xsalsa20_stream(key: bytes, nonce24: bytes, n: int) -> bytes:
    sub = hsalsa20(key, nonce24[:16])
    out = bytearray()
    counter = 0
    while len(out) < n:
        inp = _state(sub, nonce24[16:24] + struct.pack("<Q", counter))
        x = list(inp)
        _rounds(x)
        out += struct.pack("<16I", *((a + b) & _M for a, b in zip(x, inp)))
        counter += 1
    return bytes(out[:n])


def _poly1305(key: bytes, msg: bytes) -> bytes:
    r = int.from_bytes(key[:16], "little") & 0x0FFFFFFC0FFFFFFC0FFFFFFC0FFFFFFF
    s = int.from_bytes(key[16:], "little")
    p = (1 << 130) - 5
    acc = 0
    for i in range(0, len(msg), 16):
        acc = ((acc + int.from_bytes(msg[i:i + 16] + b"\x01", "little")) * r) % p
    return ((acc + s) & ((1 << 128) - 1)).to_bytes(16, "little")


def _shared(my_private: bytes, their_public: bytes) -> bytes:
    s = X25519PrivateKey.from_private_bytes(my_private).exchange(
        X25519PublicKey.from_public_bytes(their_public))
    return hsalsa20(s, bytes(16))


def box_seal(plain: bytes, their_public: bytes, my_private: bytes) -> bytes:
    """nonce(24) || tag(16) || ciphertext."""
    nonce = os.urandom(24)
    stream = _xsalsa20_stream(_shared(my_private, their_public), nonce, 32 + len(plain))
    ct = bytes(a ^ b for a, b in zip(plain, stream[32:]))
    return nonce + _poly1305(stream[:32], ct) + ct


def box_open(sealed: bytes, their_public: bytes, my_private: bytes) -> bytes | None:
    nonce, tag, ct = sealed[:24], sealed[24:40], sealed[40:]
    stream = _xsalsa20_stream(_shared(my_private, their_public), nonce, 32 + len(ct))
    if _poly1305(stream[:32], ct) != tag:
        return None
    return bytes(a ^ b for a, b in zip(ct, stream[32:]))


class NodeKey:
    def __init__(self, private: bytes | None = None):
        self.private = private or X25519PrivateKey.generate().private_bytes_raw()
        self.public = X25519PrivateKey.from_private_bytes(self.private).public_key() \
            .public_bytes_raw()


def frame(ftype: int, payload: bytes = b"") -> bytes:
    return struct.pack(">BI", ftype, len(payload)) + payload


def ws_frame(opcode: int, payload: bytes = b"", fin: bool = True,
             mask: bytes = b"\x12\x34\x56\x78") -> bytes:
    """A client frame (always masked)."""
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n <= 0xFFFF:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    if not payload:
        return head + mask
    m = (mask * (n // 4 + 1))[:n]
    return head + mask + (int.from_bytes(payload, "big") ^ int.from_bytes(m, "big")).to_bytes(
        n, "big")


class Closed(Exception):
    pass


class RelayConn:
    """One connection to the relay at 127.0.0.1:`port` over TLS, as a plain
    upgrade (`ws=False`) or a WebSocket. Frames are read with `next_frame`;
    `sock` is the TLS socket itself, for raw writes."""

    def __init__(self, port: int, context: ssl.SSLContext, ws: bool = False,
                 rcvbuf: int | None = None, timeout: float = 10):
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            # Before connecting, so that the window stays small.
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        raw.settimeout(timeout)
        raw.connect(("127.0.0.1", port))
        self.sock = context.wrap_socket(raw, server_hostname="localhost")
        self.ws = ws
        self.buf = b""  # relay stream bytes; those before `pos` are taken
        self.pos = 0
        self.wsbuf = b""  # raw WebSocket bytes not yet decoded
        self.ws_control: list[tuple[int, bytes]] = []  # control frames the relay sent
        self.server_key = b""
        if ws:
            req = (b"GET /derp HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                   b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                   b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   b"Sec-WebSocket-Protocol: derp\r\n\r\n")
        else:
            req = (b"GET /derp HTTP/1.1\r\nHost: localhost\r\nUser-Agent: Go-http-client/1.1\r\n"
                   b"Connection: Upgrade\r\nUpgrade: DERP\r\n\r\n")
        self.sock.sendall(req)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise Closed("closed during the upgrade")
            head += chunk
        head, rest = head.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise Closed("upgrade refused: %r" % head[:80])
        if ws:
            self.wsbuf = rest
        else:
            self.buf = rest

    # Writing.
    def send_stream(self, data: bytes) -> None:
        """Relay stream bytes: as they are, or in one binary message."""
        self.sock.sendall(ws_frame(WS_BINARY, data) if self.ws else data)

    def send_frame(self, ftype: int, payload: bytes = b"") -> None:
        self.send_stream(frame(ftype, payload))

    def hello(self, key: NodeKey, info: bytes = b'{"version":2,"CanAckPings":true}',
              timeout: float = 10) -> None:
        """Reads the relay's key, sends ours, reads ServerInfo."""
        f = self.next_frame(timeout)
        if f is None or f[0] != SERVER_KEY or not f[1].startswith(MAGIC):
            raise Closed("no server key frame: %r" % (f,))
        self.server_key = f[1][8:40]
        self.send_frame(CLIENT_INFO, key.public + box_seal(info, self.server_key, key.private))
        f = self.next_frame(timeout)
        if f is None or f[0] != SERVER_INFO:
            raise Closed("no server info frame: %r" % (f,))
        if box_open(f[1], self.server_key, key.private) is None:
            raise Closed("server info does not open")

    def send_packet(self, dst: bytes, data: bytes) -> None:
        self.send_frame(SEND_PACKET, dst + data)

    # Reading.
    def _fill(self, deadline: float) -> bool:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return False
        self.sock.settimeout(remaining)
        try:
            chunk = self.sock.recv(1 << 20)
        except (socket.timeout, TimeoutError):
            return False
        if not chunk:
            raise Closed("closed by the relay")
        if not self.ws:
            self.buf += chunk
            return True
        self.wsbuf += chunk
        self._decode_ws()
        return True

    def _decode_ws(self) -> None:
        data, at = self.wsbuf, 0
        while len(data) - at >= 2:
            b0, b1 = data[at], data[at + 1]
            if b1 & 0x80:
                raise AssertionError("the relay sent a masked frame")
            n, head = b1 & 0x7F, 2
            if n == 126:
                if len(data) - at < 4:
                    break
                n, head = struct.unpack_from(">H", data, at + 2)[0], 4
            elif n == 127:
                if len(data) - at < 10:
                    break
                n, head = struct.unpack_from(">Q", data, at + 2)[0], 10
            if len(data) - at < head + n:
                break
            payload = data[at + head:at + head + n]
            at += head + n
            opcode = b0 & 0x0F
            if opcode in (WS_BINARY, WS_CONT):
                self.buf += payload
            else:
                self.ws_control.append((opcode, payload))
        self.wsbuf = data[at:]

    def next_frame(self, timeout: float = 10) -> tuple[int, bytes] | None:
        """The next relay frame, or None when none came within `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            at = self.pos
            if len(self.buf) - at >= 5:
                ftype, n = struct.unpack_from(">BI", self.buf, at)
                if len(self.buf) - at >= 5 + n:
                    self.pos = at + 5 + n
                    return ftype, self.buf[at + 5:at + 5 + n]
            # Taken bytes go before more are added.
            self.buf, self.pos = self.buf[self.pos:], 0
            if not self._fill(deadline):
                return None

    def next_ws_control(self, timeout: float = 10) -> tuple[int, bytes] | None:
        deadline = time.monotonic() + timeout
        while not self.ws_control:
            if not self._fill(deadline):
                return None
        return self.ws_control.pop(0)

    def closed_by_relay(self, timeout: float = 10) -> bool:
        """Reads (and drops) until the relay closes; False if it stays open."""
        deadline = time.monotonic() + timeout
        try:
            while self._fill(deadline):
                self.buf, self.pos = b"", 0
        except (Closed, ConnectionError, ssl.SSLError, OSError):
            return True
        return False

    def reset(self) -> None:
        """Closes with a TCP reset."""
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.sock.close()

    def close(self) -> None:
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
