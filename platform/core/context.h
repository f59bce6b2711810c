// Request and task contexts: cancellation, an optional deadline and
// request-scoped values. A Context is a cheap, copyable handle; derived
// contexts end when their parent ends.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/error.h"

namespace brenvix {

// The two reasons a context ends; compare with Error::Is.
const Error& ErrContextCanceled();          // "context canceled"
const Error& ErrContextDeadlineExceeded();  // "context deadline exceeded"

class Context;

// Ends the context it was made for (and all contexts derived from it).
// Calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  struct Impl;
  explicit CancelFunc(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

class Context {
 public:
  // The root: never ends, holds no value.
  static Context Background();

  Context WithCancel(CancelFunc* cancel) const;
  // Ends at `deadline` (or earlier, with the parent). The deadline is kept as
  // the earlier of the parent's and this one.
  Context WithDeadline(TimePoint deadline, CancelFunc* cancel, Clock& clock = SystemClock()) const;
  Context WithTimeout(Duration d, CancelFunc* cancel, Clock& clock = SystemClock()) const;
  // A child that carries `deadline` (kept as with WithDeadline) but sets no
  // timer: it ends with its parent, or at once when the deadline has already
  // passed. For work that reads its deadline and returns before it could
  // fire (handlers run inline on an I/O thread); one node, no timer.
  Context WithDeadlineNoTimer(TimePoint deadline, Clock& clock = SystemClock()) const;
  // A child holding `value` under `key`; lookups walk towards the root.
  Context WithValue(std::string key, std::any value) const;

  bool Done() const;
  // nullopt while running, else ErrContextCanceled or ErrContextDeadlineExceeded.
  std::optional<Error> Err() const;
  std::optional<TimePoint> Deadline() const;

  // The value under `key`, or nullptr.
  const std::any* Value(std::string_view key) const;
  template <typename T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Runs `f` once when the context ends (at once if it has ended). The
  // returned handle unregisters `f` when destroyed, so `f` may capture
  // objects that live as long as the handle.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();

   private:
    friend class Context;
    struct Impl;
    std::shared_ptr<Impl> impl_;
  };
  Subscription OnDone(std::function<void()> f) const;

  // Blocks until the context ends or `d` passes on the system clock, and
  // fails with the context's error if it ended. For worker threads and
  // tests only: inside a NoBlockingScope it fails at once with
  // ErrWouldBlock (blocking.h).
  Status WaitFor(Duration d) const;

  struct Node;

 private:
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

}  // namespace brenvix
