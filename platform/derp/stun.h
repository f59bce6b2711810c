// A STUN server answering the Binding requests the overlay's clients send
// (RFC 5389, with their SOFTWARE attribute and a valid FINGERPRINT) with
// the sender's address as XOR-MAPPED-ADDRESS, so that clients learn how
// they are seen. Anything else gets no answer: an answer to any datagram
// that merely looks like STUN would make the server an amplifier for
// spoofed sources.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace brenvix::derp::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kAttrSoftware = 0x8022;
inline constexpr std::uint16_t kAttrFingerprint = 0x8028;
// The SOFTWARE value the overlay's clients send.
inline constexpr std::string_view kClientSoftware = "tailnode";
// XORed into the CRC-32 of a FINGERPRINT.
inline constexpr std::uint32_t kFingerprintXor = 0x5354554E;

using TxID = std::array<std::uint8_t, 12>;

// Why a datagram gets no answer.
enum class Refusal {
  kNotStun,              // shorter than a header, top bits set, or no magic cookie
  kNotBindingRequest,    // another message type
  kMalformedAttributes,  // the attributes do not cover the datagram exactly
  kWrongSoftware,        // no SOFTWARE attribute of the overlay's clients
  kNoFingerprint,        // the last attribute is not a 4-byte FINGERPRINT
  kWrongFingerprint,     // its CRC does not match the bytes before it
};

// The transaction id of a Binding request as the overlay's clients send
// it, else why it is refused. The header's length field is not checked
// (the attributes must cover the datagram instead), as the clients'
// relays do not.
std::expected<TxID, Refusal> ParseBindingRequest(std::string_view packet);

// CRC-32 (IEEE) of `data`.
std::uint32_t Crc32(std::string_view data);

// A Binding success response for `tx` carrying `addr` (IPv4 or IPv6; an
// IPv4-mapped IPv6 address is answered as IPv4): 32 bytes for IPv4, 44
// for IPv6.
std::string BindingResponse(const TxID& tx, const sockaddr_storage& addr);

class Server {
 public:
  explicit Server(Context ctx) : ctx_(std::move(ctx)) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ":port" (all interfaces) or "host:port".
  Status Listen(std::string_view addr);
  std::uint16_t Port() const { return port_; }
  // Answers requests until the context ends (then returns no error).
  Status Serve();

  // Datagrams answered, and those dropped unanswered.
  std::uint64_t Answered() const { return answered_.load(std::memory_order_relaxed); }
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  Context ctx_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> answered_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace brenvix::derp::stun
