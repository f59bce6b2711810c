// The handshake of the tunnel (Noise_IKpsk2 over X25519, ChaCha20-Poly1305
// and BLAKE2s) as four pure steps, and the message layouts. The macs at the
// end of the two handshake messages are filled in by cookie.h.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/clock.h"
#include "platform/overlay/crypto.h"

namespace brenvix::overlay::wg {

enum MessageType : std::uint32_t {
  kInitiation = 1,
  kResponse = 2,
  kCookieReply = 3,
  kTransport = 4,
};

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kMinTransportSize = kTransportHeaderSize + kTagSize;

std::uint32_t GetU32(Bytes b, std::size_t at);
std::uint64_t GetU64(Bytes b, std::size_t at);
void PutU32(std::string& out, std::size_t at, std::uint32_t v);
void PutU64(std::string& out, std::size_t at, std::uint64_t v);

// The 12-byte timestamp of an initiation: seconds and nanoseconds, big
// endian, the low 24 bits of the nanoseconds cleared. Compared bytewise.
struct Timestamp {
  std::array<std::uint8_t, 12> b{};
  static Timestamp At(TimePoint t);
  // The next timestamp after this one's resolution step.
  Timestamp Next() const;
  auto operator<=>(const Timestamp&) const = default;
};

// A node's static key pair with the two keys derived from its public half.
struct Identity {
  Key priv{};
  Key pub{};
  Key mac1_key{};    // checks mac1 of messages sent to this node
  Key cookie_key{};  // seals cookie replies from this node
  static Identity From(const Key& priv);
  ~Identity() { Wipe(priv); }
};

// The mac1 and cookie keys of messages to the holder of `pub`.
Key Mac1KeyFor(const Key& pub);
Key CookieKeyFor(const Key& pub);

// What two handshake messages carry between them.
struct HandshakeState {
  Key chaining{};
  Key hash{};
  Key ephemeral_priv{};  // ours, as initiator
  Key remote_ephemeral{};
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  void Wipe();
};

// The two transport keys of a finished handshake.
struct SessionKeys {
  Key send{};
  Key recv{};
};

// An initiation to `peer_pub` (148 bytes, macs zero), and the state it leaves.
std::optional<std::string> CreateInitiation(const Identity& self, const Key& peer_pub, const Timestamp& ts,
                             std::uint32_t local_index, HandshakeState& hs);

struct ConsumedInitiation {
  Key peer_static{};
  Timestamp timestamp;
  HandshakeState hs;
};
// The initiator's static key and timestamp, or nullopt when the message
// does not decrypt. `msg` is 148 bytes.
std::optional<ConsumedInitiation> ConsumeInitiation(const Identity& self, Bytes msg);

// The response (92 bytes, macs zero) to a consumed initiation; `hs` moves on.
std::optional<std::string> CreateResponse(HandshakeState& hs, const Key& peer_static, const Key& psk,
                           std::uint32_t local_index);

// Advances `hs` by a response; false when it does not authenticate (a
// pre-shared key that differs shows here). `msg` is 92 bytes.
bool ConsumeResponse(HandshakeState& hs, const Identity& self, const Key& psk, Bytes msg);

// The transport keys from a finished state, which is wiped.
SessionKeys DeriveSessionKeys(HandshakeState& hs, bool initiator);

}  // namespace brenvix::overlay::wg
