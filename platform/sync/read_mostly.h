// A shared value that every request reads and few events replace (a key
// set, a table of registrations). Reading a std::atomic<std::shared_ptr>
// takes a lock bit and a reference count on lines that every reading
// thread writes, so threads reading at once queue for them; here each
// thread keeps the value it last read, and a read only checks a version
// number, written when the value is replaced; only a thread that finds a
// new version takes the holder's lock, to read the value once. What a
// thread keeps is a LocalRef, so the copies Load hands out count on that
// thread's own block.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/sync/local_ref.h"

namespace brenvix::sync {

namespace detail {
// Versions are unique in the process, so that a holder made where a gone
// one lived never matches what a thread kept of the old one.
inline std::uint64_t NextVersion() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace detail

template <typename T>
class ReadMostly {
 public:
  explicit ReadMostly(std::shared_ptr<const T> value = nullptr) { Store(std::move(value)); }
  ReadMostly(const ReadMostly&) = delete;
  ReadMostly& operator=(const ReadMostly&) = delete;

  void Store(std::shared_ptr<const T> value) {
    std::shared_ptr<const T> replaced;  // let go outside the lock
    {
      std::lock_guard lock(mu_);
      replaced = std::exchange(value_, std::move(value));
    }
    version_.store(detail::NextVersion(), std::memory_order_release);
  }

  // The current value, for a caller that keeps it: a copy of what this
  // thread keeps, so it writes no line that other threads' copies write.
  std::shared_ptr<const T> Load() const { return Peek(); }

  // The current value as this thread keeps it: valid until this thread
  // reads this holder again or reads kSlots other holders of T.
  const std::shared_ptr<const T>& Peek() const {
    const std::uint64_t version = version_.load(std::memory_order_acquire);
    Slots& slots = ThreadSlots();
    Slot* stale = nullptr;
    for (Slot& s : slots.slot) {
      if (s.owner != this) continue;
      if (s.version == version) return s.value;
      stale = &s;
    }
    // The holder's own older value goes first: it is let go at once, and no
    // other holder's value is pushed out for it.
    Slot& s = stale != nullptr ? *stale : slots.slot[slots.next++ % kSlots];
    s.owner = this;
    s.version = version;
    // A replacement between the two reads only makes the next read load
    // again: the version kept is the older one.
    std::shared_ptr<const T> current;
    {
      std::lock_guard lock(mu_);
      current = value_;
    }
    s.value = LocalRef(std::move(current));
    return s.value;
  }

  static constexpr std::size_t kSlots = 8;

 private:
  struct Slot {
    const ReadMostly* owner = nullptr;
    std::uint64_t version = 0;
    std::shared_ptr<const T> value;
  };
  struct Slots {
    std::array<Slot, kSlots> slot;
    std::size_t next = 0;
  };
  static Slots& ThreadSlots() {
    thread_local Slots slots;
    return slots;
  }

  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace brenvix::sync
