#include "token-issuer/cache/cache_support.h"

#include "platform/core/no_destructor.h"
#include "platform/logging/logger.h"
#include "token-issuer/errors/errors.h"

namespace brenvix::cache {
namespace {

// Never destroyed: worker tasks may still log while the process exits.
const logging::Logger& Log() {
  static NoDestructor<logging::Logger> log(
      logging::GetLogger().With({logging::ComponentAttr("cache")}));
  return *log;
}

}  // namespace

Error ErrNotFound() { return tokenissuer::errors::kNotFound; }

// Any 2001 in the chain counts, not only the first code.
bool IsNotFound(const Error& e) { return tokenissuer::errors::HasCode(e, tokenissuer::errors::kNotFound); }

void CacheLog::UpdateFailed(const Context& ctx, const Error& err, std::string_view key) const {
  Log().ErrorContext(ctx, "cannot get update for cacheEntry cache",
                     {{"error", err.Message()}, {"key", key}});
}

void CacheLog::TimedOut(const Context& ctx, std::string_view key) const {
  Log().ErrorContext(ctx, "Cache.update: timed out while updating cacheEntry config",
                     {{"key", key}, {"error", "not found"}});
}

void CacheLog::ReturningStale(const Context& ctx, std::string_view key,
                              Duration expired_for) const {
  Log().InfoContext(ctx, "Cache.update: update not ready; returning cached value",
                    {{"key", key}, {"expiredFor", expired_for}});
}

void CacheLog::FailedReturningStale(const Context& ctx, std::string_view key, Duration expired_for,
                                    const Error& err) const {
  Log().WarnContext(ctx, "Cache.update: update failed; returning cached value",
                    {{"key", key}, {"expiredFor", expired_for}, {"error", err.Message()}});
}

}  // namespace brenvix::cache
