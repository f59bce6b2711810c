/*
 * Turns the failures and connections a caller reports into the next wait and, at growing
 * intervals, a log line. ConnectFailed and Lost both end in Failed, which does the counting and
 * the back-off; time comes in as an argument, and nothing here sleeps or writes the log.
 */
#include "platform/derp/watch_retry.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/core/duration.h"

namespace brenvix::derp {
namespace {

std::string Failures(std::uint64_t n) { return fmt::format("{} failure{}", n, n == 1 ? "" : "s"); }

// To the millisecond: "6.335s", not "6.335952592s".
std::string Span(WatchRetry::Time from, WatchRetry::Time to) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(to - from));
}

}  // namespace

WatchRetry::Next WatchRetry::ConnectFailed(Time now, std::string_view error) {
  return Failed(now, "connect failed", error);
}

WatchRetry::Next WatchRetry::Lost(Time now, std::string_view error) {
  // A connection lost before kSteady keeps the count, wait and log gap, so a relay that accepts
  // and soon hangs up does not restart the back-off.
  if (connected_at_ && now - *connected_at_ >= kSteady) {
    // It served for a while: what follows is a new run.
    failures_ = 0;
    wait_ = kFirstWait;
    log_gap_ = Duration(0);
  }
  connected_at_.reset();
  return Failed(now, "connection lost", error);
}

WatchRetry::Next WatchRetry::Failed(Time now, std::string_view what, std::string_view error) {
  if (failures_++ == 0) first_failure_ = now;
  // Takes the wait before it is doubled: from kFirstWait the waits run once, twice, four times
  // that, up to kMaxWait.
  Next next{wait_, std::nullopt};
  wait_ = std::min<Duration>(wait_ * 2, kMaxWait);
  // Only the line is held back; the failure stays counted and shows in the next line's total.
  if (failures_ > 1 && now - last_line_ < log_gap_) return next;
  if (failures_ == 1) {
    next.line = fmt::format("{}: {}; next try in {}", what, error, FormatDuration(next.wait));
  } else {
    next.line = fmt::format("{}: {} ({} over {}); next try in {}", what, error, Failures(failures_),
                            Span(first_failure_, now), FormatDuration(next.wait));
  }
  last_line_ = now;
  log_gap_ = log_gap_ == Duration(0) ? kFirstLogGap : std::min<Duration>(log_gap_ * 2, kMaxLogGap);
  failure_logged_ = true;
  return next;
}

std::optional<std::string> WatchRetry::Connected(Time now, std::string_view peer) {
  connected_at_ = now;
  // A reconnection is announced only if a failure line came before it, so quiet failures end
  // quietly.
  if (ever_connected_ && !failure_logged_) return std::nullopt;
  const bool first = !ever_connected_ && failures_ == 0;
  ever_connected_ = true;
  failure_logged_ = false;
  if (first) return fmt::format("connected to relay {}", peer);
  return fmt::format("connected to relay {} after {} over {}", peer, Failures(failures_),
                     Span(first_failure_, now));
}

}  // namespace brenvix::derp
