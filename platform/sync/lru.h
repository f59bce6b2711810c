// A least-recently-used map of bounded size, safe for concurrent use. The
// eviction callback runs after the map's lock is released, on the thread
// whose operation caused the eviction, so it may call back into the map.
#pragma once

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

  static Result<std::unique_ptr<LRU>> New(std::int64_t capacity, EvictFn on_evict = {}) {
    if (capacity <= 0) return Failf("must provide a positive size");
    return std::unique_ptr<LRU>(new LRU(static_cast<std::size_t>(capacity), std::move(on_evict)));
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
  // callback; inserting beyond capacity evicts the least recently used key.
  // Returns true when an entry was evicted.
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
      if (it != index_.end()) {
        out.replaced.emplace(std::move(it->second->second));
        it->second->second = std::move(value);
        order_.splice(order_.begin(), order_, it->second);
        return out;
      }
      order_.emplace_front(key, std::move(value));
      index_.emplace(key, order_.begin());
      if (order_.size() > capacity_) {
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
    }
    if (on_evict_) on_evict_(removed->first, removed->second);
    return true;
  }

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
  LRU(std::size_t capacity, EvictFn on_evict) : capacity_(capacity), on_evict_(std::move(on_evict)) {}

  using List = std::list<std::pair<K, V>>;
  const std::size_t capacity_;
  const EvictFn on_evict_;
  mutable std::mutex mu_;
  List order_;
  std::unordered_map<K, typename List::iterator, Hash, Eq> index_;
};

}  // namespace brenvix::sync
