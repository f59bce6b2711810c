// Overlay messages as they travel inside relay packets: sealed with a key
// both ends derive from their node keys and the pre-shared key, so that
// only the two holders of those keys can read or forge them.
//
//   packet  = "OVL1" nonce(24) secretbox(message)
//   message = type(1) stream(4) seq(4) body
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/overlay/keys.h"

namespace brenvix::overlay {

enum class MsgType : std::uint8_t {
  kSyn = 1,     // body: port (2 bytes, big-endian)
  kSynAck = 2,  // body: the answering node's endpoints, comma separated
  kData = 3,    // seq: segment number from 0 per direction
  kFin = 4,     // seq: number of data segments sent
  kRst = 5,     // body: reason
};

struct Message {
  MsgType type;
  std::uint32_t stream = 0;
  std::uint32_t seq = 0;
  std::string body;
};

// The pair key of (own key, peer); nullopt for a degenerate peer key.
std::optional<KeyBytes> PairKey(const NodePrivate& self, const NodePublic& peer,
                                const PresharedKey& psk);

std::string SealMessage(const Message& m, const KeyBytes& pair_key);
Result<Message> OpenMessage(std::string_view packet, const KeyBytes& pair_key);

}  // namespace brenvix::overlay
