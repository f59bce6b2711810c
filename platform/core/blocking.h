// Stretches of code that must not wait: an I/O thread running a handler
// inline. Code that would wait (a cache load, an outbound call) asks
// BlockingAllowed() first and fails with ErrWouldBlock() instead, so that
// its caller can run the work again where waiting is allowed.
#pragma once

#include "platform/core/error.h"

namespace brenvix {

// Marks the current thread as unable to wait until the scope ends.
class NoBlockingScope {
 public:
  NoBlockingScope();
  ~NoBlockingScope();
  NoBlockingScope(const NoBlockingScope&) = delete;
  NoBlockingScope& operator=(const NoBlockingScope&) = delete;

 private:
  bool previous_;
};

bool BlockingAllowed();

// "operation would block": carries no code, so it is never an answer.
const Error& ErrWouldBlock();
bool IsWouldBlock(const Error& e);

}  // namespace brenvix
