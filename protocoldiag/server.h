// The diagnostics server: speaks the one-line "PD1" exchange on a
// connection a carrier hands it, verifies the beacon, answers the verdict,
// and logs each distinct verified arrival once, within rate limits.
//
//   request:  "PD1 <beacon> <probe> <echo>\n"   ("\r\n" allowed)
//   response: "PD1 OK <true|false> <echo>\n"
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/logging/logger.h"
#include "platform/net/conn.h"
#include "platform/sync/lru.h"
#include "protocoldiag/beacon.h"

namespace brenvix::protocoldiag {

using MonoTime = std::chrono::steady_clock::time_point;
using MonoNow = std::function<MonoTime()>;

inline constexpr std::size_t kMaxLineBytes = 65536;
inline constexpr std::size_t kMaxProbeNameBytes = 256;
inline constexpr std::int64_t kSeenCapacity = 100000;
inline constexpr Duration kExchangeTimeout = std::chrono::seconds(30);

// A fixed-window counter: `burst` allowances per window; the window
// restarts at the first call at least `interval` after it began.
class rateLimiter {
 public:
  rateLimiter(int burst, Duration interval, MonoNow now = {});
  bool allow();

 private:
  std::mutex mu_;
  const int burst_;
  int tokens_;
  const Duration interval_;
  MonoTime last_;
  MonoNow now_;
};

std::unique_ptr<rateLimiter> newRateLimiter(int burst, Duration interval, MonoNow now = {});

struct LineRequest {
  std::string beacon;
  std::string probe;
  std::string echo;
};
Result<LineRequest> ParseLineRequest(std::string_view line);
std::string EncodeLineResponse(bool verified, std::string_view echo);

// Time sources for tests; the running system takes the real clocks.
struct ServerClocks {
  Clock* wall = nullptr;  // beacon expiry (nullptr: the system clock)
  MonoNow mono;           // rate-limit windows (empty: steady_clock)
};

class Server {
 public:
  // A null logger means the process logger.
  static Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<const BeaconKeys> keys,
                                                   const logging::Logger* logger,
                                                   ServerClocks clocks = {});

  // The component logger, for the carriers' own lines.
  const logging::Logger& Logger() const { return l_; }

  // One exchange on `conn`; the carrier closes the connection.
  void ServeLineConn(net::Conn& conn, std::string_view protocol);

  // Checks one arrival, logs it, and answers whether its beacon verified.
  bool record(std::string_view protocol, std::string_view probe, std::string_view beacon);

 private:
  Server(std::shared_ptr<const BeaconKeys> keys, logging::Logger l, ServerClocks clocks,
         std::unique_ptr<sync::LRU<std::string, bool>> seen);

  // Adds `key` unless present; true when it was added.
  bool SeenAdd(const std::string& key);

  std::shared_ptr<const BeaconKeys> keys_;
  logging::Logger l_;
  Clock& wall_;
  std::mutex seen_mu_;  // makes test-and-add one step
  std::unique_ptr<sync::LRU<std::string, bool>> seen_;
  std::unique_ptr<rateLimiter> unverifiedLog_;
  std::unique_ptr<rateLimiter> arrivalLog_;
};

}  // namespace brenvix::protocoldiag
