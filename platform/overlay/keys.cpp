/*
 * Turns pre-shared and discovery keys to and from prefixed hex text, and derives a node's
 * discovery public key from its private key, so the same node key gives the same result.
 */
#include "platform/overlay/keys.h"

#include <sodium.h>

namespace brenvix::overlay {
namespace {

Result<KeyBytes> ParsePrefixed(std::string_view text, std::string_view prefix,
                               std::string_view what) {
  KeyBytes b;
  // The prefix test comes first because substr throws when the text is shorter than the prefix.
  // The error leaves out the input, which may be a secret.
  if (!text.starts_with(prefix) || !derp::DecodeHex32(text.substr(prefix.size()), b))
    return Failf("{}: want {} followed by 64 hex digits", what, prefix);
  return b;
}

std::string Hex(const KeyBytes& b) {
  return derp::EncodeHex({reinterpret_cast<const char*>(b.data()), b.size()});
}

}  // namespace

// sodium_memzero, unlike a plain memset before destruction, is not optimised away.
PresharedKey::~PresharedKey() { sodium_memzero(b_.data(), b_.size()); }

Result<PresharedKey> PresharedKey::Parse(std::string_view text) {
  auto b = ParsePrefixed(text, "psk:", "pre-shared key");
  if (!b) return Fail(b.error());
  PresharedKey k(*b);
  sodium_memzero(b->data(), b->size());
  return k;
}

std::string PresharedKey::String() const { return "psk:" + Hex(b_); }
bool PresharedKey::IsZero() const { return b_ == KeyBytes{}; }

Result<DiscoPublic> DiscoPublic::Parse(std::string_view text) {
  auto b = ParsePrefixed(text, "discokey:", "discovery key");
  if (!b) return Fail(b.error());
  return DiscoPublic(*b);
}

std::string DiscoPublic::String() const { return "discokey:" + Hex(b_); }

DiscoPublic DiscoPublicFor(const NodePrivate& node) {
  // Negative means failure; 1, already initialised, passes. A failure yields a default-constructed
  // key.
  if (sodium_init() < 0) return {};
  static constexpr char kLabel[] = "overlay discovery key";
  KeyBytes secret, pub;
  // The label is the hash key, without its terminating NUL: 21 bytes, within libsodium's 16 to 64.
  // Changing it changes every derived key.
  crypto_generichash(secret.data(), secret.size(), node.bytes().data(), node.bytes().size(),
                     reinterpret_cast<const unsigned char*>(kLabel), sizeof kLabel - 1);
  // The hash needs no clamping first, as this call clamps the scalar itself.
  crypto_scalarmult_base(pub.data(), secret.data());
  sodium_memzero(secret.data(), secret.size());
  return DiscoPublic(pub);
}

}  // namespace brenvix::overlay
