/*
 * Converts keys between raw bytes and prefixed hex, and seals and opens boxes with them through
 * libsodium. The text parsers share one prefix check and one strict hex decoder, and report bad
 * input as an error result. Functions that generate, derive or use keys for boxes first make sure
 * the library is initialised.
 */
#include "platform/derp/key.h"

#include <sodium.h>

#include <cstring>

namespace brenvix::derp {
namespace {

void EnsureSodium() {
  // A function-local static runs sodium_init once, even when several threads arrive together.
  static const int rc = sodium_init();
  (void)rc;
}

// The errors name the kind of key and the prefix but never quote the input, which may be a private
// key.
Result<KeyBytes> ParsePrefixed(std::string_view text, std::string_view prefix,
                               std::string_view what) {
  if (!text.starts_with(prefix)) return Failf("{}: missing {} prefix", what, prefix);
  KeyBytes b;
  if (!DecodeHex32(text.substr(prefix.size()), b))
    return Failf("{}: want {} followed by 64 hex digits", what, prefix);
  return b;
}

}  // namespace

// Bytes are written as they are decoded, so after a false return the output may be partly
// overwritten and must not be used. For example "4f" gives 4 << 4 | 15 = 79.
bool DecodeHex32(std::string_view hex, KeyBytes& out) {
  if (hex.size() != 64) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string EncodeHex(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  // The unsigned type matters: a negative char would index outside the digit table.
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

Result<NodePublic> NodePublic::FromRaw(std::string_view raw32) {
  if (raw32.size() != 32) return Failf("node public key: want 32 bytes, got {}", raw32.size());
  KeyBytes b;
  std::memcpy(b.data(), raw32.data(), 32);
  return NodePublic(b);
}

Result<NodePublic> NodePublic::Parse(std::string_view text) {
  auto b = ParsePrefixed(text, "nodekey:", "node public key");
  if (!b) return Fail(b.error());
  return NodePublic(*b);
}

std::string NodePublic::Hex() const { return EncodeHex(Raw()); }
std::string NodePublic::String() const { return "nodekey:" + Hex(); }
bool NodePublic::IsZero() const { return b_ == KeyBytes{}; }

// Uses sodium_memzero because the compiler may drop a plain memset on an object about to die. Each
// copy of a key wipes its own bytes.
NodePrivate::~NodePrivate() { sodium_memzero(b_.data(), b_.size()); }

NodePrivate NodePrivate::Generate() {
  EnsureSodium();
  KeyBytes b;
  // Any 32 random bytes will do, as the Curve25519 multiplication clamps the scalar itself.
  randombytes_buf(b.data(), b.size());
  return NodePrivate(b);
}

Result<NodePrivate> NodePrivate::Parse(std::string_view text) {
  auto b = ParsePrefixed(text, "privkey:", "node private key");
  if (!b) return Fail(b.error());
  return NodePrivate(*b);
}

std::string NodePrivate::String() const {
  return "privkey:" + EncodeHex({reinterpret_cast<const char*>(b_.data()), b_.size()});
}

NodePublic NodePrivate::Public() const {
  EnsureSodium();
  KeyBytes pub;
  crypto_scalarmult_base(pub.data(), b_.data());
  return NodePublic(pub);
}

bool NodePrivate::IsZero() const { return b_ == KeyBytes{}; }

Result<std::string> SealBox(std::string_view plain, const NodePublic& to,
                            const NodePrivate& from) {
  EnsureSodium();
  // The layout is nonce, MAC, ciphertext: 13 bytes of plain text make 24 + 16 + 13 = 53.
  std::string out(crypto_box_NONCEBYTES + crypto_box_MACBYTES + plain.size(), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  // A nonce must not repeat for the same key pair, so each box draws a new one.
  randombytes_buf(p, crypto_box_NONCEBYTES);
  // Fails only for a degenerate public key (no shared secret).
  if (crypto_box_easy(p + crypto_box_NONCEBYTES,
                      reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), p,
                      to.bytes().data(), from.bytes().data()) != 0) {
    return Failf("failed to seal box");
  }
  return out;
}

Result<std::string> OpenBox(std::string_view sealed, const NodePublic& from,
                            const NodePrivate& to) {
  EnsureSodium();
  // Without this check the subtraction below would wrap around. Exactly 40 bytes is valid and
  // holds an empty message.
  if (sealed.size() < crypto_box_NONCEBYTES + crypto_box_MACBYTES) return Failf("box too short");
  const auto* p = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string out(sealed.size() - crypto_box_NONCEBYTES - crypto_box_MACBYTES, '\0');
  if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(out.data()), p + crypto_box_NONCEBYTES,
                           sealed.size() - crypto_box_NONCEBYTES, p, from.bytes().data(),
                           to.bytes().data()) != 0) {
    return Failf("failed to open box");
  }
  return out;
}

Result<KeyBytes> ParseMeshKey(std::string_view hex) {
  KeyBytes b;
  // Nothing is trimmed, so a key read from a file must lose its newline first.
  if (!DecodeHex32(hex, b)) return Failf("key must contain exactly 64 hex digits");
  return b;
}

}  // namespace brenvix::derp
