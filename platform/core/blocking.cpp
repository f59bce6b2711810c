/*
 * Two thread-local flags decide what CheckBlocking answers. The no-wait flag is tested first and
 * yields ErrWouldBlock; only when it is clear does the I/O flag lead to ReportBlockingCall, which
 * aborts, or reports the primitive and lets the call succeed. The scope and mark classes set these
 * flags and put the earlier value back when they end. The abort switch, the reporter and the set
 * of primitives already reported are shared by all threads.
 */
#include "platform/core/blocking.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_set>

#include "platform/core/no_destructor.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace brenvix {
namespace {

thread_local bool no_blocking = false;
thread_local bool io_thread = false;

#if defined(BRX_SANITIZE)
constexpr bool kAbortByDefault = true;
#else
constexpr bool kAbortByDefault = false;
#endif

std::atomic<bool> abort_on_call{kAbortByDefault};
std::atomic<BlockingReporter> reporter{nullptr};

struct Reported {
  std::mutex mu;
  std::unordered_set<std::string> primitives;
};

// True the first time `primitive` is seen.
bool FirstReport(std::string_view primitive) {
  static NoDestructor<Reported> r;
  std::lock_guard lock(r->mu);
  // The second member is false for a name already in the set, so a primitive passes once per
  // process, whichever thread calls it.
  return r->primitives.emplace(primitive).second;
}

[[gnu::cold]] void ReportBlockingCall(std::string_view primitive) {
  if (abort_on_call.load(std::memory_order_relaxed)) {
    std::fprintf(stderr, "blocking call on an I/O thread: %.*s\n",
                 static_cast<int>(primitive.size()), primitive.data());
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_print_stack_trace();
#endif
    std::abort();
  }
  // The name is recorded before the reporter is loaded, so a primitive first seen with none
  // installed goes to standard error and is not told to one installed later.
  if (!FirstReport(primitive)) return;
  if (BlockingReporter r = reporter.load()) {
    r(primitive);
    return;
  }
  std::fprintf(stderr, "blocking call on an I/O thread: %.*s\n", static_cast<int>(primitive.size()),
               primitive.data());
}

}  // namespace

NoBlockingScope::NoBlockingScope() : previous_(no_blocking) { no_blocking = true; }

NoBlockingScope::~NoBlockingScope() { no_blocking = previous_; }

bool BlockingAllowed() { return !no_blocking; }

const Error& ErrWouldBlock() {
  static NoDestructor<const Error> e("operation would block");
  return *e;
}

bool IsWouldBlock(const Error& e) { return e.Is(ErrWouldBlock()); }

IoThreadMark::IoThreadMark() : previous_(io_thread) { io_thread = true; }

IoThreadMark::~IoThreadMark() { io_thread = previous_; }

bool OnIoThread() { return io_thread; }

Status CheckBlocking(std::string_view primitive) {
  if (no_blocking) return Fail(ErrWouldBlock());
  if (io_thread) ReportBlockingCall(primitive);
  return {};
}

void SetBlockingReporter(BlockingReporter r) { reporter.store(r); }

bool AbortsOnBlockingCall() { return abort_on_call.load(); }

bool SetAbortOnBlockingCall(bool abort) { return abort_on_call.exchange(abort); }

}  // namespace brenvix
