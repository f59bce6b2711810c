/*
 * Ends a server's run: SafeShutdown blocks in ServingResult::Wait until the serving task delivers
 * its outcome or the run context ends, and only in the second case calls the shutdown function.
 */
#include "token-issuer/servertools/shutdown.h"

#include "platform/logging/logger.h"

namespace brenvix::servertools {

void ServingResult::Deliver(Status outcome) {
  {
    std::lock_guard lock(mu_);
    // The first outcome stays; later ones are dropped.
    if (outcome_) return;
    outcome_ = std::move(outcome);
  }
  cv_.notify_all();
}

std::optional<Status> ServingResult::Wait(const Context& ctx) {
  auto sub = ctx.OnDone([this] {
    // Without the lock, this notify could fall between the waiter's check and its sleep, and be
    // lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return outcome_.has_value() || ctx.Done(); });
  return outcome_;
}

Status SafeShutdown(const Context& ctx, const ShutdownFunc& shutdown, ServingResult& result,
                    Duration grace) {
  if (std::optional<Status> outcome = result.Wait(ctx)) return *outcome;
  logging::Logger log = logging::GetLogger();
  log.Info("shutting down server due to context cancellation");
  CancelFunc cancel;
  // `ctx` has already ended, so the grace period needs a context of its own.
  Context deadline = Context::Background().WithTimeout(grace, &cancel);
  Status st = shutdown(deadline);
  cancel();
  if (!st) {
    Error err = Error::Wrap("failed to gracefully shutdown http server", st.error());
    log.Error("failed shutdown", {{"error", err.Message()}});
    return Fail(err);
  }
  log.Info("server was gracefully shut down");
  return {};
}

}  // namespace brenvix::servertools
