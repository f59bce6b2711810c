// The refreshing cache's per-thread front: what a lookup on this thread last
// found fresh for a few keys, so that the next lookup of a key takes neither
// the cache's lock nor a reference count that other threads write.
//
// A slot answers only while nothing in its cache has changed since it was
// filled: the cache bumps a generation on every store, removal and
// eviction, and a slot filled under another generation is refilled from
// the map. Expiry is checked on every answer, as the map's entries are.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/core/clock.h"

namespace brenvix::cache {

// A value whose copies share counted parts (a record behind a shared_ptr)
// gives each thread's front a copy counted on its own (sync::LocalRef), so
// that copies handed out on the thread write nothing other threads write.
template <typename V>
concept ThreadCopyable = requires(const V& v) {
  { v.ThreadCopy() } -> std::same_as<V>;
};

// A key, or a view of one that finds it without building one: it hashes as
// the key does, compares equal to it and makes it on a miss.
template <typename Q, typename K>
concept KeyQuery = std::same_as<Q, K> || requires(const Q& q, const K& k) {
  { std::hash<Q>{}(q) } -> std::convertible_to<std::size_t>;
  { k == q } -> std::convertible_to<bool>;
  { q.Key() } -> std::same_as<K>;
};

namespace internal {

// Never the same for two caches in one process, so that a slot left by a
// cache that is gone never answers for one made where it lived.
inline std::uint64_t NextCacheId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Slots of one cache type on one thread: kSets sets of two, by hash.
template <typename K, typename V>
class Front {
 public:
  struct Slot {
    std::uint64_t cache = 0;  // the owner's id; 0: empty
    std::uint64_t generation = 0;
    std::size_t hash = 0;
    std::optional<K> key;
    std::optional<V> value;
    TimePoint expired_at{};
    // The map entry's mark that a front answered from it (see Cache::Entry).
    std::shared_ptr<std::atomic<bool>> read_mark;
  };

  static constexpr std::size_t kSets = 16;

  // The slot that answers for `q` in `cache` under `generation`, or null.
  template <typename Q>
  static Slot* Find(std::uint64_t cache, std::uint64_t generation, std::size_t hash, const Q& q) {
    for (Slot& s : Set(hash).ways) {
      if (s.cache == cache && s.generation == generation && s.hash == hash && *s.key == q) {
        return &s;
      }
    }
    return nullptr;
  }

  // The slot to fill for `hash`: one that holds the key or answers for
  // nothing current; else, when the key is the set's last one turned away
  // too, each way in turn; else none. So that keys that come by once in a
  // while (more than the front holds) do not keep replacing each other, a
  // key takes a current slot only when it is asked for twice in a row.
  template <typename Q>
  static Slot* Room(std::uint64_t cache, std::uint64_t generation, std::size_t hash, const Q& q) {
    Ways& set = Set(hash);
    for (Slot& s : set.ways) {
      if (s.cache == cache && s.hash == hash && s.key && *s.key == q) return &s;
    }
    for (Slot& s : set.ways) {
      if (s.cache != cache || s.generation != generation) return &s;
    }
    if (set.turned_away != hash) {
      set.turned_away = hash;
      return nullptr;
    }
    set.next ^= 1;
    return &set.ways[set.next];
  }

 private:
  struct Ways {
    std::array<Slot, 2> ways;
    unsigned next = 0;
    std::size_t turned_away = 0;  // hash of the last key refused a slot
  };
  static Ways& Set(std::size_t hash) {
    thread_local std::array<Ways, kSets> sets;
    return sets[hash % kSets];
  }
};

}  // namespace internal
}  // namespace brenvix::cache
