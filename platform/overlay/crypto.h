// The primitives of the tunnel protocol, over libsodium and OpenSSL:
// X25519, ChaCha20-Poly1305 (and its extended-nonce form for cookies),
// BLAKE2s as hash, keyed 16-byte MAC and HMAC, and the HKDF-style chain.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brenvix::overlay::wg {

using Key = std::array<std::uint8_t, 32>;
using Mac = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kTagSize = 16;

using Bytes = std::span<const std::uint8_t>;
inline Bytes AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// BLAKE2s-256 of the concatenation of `parts`.
Key Hash(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte digest.
Mac MAC(Bytes key, Bytes data);
// HMAC over BLAKE2s-256.
Key HMAC(Bytes key, Bytes data);
// The chain's outputs T1..Tn for (key, input); n is 1, 2 or 3.
void KDF(const Key& chaining, Bytes input, std::span<Key> out);

// A clamped random private key, and its public half.
Key GeneratePrivate();
Key PublicOf(const Key& priv);
// nullopt when the shared secret is all zero (a low-order point).
std::optional<Key> DH(const Key& priv, const Key& pub);

// ChaCha20-Poly1305 with the nonce 4 zero bytes + little-endian counter.
std::string Seal(const Key& key, std::uint64_t counter, Bytes plain, Bytes ad);
// Writes the plaintext to `out` (resized); false when it does not authenticate.
bool Open(const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad, std::string& out);

// XChaCha20-Poly1305 with a 24-byte nonce.
std::string XSeal(const Key& key, Bytes nonce24, Bytes plain, Bytes ad);
bool XOpen(const Key& key, Bytes nonce24, Bytes sealed, Bytes ad, std::string& out);

void RandomBytes(std::span<std::uint8_t> out);
std::uint32_t RandomIndex();
void Wipe(std::span<std::uint8_t> b);
inline void Wipe(Key& k) { Wipe(std::span<std::uint8_t>(k)); }
// Constant-time comparison of two equal-sized buffers.
bool Equal(Bytes a, Bytes b);

}  // namespace brenvix::overlay::wg
