/*
 * Ignores SIGPIPE at most once, reading the current action first so that an installed handler
 * stays in place.
 */
#include "platform/core/sigpipe.h"

#include <csignal>
#include <mutex>

namespace brenvix {

void IgnoreSIGPIPE() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      std::signal(SIGPIPE, SIG_IGN);
    }
  });
}

}  // namespace brenvix
