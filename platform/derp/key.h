// Relay and node keys: Curve25519 key pairs for the NaCl boxes of the
// relay handshake, their text forms, and the mesh key relays share.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace brenvix::derp {

using KeyBytes = std::array<std::uint8_t, 32>;

class NodePublic {
 public:
  NodePublic() = default;
  explicit NodePublic(const KeyBytes& b) : b_(b) {}
  static Result<NodePublic> FromRaw(std::string_view raw32);
  // "nodekey:" + 64 hex digits.
  static Result<NodePublic> Parse(std::string_view text);
  std::string String() const;
  std::string Hex() const;
  std::string_view Raw() const {
    return {reinterpret_cast<const char*>(b_.data()), b_.size()};
  }
  const KeyBytes& bytes() const { return b_; }
  bool IsZero() const;
  auto operator<=>(const NodePublic&) const = default;

 private:
  KeyBytes b_{};
};

class NodePrivate {
 public:
  NodePrivate() = default;
  explicit NodePrivate(const KeyBytes& b) : b_(b) {}
  ~NodePrivate();
  NodePrivate(const NodePrivate&) = default;
  NodePrivate& operator=(const NodePrivate&) = default;

  static NodePrivate Generate();
  // "privkey:" + 64 hex digits.
  static Result<NodePrivate> Parse(std::string_view text);
  std::string String() const;
  NodePublic Public() const;
  const KeyBytes& bytes() const { return b_; }
  bool IsZero() const;

 private:
  KeyBytes b_{};
};

// NaCl box (Curve25519, XSalsa20-Poly1305): nonce (24) + sealed bytes.
Result<std::string> SealBox(std::string_view plain, const NodePublic& to,
                            const NodePrivate& from);
Result<std::string> OpenBox(std::string_view nonce_and_box, const NodePublic& from,
                            const NodePrivate& to);

// Exactly 64 hex digits.
Result<KeyBytes> ParseMeshKey(std::string_view hex);

// 64 hex digits -> 32 bytes; false on anything else.
bool DecodeHex32(std::string_view hex, KeyBytes& out);
std::string EncodeHex(std::string_view raw);

}  // namespace brenvix::derp

template <>
struct std::hash<brenvix::derp::NodePublic> {
  std::size_t operator()(const brenvix::derp::NodePublic& k) const noexcept {
    return std::hash<std::string_view>()(k.Raw());
  }
};
