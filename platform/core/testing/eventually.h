// Waiting in tests for what another thread does: the wait ends as soon as
// it has happened, however slow or busy the machine, and gives up only
// after a long while, so that a fault fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <thread>

namespace brenvix {

template <typename Pred>
bool Eventually(Pred done, std::chrono::steady_clock::duration give_up = std::chrono::minutes(1)) {
  const auto end = std::chrono::steady_clock::now() + give_up;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace brenvix
