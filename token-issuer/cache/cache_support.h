// The non-template parts of the refreshing cache: its error and log lines.
#pragma once

#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace brenvix::cache {

// Internal code 2001, "not found".
Error ErrNotFound();
// True when code 2001 stands anywhere in the chain.
bool IsNotFound(const Error& e);

// `failure` marked as the source refusing the key (an answer such as 401,
// 403 or 410): no outage, so its callers get the failure also where an
// expired record is held, which stays held for a later success to refresh.
// The text stays that of `failure`.
Error Refusal(const Error& failure);
// True when the chain holds a refusal.
bool IsRefusal(const Error& e);

// Told by a loader, with the context it was given, that the source has
// answered its call: what the loader does after (waiting for what the
// record needs) is then not taken for a source that hangs. A loader that
// only calls the source need not say so: its return tells.
void SourceAnswered(const Context& ctx);

// The cache's log lines, all with "component": "cache".
class CacheLog {
 public:
  void UpdateFailed(const Context& ctx, const Error& err, std::string_view key) const;
  // A call that failed, the failures of the key in a row, and when the
  // next call may start.
  void UpdateFailed(const Context& ctx, const Error& err, std::string_view key, int failures,
                    Duration retry_in) const;
  void EarlierCallFailed(const Context& ctx, const Error& err, std::string_view key) const;
  void CallGivenUp(std::string_view key, std::string_view for_key, Duration running) const;
  void TimedOut(const Context& ctx, std::string_view key) const;
  void ReturningStale(const Context& ctx, std::string_view key, Duration expired_for) const;
  void FailedReturningStale(const Context& ctx, std::string_view key, Duration expired_for,
                            const Error& err) const;
};

}  // namespace brenvix::cache
