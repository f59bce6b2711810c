/*
 * Carries datagrams between a loopback UDP socket and one node on the relay, with one blocking
 * thread for each direction. The UDP loop notes who sent the latest datagram, and the relay loop
 * sends the node's packets to that address, so the peer has to speak first. Both threads share the
 * address under mu_, which also guards the record that FromPeer copies out.
 */
#include "platform/overlay/testing/udp_bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brenvix::overlay::testing {

Result<std::unique_ptr<UDPBridge>> UDPBridge::Start(derp::NodePrivate key, std::string relay_url,
                                                    derp::NodePublic node) {
  std::unique_ptr<UDPBridge> b(new UDPBridge());
  b->node_ = node;
  auto c = derp::Client::NewClient(std::move(key), std::move(relay_url), nullptr, nullptr);
  if (!c) return Fail(c.error());
  b->client_ = *c;
  if (auto st = b->client_->Connect(); !st) return Fail(st.error());
  b->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (b->fd_ < 0 || ::pipe2(b->wake_, O_CLOEXEC) != 0) return Failf("bridge: socket failed");
  // The port stays zero, so the kernel picks a free one, and getsockname reads it back into the
  // same struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(b->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(b->fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return Failf("bridge: bind failed");
  b->port_ = ntohs(a.sin_port);
  // The threads start last, once the client and descriptors they use are set. They hold a bare
  // pointer, which stays valid because the destructor joins both.
  b->udp_thread_ = std::thread([p = b.get()] { p->UDPLoop(); });
  b->relay_thread_ = std::thread([p = b.get()] { p->RelayLoop(); });
  return b;
}

UDPBridge::~UDPBridge() {
  stop_ = true;
  // UDPLoop polls without a timeout, so setting stop_ alone would not wake it. The byte in the
  // pipe does.
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (client_) (void)client_->Close();
  if (udp_thread_.joinable()) udp_thread_.join();
  if (relay_thread_.joinable()) relay_thread_.join();
  // Closed only after the joins, so that no loop can touch a descriptor number the system has
  // already given out again.
  for (int fd : {fd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

void UDPBridge::UDPLoop() {
  std::string buf(65536, '\0');
  while (!stop_) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    const std::string datagram = buf.substr(0, static_cast<std::size_t>(n));
    {
      std::lock_guard lock(mu_);
      peer_ = from;
      have_peer_ = true;
      from_peer_.push_back(datagram);
    }
    (void)client_->Send(node_, datagram);
  }
}

void UDPBridge::RelayLoop() {
  while (!stop_) {
    auto m = client_->Recv();
    if (!m) return;
    auto* p = std::get_if<derp::ReceivedPacket>(&*m);
    if (!p || p->source != node_) continue;
    std::lock_guard lock(mu_);
    // Until the peer's first datagram there is no address to answer, and the packet is dropped.
    if (!have_peer_) continue;
    (void)::sendto(fd_, p->data.data(), p->data.size(), 0, reinterpret_cast<sockaddr*>(&peer_),
                   sizeof peer_);
  }
}

std::vector<std::string> UDPBridge::FromPeer() const {
  std::lock_guard lock(mu_);
  return from_peer_;
}

Status UDPBridge::Resend(std::string_view datagram) { return client_->Send(node_, datagram); }

}  // namespace brenvix::overlay::testing
