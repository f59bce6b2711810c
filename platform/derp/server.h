// The relay server: accepts clients on upgraded "/derp" connections,
// checks their handshake boxes, forwards packets between connected clients,
// reports client arrivals and departures to watching mesh peers, and hands
// packets for clients it does not hold to registered forwarders.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/derp/frame.h"
#include "platform/derp/key.h"
#include "platform/derp/meta_cert.h"
#include "platform/http/async_conn.h"

namespace brenvix::httpclient {
class Client;
}

namespace brenvix::derp {

// printf-style logging handed in by the embedding service, already formatted.
using Logf = std::function<void(std::string_view)>;

// Carries packets for a client held by another relay.
class PacketForwarder {
 public:
  virtual ~PacketForwarder() = default;
  virtual Status ForwardPacket(const NodePublic& src, const NodePublic& dst,
                               std::string_view packet) = 0;
};

// What a client sends, sealed, in its ClientInfo frame.
struct ClientInfo {
  int version = kProtocolVersion;
  std::string mesh_key;  // hex; only mesh peers send it
  bool can_ack_pings = false;
  bool is_prober = false;
};
std::string EncodeClientInfo(const ClientInfo& info);
Result<ClientInfo> DecodeClientInfo(std::string_view json);

// Where a client connection comes from, as its HTTP request showed it.
struct ConnInfo {
  std::string remote_ip;  // an IPv4 client as a dotted quad
  std::uint16_t remote_port = 0;
  bool not_ideal = false;  // the request carried "Ideal-Node"
};

// The textual address as admission checks and watchers expect it: an
// IPv4-mapped IPv6 address becomes the plain IPv4 text.
std::string UnmapIP(std::string_view ip);

struct VerifyClientRequest {
  NodePublic node;
  std::string source_ip;
};
// The admission check: true admits. A failure means the endpoint could not
// be asked (the fail-open switch then decides).
using VerifyClientFunc = std::function<Result<bool>(const VerifyClientRequest&)>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> NewServer(NodePrivate key, Logf logf);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  NodePublic PublicKey() const { return public_; }
  const NodePrivate& PrivateKey() const { return private_; }

  // 64 hex digits; set before serving.
  Status SetMeshKey(std::string_view hex);
  bool HasMeshKey() const { return has_mesh_key_; }
  // Hex of the mesh key ("" without one), for this relay's own mesh clients.
  std::string MeshKeyHex() const;

  // Each connecting non-mesh client is POSTed to `url` (5 s limit).
  void SetVerifyClientURL(std::string url, bool fail_open);
  // Replaces the HTTP check (tests, other admission controllers).
  void SetVerifyClientFunc(VerifyClientFunc f, bool fail_open);

  // How often each client gets a KeepAlive frame: every `interval` plus a
  // jitter below `max_jitter`, picked once per connection.
  void SetKeepAlive(Duration interval, Duration max_jitter);
  // The time rate limits are measured in (tests); set before serving.
  void SetClock(Clock& clock) { clock_ = &clock; }

  void AddPacketForwarder(const NodePublic& dst, std::shared_ptr<PacketForwarder> fwd);
  void RemovePacketForwarder(const NodePublic& dst, const std::shared_ptr<PacketForwarder>& fwd);

  // Serves one client connection on its I/O thread (called there); the
  // relay protocol starts with this side's ServerKey frame.
  void Accept(std::shared_ptr<http::AsyncConn> conn, ConnInfo info);

  // Closes every client connection, waits (a few seconds at most) for their
  // sessions to end, and refuses later ones.
  Status Close();

  std::size_t ClientCount() const;

  // The certificate naming this relay's key, appended to the chains the
  // listener serves (made once, on first use).
  Result<std::shared_ptr<X509>> MetaCert();

 private:
  class Session;
  struct Hello {
    NodePublic key;
    ClientInfo info;
    bool can_mesh = false;
  };
  Server(NodePrivate key, Logf logf);
  void Logf_(std::string_view s) const;
  // The client's ClientInfo frame, opened and checked.
  Result<Hello> OpenHello(std::string_view payload) const;
  Result<std::string> ServerInfoFrame(const NodePublic& client) const;
  bool NeedsAdmission() const { return static_cast<bool>(verify_); }
  // Blocks for the admission endpoint's answer.
  Status Admit(const NodePublic& key, const std::string& remote_ip);
  // The session's keep-alive interval; nullopt once the relay is closed.
  std::optional<Duration> Register(const std::shared_ptr<Session>& s);
  void Unregister(const std::shared_ptr<Session>& s);
  void ForgetSession(Session* s);
  // From `from`: a packet of `src` (the sender itself, or a mesh peer's
  // client) for `dst`.
  void Deliver(Session& from, const NodePublic& src, const NodePublic& dst,
               std::string_view packet, bool may_forward);
  void AddWatcher(const std::shared_ptr<Session>& s);
  // Tells every client that heard from `key` that it has left (mu_ held).
  void NotePeerGoneFromRegionLocked(const NodePublic& key);
  std::size_t PresenceLimitLocked() const;

  std::once_flag meta_once_;
  Result<std::shared_ptr<X509>> meta_cert_ = Failf("meta certificate not made");
  const NodePrivate private_;
  const NodePublic public_;
  const Logf logf_;
  KeyBytes mesh_key_{};
  bool has_mesh_key_ = false;
  VerifyClientFunc verify_;
  bool verify_fail_open_ = false;
  std::shared_ptr<httpclient::Client> verify_http_;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<NodePublic, std::shared_ptr<Session>> clients_;
  std::set<std::shared_ptr<Session>> watchers_;
  std::unordered_map<NodePublic, std::vector<std::shared_ptr<PacketForwarder>>> forwarders_;
  // Source key -> destination key -> the destination's connection number
  // when it was last sent a packet from that source.
  std::unordered_map<NodePublic, std::unordered_map<NodePublic, std::uint64_t>> sent_to_;
  std::uint64_t next_conn_num_ = 1;
  Clock* clock_ = &SystemClock();
  Duration keep_alive_ = std::chrono::seconds(60);
  Duration keep_alive_jitter_ = std::chrono::seconds(5);
  // Every session from its start to its end.
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
  std::condition_variable sessions_done_;  // signalled when sessions_ shrinks
};

// The 16-byte form of an address: IPv4 mapped into IPv6, zeros when the
// text is no address.
std::string IP16(const std::string& ip);

// How many packets may wait for one slow client before the oldest are
// dropped, and how long one write to it may take before it is cut off.
inline constexpr std::size_t kPerClientSendQueueDepth = 32;
inline constexpr Duration kClientWriteTimeout = std::chrono::seconds(10);

// Whether a packet is a disco message of the overlay's endpoint discovery,
// the only kind an unknown destination is reported for.
bool LooksLikeDisco(std::string_view packet);

}  // namespace brenvix::derp
