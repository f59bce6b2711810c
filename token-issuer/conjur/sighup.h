// The task that reloads the mapping file on SIGHUP. SIGHUP is the only
// signal the process handles, and only while the Conjur dialect is on.
#pragma once

#include <functional>
#include <memory>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/logging/logger.h"

namespace brenvix::conjur {

// Subscribes to SIGHUP with a queue of one signal and calls `reload` on
// its own thread for each; signals that arrive during a reload cause one
// more reload. When ctx ends the subscription is dropped (the previous
// disposition restored) and the thread ends. One listener at a time.
class SIGHUPListener {
 public:
  static Result<std::unique_ptr<SIGHUPListener>> Start(const Context& ctx,
                                                       std::function<void()> reload,
                                                       logging::Logger logger);
  // Waits for the thread when ctx has ended; otherwise it listens on.
  ~SIGHUPListener();
  SIGHUPListener(const SIGHUPListener&) = delete;
  SIGHUPListener& operator=(const SIGHUPListener&) = delete;

  struct State;

 private:
  explicit SIGHUPListener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace brenvix::conjur
