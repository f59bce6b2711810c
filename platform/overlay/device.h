// A tunnel device: the peers of one static key, their handshakes, sessions
// and timers, with datagrams in and out through endpoints (the relay keys
// they travel between) and IPv4 packets in and out through the local stack.
// It does no I/O and keeps no thread: its owner feeds it datagrams, packets
// and clock ticks on one thread and carries out what it returns.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/clock.h"
#include "platform/derp/key.h"
#include "platform/overlay/cookie.h"
#include "platform/overlay/noise.h"
#include "platform/overlay/replay.h"

namespace brenvix::overlay::wg {

using namespace std::chrono_literals;

inline constexpr Duration kRekeyAfterTime = 120s;
inline constexpr Duration kRejectAfterTime = 180s;
inline constexpr Duration kRekeyTimeout = 5s;
inline constexpr Duration kKeepaliveTimeout = 10s;
inline constexpr Duration kInitiationFloodInterval = 20ms;
inline constexpr Duration kUnderLoadHold = 1s;
inline constexpr std::uint64_t kRekeyAfterMessages = 1ull << 60;
inline constexpr int kMaxTimerHandshakes = 18;
inline constexpr std::size_t kMTU = 1420;

// Where a peer's datagrams come from and go to: its key at the relay.
using Endpoint = derp::NodePublic;
using Logf = std::function<void(std::string_view)>;

struct DeviceOptions {
  Key private_key{};
  Key psk{};
  std::uint32_t own_ipv4 = 0;  // host order
  Logf logf;
  std::size_t max_peers = 1024;
  std::size_t max_staged = 128;        // packets per peer waiting for a session
  std::size_t max_addrs_per_peer = 4;  // source addresses a peer may use
  std::size_t under_load_backlog = 128;
  // Handshake messages a second, from every source together, beyond which
  // the device is under load (a burst of as many passes): each costs
  // several key exchanges, so past it a message must carry a cookie's mac2
  // before any is made.
  double under_load_rate = 16;
  double handshake_rate = 20;  // per endpoint and second, under load
  double handshake_burst = 5;
  std::size_t max_rate_entries = 4096;
  int log_lines_per_second = 20;
};

// What was dropped or refused, and why; and what went through.
struct DeviceStats {
  std::uint64_t malformed = 0;         // wrong size or type, bad inner packet
  std::uint64_t disco = 0;             // path-discovery messages, not ours to answer
  std::uint64_t bad_mac1 = 0;
  std::uint64_t cookie_replies = 0;    // sent under load
  std::uint64_t rate_limited = 0;
  std::uint64_t bad_handshake = 0;     // does not decrypt
  std::uint64_t replayed_handshake = 0;  // old timestamp or too soon
  std::uint64_t peers_full = 0;
  std::uint64_t bad_response = 0;      // pre-shared key mismatch, or forged
  std::uint64_t bad_cookie = 0;
  std::uint64_t unconfirmed = 0;       // a response the peer never used
  std::uint64_t unknown_index = 0;
  std::uint64_t expired_session = 0;
  std::uint64_t bad_data = 0;          // transport data that does not decrypt
  std::uint64_t replayed = 0;
  std::uint64_t wrong_source = 0;      // inner source not the peer's
  std::uint64_t no_route = 0;          // outgoing packet for no peer
  std::uint64_t staged_dropped = 0;
  std::uint64_t handshakes = 0;        // sessions made
  std::uint64_t rx_packets = 0;
  std::uint64_t tx_packets = 0;
};

struct Effects {
  std::vector<std::pair<Endpoint, std::string>> send;
  std::vector<std::string> deliver;
};

class Device {
 public:
  Device(DeviceOptions options, Clock& clock);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const Key& PublicKey() const;

  // A peer this side may start a session with: reached at `endpoint`,
  // sending from `ipv4`. Peers that start sessions themselves need no entry.
  void AddPeer(const Key& static_pub, const Endpoint& endpoint, std::uint32_t ipv4);

  void Receive(const Endpoint& from, std::string_view datagram, Effects& out);
  // An IPv4 packet of the local stack, routed to a peer by its destination.
  void Send(std::string packet, Effects& out);
  // Runs the timers that are due.
  void Tick(Effects& out);
  TimePoint NextTimer() const;

  // Handshake messages waiting to be received, as the owner counts them.
  void SetHandshakeBacklog(std::size_t n);
  // Under load: the backlog is long, or handshake messages came faster
  // than under_load_rate, now or within the last kUnderLoadHold.
  bool UnderLoad() const;

  const DeviceStats& stats() const { return stats_; }
  std::size_t PeerCount() const;
  bool HasSession(const Key& static_pub) const;

  struct Peer;
  struct Keypair;

 private:
  TimePoint Now() const { return clock_.Now(); }
  bool Logs();
  template <typename... Args>
  void Log(fmt::format_string<Args...> f, Args&&... args) {
    if (Logs()) opts_.logf(fmt::format(f, std::forward<Args>(args)...));
  }

  void ReceiveHandshake(const Endpoint& from, std::string_view msg, Effects& out);
  void ReceiveInitiation(const Endpoint& from, std::string_view msg, Effects& out);
  void ReceiveResponse(const Endpoint& from, std::string_view msg, Effects& out);
  void ReceiveCookie(std::string_view msg);
  void ReceiveTransport(const Endpoint& from, std::string_view msg, Effects& out);
  void DeliverInner(Peer& p, std::string plain, Effects& out);
  bool RateAllows(const Endpoint& from);
  void CountHandshake();

  Peer* FindPeer(const Key& static_pub) const;
  Peer* NewPeer(const Key& static_pub);
  void RemovePeer(Peer* p);
  std::uint32_t NewIndex(Peer* p);
  void DropIndex(std::uint32_t index);
  void DropKeypair(std::unique_ptr<Keypair>& k);
  void ClaimAddress(Peer& p, std::uint32_t addr);

  void Initiate(Peer& p, bool retry, Effects& out);
  void SendTransport(Peer& p, std::string_view plain, Effects& out);
  void SendStaged(Peer& p, Effects& out);
  Keypair* Usable(Peer& p) const;
  void KeepFreshSending(Peer& p, Effects& out);
  void TickPeer(Peer& p, Effects& out);
  void WipeSessions(Peer& p);
  Duration Jitter();

  DeviceOptions opts_;
  Clock& clock_;
  Identity self_;
  CookieChecker cookies_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::map<Key, Peer*> by_key_;
  std::unordered_map<std::uint32_t, Peer*> by_index_;
  std::unordered_map<std::uint32_t, Peer*> by_addr_;
  // A token bucket: refilled at `rate` a second up to `burst`.
  struct Bucket {
    double tokens;
    TimePoint last;
    bool Take(TimePoint now, double rate, double burst) {
      tokens = std::min(burst, tokens + std::chrono::duration<double>(now - last).count() * rate);
      last = now;
      if (tokens < 1) return false;
      tokens -= 1;
      return true;
    }
  };
  std::unordered_map<Endpoint, Bucket> buckets_;
  std::size_t backlog_ = 0;
  TimePoint under_load_until_{};
  // The handshake messages the rate still lets through at once.
  Bucket load_{};
  Timestamp last_sent_ts_;
  TimePoint log_window_{};
  int log_lines_ = 0;
  DeviceStats stats_;
};

// The overlay address of a key: 100.64.0.0/10, the low 22 bits from a hash
// of the key, never the first or last address of that range.
std::uint32_t OverlayIPv4(const Key& pub);
std::string FormatIPv4(std::uint32_t addr);

}  // namespace brenvix::overlay::wg
