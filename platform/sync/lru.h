// A least-recently-used map of bounded size, safe for concurrent use. The
// eviction callback runs after the map's lock is released, on the thread
// whose operation caused the eviction, so it may call back into the map.
//
// Users whose readers bypass the map on most reads (a cache's per-thread
// front) tell it of those reads with a mark the spare function reads: the
// least recently used entry is then spared once, moved to the front with
// its mark cleared, instead of evicted (the "second chance" of the CLOCK
// replacement), so that an entry read only through the bypass is never
// evicted for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace brenvix::sync {

template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
class LRU {
 public:
  using EvictFn = std::function<void(const K&, const V&)>;
  // Asked, under the map's lock, about the least recently used value when
  // an insertion must make room: true spares it (and must clear what made
  // it say so). Quick, and no call back into the map.
  using SpareFn = std::function<bool(const V&)>;

  static Result<std::unique_ptr<LRU>> New(std::int64_t capacity, EvictFn on_evict = {},
                                          SpareFn spare = {}) {
    if (capacity <= 0) return Failf("must provide a positive size");
    return std::unique_ptr<LRU>(
        new LRU(static_cast<std::size_t>(capacity), std::move(on_evict), std::move(spare)));
  }

  // The value, marked most recently used.
  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  // The value, without touching the recency order.
  std::optional<V> Peek(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second->second;
  }

  // Stores `value` as most recently used. Replacing a held key runs no
  // callback; inserting beyond capacity evicts the least recently used key
  // that the spare function does not spare (each is spared at most once
  // per insertion, and the new entry never goes). Returns true when an
  // entry was evicted.
  bool Add(const K& key, V value) {
    return AddIf(key, std::move(value), [](const V*) { return true; }).evicted;
  }

  struct Stored {
    bool stored = false;
    bool evicted = false;       // the least recently used key made room
    std::optional<V> replaced;  // the value held for the key before
  };
  // Stores `value` as Add does, unless `admit(held)` (the value held for the
  // key, or nullptr) refuses it. `admit` runs under the map's lock, so the
  // decision and the store are one step; it must be quick and must not call
  // back into the map.
  template <typename Admit>
  Stored AddIf(const K& key, V value, Admit&& admit) {
    Stored out;
    std::optional<std::pair<K, V>> evicted;
    {
      std::lock_guard lock(mu_);
      auto it = index_.find(key);
      const V* held = it != index_.end() ? &it->second->second : nullptr;
      if (!admit(held)) return out;
      out.stored = true;
      changes_.fetch_add(1, std::memory_order_release);
      if (it != index_.end()) {
        out.replaced.emplace(std::move(it->second->second));
        it->second->second = std::move(value);
        order_.splice(order_.begin(), order_, it->second);
        return out;
      }
      order_.emplace_front(key, std::move(value));
      index_.emplace(key, order_.begin());
      if (order_.size() > capacity_) {
        // Bounded: one pass over the older entries at most, and the entry
        // just added never comes up.
        for (std::size_t spared = 0; spare_ && spared + 2 < order_.size(); ++spared) {
          auto oldest = std::prev(order_.end());
          if (!spare_(oldest->second)) break;
          order_.splice(order_.begin(), order_, oldest);
        }
        auto last = std::prev(order_.end());
        index_.erase(last->first);
        evicted.emplace(std::move(*last));
        order_.erase(last);
      }
    }
    out.evicted = evicted.has_value();
    if (evicted && on_evict_) on_evict_(evicted->first, evicted->second);
    return out;
  }

  // Removes `key`; true when it was held (the callback then runs).
  bool Remove(const K& key) {
    std::optional<std::pair<K, V>> removed;
    {
      std::lock_guard lock(mu_);
      auto it = index_.find(key);
      if (it == index_.end()) return false;
      removed.emplace(std::move(*it->second));
      order_.erase(it->second);
      index_.erase(it);
      changes_.fetch_add(1, std::memory_order_release);
    }
    if (on_evict_) on_evict_(removed->first, removed->second);
    return true;
  }

  // Counts stores, replacements, evictions and removals, each counted under
  // the map's lock before it is made: a value read from the map after the
  // count was read is the one held for as long as the count stays the same.
  // Reads and recency changes do not count.
  std::uint64_t Changes() const { return changes_.load(std::memory_order_acquire); }

  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return order_.size();
  }

  // Keys from most to least recently used.
  std::vector<K> Keys() const {
    std::lock_guard lock(mu_);
    std::vector<K> keys;
    keys.reserve(order_.size());
    for (const auto& e : order_) keys.push_back(e.first);
    return keys;
  }

 private:
  LRU(std::size_t capacity, EvictFn on_evict, SpareFn spare)
      : capacity_(capacity), on_evict_(std::move(on_evict)), spare_(std::move(spare)) {}

  using List = std::list<std::pair<K, V>>;
  const std::size_t capacity_;
  const EvictFn on_evict_;
  const SpareFn spare_;
  mutable std::mutex mu_;
  List order_;
  std::atomic<std::uint64_t> changes_{0};
  std::unordered_map<K, typename List::iterator, Hash, Eq> index_;
};

}  // namespace brenvix::sync
