// The wait that every server's run ends in: the serving task's own outcome,
// or a graceful shutdown when the run context ends first.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace brenvix::servertools {

// A one-shot channel on which the serving task delivers its outcome.
class ServingResult {
 public:
  void Deliver(Status outcome);
  // The outcome, or nullopt when `ctx` ended first.
  std::optional<Status> Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> outcome_;
};

// Stops listening, closes idle connections and waits for active requests
// until its context ends.
using ShutdownFunc = std::function<Status(const Context&)>;

Status SafeShutdown(const Context& ctx, const ShutdownFunc& shutdown, ServingResult& result,
                    Duration grace);

}  // namespace brenvix::servertools
