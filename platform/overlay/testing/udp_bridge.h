// A test aid: carries a UDP tunnel peer's datagrams over the relay to one
// node's key and the node's answers back, so that a stock peer that speaks
// only UDP can reach the node. It keeps what the peer sent, to send again.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "platform/core/error.h"
#include "platform/derp/client.h"
#include "platform/derp/key.h"

namespace brenvix::overlay::testing {

class UDPBridge {
 public:
  // Joins the relay at `relay_url` as `key`, listens on 127.0.0.1.
  static Result<std::unique_ptr<UDPBridge>> Start(derp::NodePrivate key, std::string relay_url,
                                                  derp::NodePublic node);
  ~UDPBridge();
  UDPBridge(const UDPBridge&) = delete;
  UDPBridge& operator=(const UDPBridge&) = delete;

  std::uint16_t port() const { return port_; }
  // The datagrams the peer sent so far, in order.
  std::vector<std::string> FromPeer() const;
  // Sends `datagram` to the node once more, as if the peer had.
  Status Resend(std::string_view datagram);

 private:
  UDPBridge() = default;
  void UDPLoop();
  void RelayLoop();

  std::shared_ptr<derp::Client> client_;
  derp::NodePublic node_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  sockaddr_in peer_{};
  bool have_peer_ = false;
  std::vector<std::string> from_peer_;
  std::thread udp_thread_, relay_thread_;
};

}  // namespace brenvix::overlay::testing
