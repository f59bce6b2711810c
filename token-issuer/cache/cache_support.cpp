/*
 * Makes and recognises the errors the refreshing cache treats specially, passes on a loader's word
 * that its source has answered, and writes the cache's log lines. What an error means is looked up
 * in its chain, not its text, so wrapping keeps it. The log methods hold no state and share one
 * logger.
 */
#include "token-issuer/cache/cache_support.h"

#include <functional>

#include "platform/core/no_destructor.h"
#include "platform/logging/logger.h"
#include "token-issuer/cache/load_calls.h"
#include "token-issuer/errors/errors.h"

namespace brenvix::cache {
namespace {

// Never destroyed: worker tasks may still log while the process exits.
const logging::Logger& Log() {
  // Built on the first log line and kept, so a logger installed after that is not picked up here.
  static NoDestructor<logging::Logger> log(
      logging::GetLogger().With({logging::ComponentAttr("cache")}));
  return *log;
}

}  // namespace

Error ErrNotFound() { return tokenissuer::errors::kNotFound; }

// Any 2001 in the chain counts, not only the first code.
bool IsNotFound(const Error& e) { return tokenissuer::errors::HasCode(e, tokenissuer::errors::kNotFound); }

namespace {
// Empty: its type alone is the mark, and the unnamed namespace keeps other files from naming it.
struct RefusalMark {};
}  // namespace

Error Refusal(const Error& failure) {
  // The failure stays in the chain, so its codes are still found: Refusal(ErrNotFound()) satisfies
  // both IsRefusal and IsNotFound.
  return Error::Make(failure.Message(), {failure}, std::nullopt, RefusalMark{});
}

bool IsRefusal(const Error& e) { return e.As<RefusalMark>() != nullptr; }

void SourceAnswered(const Context& ctx) {
  // The context carries a pointer to the callback; without one this does nothing, so a loader may
  // call it under any context.
  if (const auto* f = ctx.ValueAs<std::function<void()>>(internal::kAnsweredKey)) (*f)();
}

void CacheLog::UpdateFailed(const Context& ctx, const Error& err, std::string_view key) const {
  Log().ErrorContext(ctx, "cannot get update for cacheEntry cache",
                     {{"error", err.Message()}, {"key", key}});
}

void CacheLog::UpdateFailed(const Context& ctx, const Error& err, std::string_view key,
                            int failures, Duration retry_in) const {
  // With 0 failures there is no count or retry time to report, and the three-argument overload
  // leaves both fields out.
  if (failures == 0) return UpdateFailed(ctx, err, key);
  Log().ErrorContext(
      ctx, "cannot get update for cacheEntry cache",
      {{"error", err.Message()}, {"key", key}, {"failures", failures}, {"retryIn", retry_in}});
}

void CacheLog::EarlierCallFailed(const Context& ctx, const Error& err, std::string_view key) const {
  Log().DebugContext(ctx, "cache.update: an earlier call failed while a later one runs",
                     {{"error", err.Message()}, {"key", key}});
}

void CacheLog::CallGivenUp(std::string_view key, std::string_view for_key, Duration running) const {
  Log().Info("cache.update: call given up to free a worker",
             {{"key", key}, {"for", for_key}, {"running", running}});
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
  // Tests find this line by its exact text and expect the warning level.
  Log().WarnContext(ctx, "Cache.update: update failed; returning cached value",
                    {{"key", key}, {"expiredFor", expired_for}, {"error", err.Message()}});
}

}  // namespace brenvix::cache
