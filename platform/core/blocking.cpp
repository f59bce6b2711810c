#include "platform/core/blocking.h"

#include "platform/core/no_destructor.h"

namespace brenvix {
namespace {

thread_local bool no_blocking = false;

}  // namespace

NoBlockingScope::NoBlockingScope() : previous_(no_blocking) { no_blocking = true; }

NoBlockingScope::~NoBlockingScope() { no_blocking = previous_; }

bool BlockingAllowed() { return !no_blocking; }

const Error& ErrWouldBlock() {
  static NoDestructor<const Error> e("operation would block");
  return *e;
}

bool IsWouldBlock(const Error& e) { return e.Is(ErrWouldBlock()); }

}  // namespace brenvix
