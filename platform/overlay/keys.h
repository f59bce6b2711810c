// The overlay's keys beside the node key (platform/derp): the pre-shared
// key that a node and its peers share, and the discovery key a node
// derives from its node key.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/derp/key.h"

namespace brenvix::overlay {

using derp::KeyBytes;
using derp::NodePrivate;
using derp::NodePublic;

class PresharedKey {
 public:
  PresharedKey() = default;
  explicit PresharedKey(const KeyBytes& b) : b_(b) {}
  ~PresharedKey();
  PresharedKey(const PresharedKey&) = default;
  PresharedKey& operator=(const PresharedKey&) = default;

  // "psk:" + 64 hex digits.
  static Result<PresharedKey> Parse(std::string_view text);
  std::string String() const;
  const KeyBytes& bytes() const { return b_; }
  bool IsZero() const;

 private:
  KeyBytes b_{};
};

class DiscoPublic {
 public:
  DiscoPublic() = default;
  explicit DiscoPublic(const KeyBytes& b) : b_(b) {}
  // "discokey:" + 64 hex digits.
  static Result<DiscoPublic> Parse(std::string_view text);
  std::string String() const;
  const KeyBytes& bytes() const { return b_; }
  auto operator<=>(const DiscoPublic&) const = default;

 private:
  KeyBytes b_{};
};

// The discovery key of a node: a key pair derived from the node key alone,
// so that it is the same at every start.
DiscoPublic DiscoPublicFor(const NodePrivate& node);

}  // namespace brenvix::overlay
