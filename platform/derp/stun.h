// A STUN server answering Binding requests (RFC 5389) with the sender's
// address as XOR-MAPPED-ADDRESS, so that clients learn how they are seen.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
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

using TxID = std::array<std::uint8_t, 12>;

// The transaction id of a well-formed Binding request, else nullopt.
std::optional<TxID> ParseBindingRequest(std::string_view packet);

// A Binding success response for `tx` carrying `addr` (IPv4 or IPv6; an
// IPv4-mapped IPv6 address is answered as IPv4).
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

 private:
  Context ctx_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace brenvix::derp::stun
