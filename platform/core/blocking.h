// Stretches of code that must not wait, and the threads that must never
// wait. An I/O thread running a handler inline enters a NoBlockingScope;
// every primitive that can wait (an outbound call, a semaphore, a merged
// load, a timed wait) calls CheckBlocking first and, inside the scope,
// fails at once with ErrWouldBlock(), so that the code above it can run the
// work again where waiting is allowed without asking first.
#pragma once

#include <string_view>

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

// Marks the current thread as an I/O thread while it lives: a thread whose
// wait would stall every connection it serves. Set once where each I/O
// thread runs its loop.
class IoThreadMark {
 public:
  IoThreadMark();
  ~IoThreadMark();
  IoThreadMark(const IoThreadMark&) = delete;
  IoThreadMark& operator=(const IoThreadMark&) = delete;

 private:
  bool previous_;
};

bool OnIoThread();

// Called by every primitive that can wait before it may wait, with the
// primitive's name ("httpclient::Client::Do"):
// - inside a NoBlockingScope it fails with ErrWouldBlock, and the primitive
//   fails with that error at once, having started nothing;
// - on an I/O thread outside any scope the call is a bug: a build with
//   BRX_SANITIZE aborts with "blocking call on an I/O thread: <primitive>";
//   any other build reports it once per primitive (SetBlockingReporter)
//   and lets the wait go on;
// - anywhere else it succeeds.
[[nodiscard]] Status CheckBlocking(std::string_view primitive);

// Told, once per primitive, of a blocking call on an I/O thread in a build
// that does not abort on it. The logging layer installs one at start-up
// (logging::ReportBlockingCalls); without one the report goes to standard
// error. `primitive` lives only for the call.
using BlockingReporter = void (*)(std::string_view primitive);
void SetBlockingReporter(BlockingReporter reporter);

// Whether a blocking call on an I/O thread aborts: by default exactly in
// BRX_SANITIZE builds. The setter is a test seam; it returns the previous
// setting.
bool AbortsOnBlockingCall();
bool SetAbortOnBlockingCall(bool abort);

}  // namespace brenvix
