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

// The cache's log lines, all with "component": "cache".
class CacheLog {
 public:
  void UpdateFailed(const Context& ctx, const Error& err, std::string_view key) const;
  void TimedOut(const Context& ctx, std::string_view key) const;
  void ReturningStale(const Context& ctx, std::string_view key, Duration expired_for) const;
  void FailedReturningStale(const Context& ctx, std::string_view key, Duration expired_for,
                            const Error& err) const;
};

}  // namespace brenvix::cache
