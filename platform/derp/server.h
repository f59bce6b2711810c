// The relay server: accepts clients on upgraded "/derp" connections,
// checks their handshake boxes, forwards packets between connected clients,
// reports client arrivals and departures to watching mesh peers, and hands
// packets for clients it does not hold to registered forwarders.
#pragma once

#include <array>
#include <atomic>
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

// Why a packet for a client of this relay was not delivered.
enum class DropReason : std::uint8_t {
  kQueueHead,    // the receiver fell behind: its oldest waiting packet made room
  kWriteError,   // the write that was to carry it (to the client or a peer relay) failed
  kUnknownDest,  // no client of that key here, and no peer relay announces it
  kGone,         // the receiver's connection ended while it waited
};
inline constexpr std::size_t kDropReasons = 4;
// "queue_head", "write_error", "unknown_dest", "gone".
std::string_view DropReasonName(DropReason r);

// What the relay's metrics read.
struct RelayStats {
  std::uint64_t connections = 0;
  std::uint64_t keys = 0;
  std::array<std::uint64_t, kDropReasons> drops{};

  std::uint64_t Drops(DropReason r) const { return drops[static_cast<std::size_t>(r)]; }
  std::uint64_t TotalDrops() const;
};
// "queue_head=0 write_error=0 unknown_dest=3 gone=0".
std::string FormatDrops(const RelayStats& s);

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

  // Connections, duplicates of a key included.
  std::size_t ClientCount() const;
  RelayStats Stats() const;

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
  // Of a key connected more than once: the connection that sent last
  // becomes the one packets go to.
  void NoteActivity(const std::shared_ptr<Session>& s);
  // Closes every connection of `key`.
  void ClosePeer(const NodePublic& key);
  enum class Delivery { kDone, kWait };
  // From `from`: a packet of `src` (the sender itself, or a mesh peer's
  // client) for `dst`. kWait when the receiver's queue is full but it keeps
  // up: `from` is told when there is room, and tries again then (or, past
  // the wait, with `force`, which drops the receiver's oldest packet).
  Delivery Deliver(Session& from, const NodePublic& src, const NodePublic& dst,
                   std::string_view packet, bool may_forward, bool force);
  void CountDrop(DropReason r, std::uint64_t n = 1) {
    if (n) drops_[static_cast<std::size_t>(r)].fetch_add(n, std::memory_order_relaxed);
  }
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
  // The connections of one key, in the order they came, and the one that
  // gets its packets: the newest, or the one that sent last.
  struct ClientSet {
    std::vector<std::shared_ptr<Session>> conns;
    std::shared_ptr<Session> active;
  };
  std::unordered_map<NodePublic, ClientSet> clients_;
  std::size_t connections_ = 0;
  std::uint64_t activity_seq_ = 0;  // orders arrivals and activity of duplicates
  std::array<std::atomic<std::uint64_t>, kDropReasons> drops_{};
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
// How long a sender's reading waits for a receiver's writer to make room in
// its full queue: a receiver that keeps up frees room well within it; one
// that does not has fallen behind and loses its oldest packets until it has
// written all it was given.
inline constexpr Duration kRoomWait = std::chrono::milliseconds(50);

// Whether a packet is a disco message of the overlay's endpoint discovery,
// the only kind an unknown destination is reported for.
bool LooksLikeDisco(std::string_view packet);

}  // namespace brenvix::derp
