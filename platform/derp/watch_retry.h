// The pace of a mesh client's watch loop and the lines it logs about its
// peer: after each failed connect or lost connection, how long to wait
// before the next try, and whether to say so. An operator must be able to
// tell a broken mesh from a quiet one, yet a peer that refuses, or accepts
// and drops at once, must not fill the log at the pace of the retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/clock.h"

namespace brenvix::derp {

class WatchRetry {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // The waits between tries: kFirstWait, doubled after each failure, up to
  // kMaxWait.
  static constexpr Duration kFirstWait = std::chrono::milliseconds(100);
  static constexpr Duration kMaxWait = std::chrono::seconds(5);
  // A connection that lasted this long ends a run of failures; one lost
  // sooner continues it, so that a peer that accepts and drops at once is
  // retried at the pace of the failures, not at kFirstWait.
  static constexpr Duration kSteady = std::chrono::seconds(30);
  // The lines of one run of failures: the first at once, each later one at
  // least a gap after the one before, the gap growing from kFirstLogGap
  // and doubling up to kMaxLogGap. Each names the failures of the run.
  static constexpr Duration kFirstLogGap = std::chrono::seconds(1);
  static constexpr Duration kMaxLogGap = std::chrono::minutes(5);

  struct Next {
    Duration wait;
    std::optional<std::string> line;  // to log; none while held back
  };

  // A try to connect failed with `error`.
  Next ConnectFailed(Time now, std::string_view error);
  // The connection of the last Connected was lost with `error`.
  Next Lost(Time now, std::string_view error);
  // A connection to the relay with key `peer` was made: a line for the
  // first one, and for one after a failure was logged (the recovery);
  // none for a reconnect whose failures were all held back.
  std::optional<std::string> Connected(Time now, std::string_view peer);

 private:
  Next Failed(Time now, std::string_view what, std::string_view error);

  Duration wait_ = kFirstWait;
  std::uint64_t failures_ = 0;  // of the current run
  Time first_failure_{};
  Time last_line_{};
  Duration log_gap_{0};
  std::optional<Time> connected_at_;
  bool ever_connected_ = false;
  bool failure_logged_ = false;  // since the last connection line
};

}  // namespace brenvix::derp
