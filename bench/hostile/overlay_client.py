"""A relay client and WireGuard handshake initiations, written from the
protocol descriptions for load scripts: the relay's framing and handshake
over TLS (the NaCl box through libsodium by ctypes), and initiations built
with cryptography's X25519 and ChaCha20-Poly1305 and hashlib's BLAKE2s."""

import ctypes
import hashlib
import hmac
import json
import os
import socket
import ssl
import struct
import time

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.serialization import Encoding, PrivateFormat, PublicFormat
from cryptography.hazmat.primitives.serialization import NoEncryption

_sodium = ctypes.CDLL("libsodium.so.23")
if _sodium.sodium_init() < 0:
    raise RuntimeError("libsodium failed to start")

MAGIC = b"DERP\xf0\x9f\x94\x91"
SERVER_KEY, CLIENT_INFO, SERVER_INFO, SEND_PACKET, RECV_PACKET = 1, 2, 3, 4, 5
PING, PONG = 0x12, 0x13


def raw_private(k):
    return k.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption())


def raw_public(k):
    return k.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def box(message, nonce, their_public, my_private):
    out = ctypes.create_string_buffer(len(message) + 16)
    if _sodium.crypto_box_easy(out, message, ctypes.c_ulonglong(len(message)), nonce,
                               their_public, my_private) != 0:
        raise RuntimeError("crypto_box_easy failed")
    return out.raw


class RelayClient:
    """One relay connection: Upgrade: DERP over TLS, then frames."""

    def __init__(self, port, host="127.0.0.1", timeout=20):
        self.key = X25519PrivateKey.generate()
        self.public = raw_public(self.key)
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        raw = socket.create_connection((host, port), timeout=timeout)
        self.sock = ctx.wrap_socket(raw, server_hostname="localhost")
        self.buf = b""
        self.sock.sendall(b"GET /derp HTTP/1.1\r\nHost: localhost\r\nUser-Agent: Go-http-client/1.1\r\n"
                          b"Connection: Upgrade\r\nUpgrade: DERP\r\n\r\n")
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError("no upgrade: %r" % head[:80])
        kind, payload = self.recv_frame()
        if kind != SERVER_KEY or payload[:8] != MAGIC:
            raise RuntimeError("no server key")
        server_public = payload[8:40]
        nonce = os.urandom(24)
        info = json.dumps({"version": 2, "CanAckPings": True}).encode()
        self.send_frame(CLIENT_INFO, self.public + nonce +
                        box(info, nonce, server_public, raw_private(self.key)))
        while True:
            kind, payload = self.recv_frame()
            if kind == SERVER_INFO:
                break

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("the relay closed the connection")
        self.buf += chunk

    def send_frame(self, kind, payload):
        self.sock.sendall(struct.pack(">BI", kind, len(payload)) + payload)

    def recv_frame(self):
        while len(self.buf) < 5:
            self._fill()
        kind, n = struct.unpack(">BI", self.buf[:5])
        while len(self.buf) < 5 + n:
            self._fill()
        payload, self.buf = self.buf[5:5 + n], self.buf[5 + n:]
        return kind, payload

    def send_packet(self, destination, data):
        self.send_frame(SEND_PACKET, destination + data)

    def recv_packet(self):
        """(source, data) of the next packet; pings are answered."""
        while True:
            kind, payload = self.recv_frame()
            if kind == RECV_PACKET:
                return payload[:32], payload[32:]
            if kind == PING:
                self.send_frame(PONG, payload)

    def close(self):
        self.sock.close()


# WireGuard (Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s).

def _hash(*parts):
    return hashlib.blake2s(b"".join(parts)).digest()


def _hmac(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def _kdf(key, data, n):
    prk = _hmac(key, data)
    out, t = [], b""
    for i in range(1, n + 1):
        t = _hmac(prk, t + bytes([i]))
        out.append(t)
    return out


def _aead(key, counter, plain, ad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + struct.pack("<Q", counter), plain, ad)


C0 = _hash(b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")
H0 = _hash(C0, b"WireGuard v1 zx2c4 Jason@zx2c4.com")


def tai64n(t=None):
    t = time.time() if t is None else t
    seconds = int(t)
    nanos = int((t - seconds) * 1e9) & ~0xFFFFFF
    return struct.pack(">QI", 0x400000000000000A + seconds, nanos)


def initiation(responder_public, static=None, index=None):
    """A handshake initiation from `static` (a fresh key when None) to the
    holder of `responder_public`, with mac1 and a zero mac2."""
    static = static or X25519PrivateKey.generate()
    rpub = X25519PublicKey.from_public_bytes(responder_public)
    eph = X25519PrivateKey.generate()
    epub = raw_public(eph)
    h = _hash(H0, responder_public)
    c = _kdf(C0, epub, 1)[0]
    h = _hash(h, epub)
    c, k = _kdf(c, eph.exchange(rpub), 2)
    enc_static = _aead(k, 0, raw_public(static), h)
    h = _hash(h, enc_static)
    c, k = _kdf(c, static.exchange(rpub), 2)
    enc_time = _aead(k, 0, tai64n(), h)
    index = struct.unpack("<I", os.urandom(4))[0] if index is None else index
    msg = struct.pack("<II", 1, index) + epub + enc_static + enc_time
    mac1_key = _hash(b"mac1----", responder_public)
    mac1 = hashlib.blake2s(msg, key=mac1_key, digest_size=16).digest()
    return msg + mac1 + b"\0" * 16
