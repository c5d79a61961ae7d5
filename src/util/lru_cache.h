// A small least-recently-used map with a capacity that can change at run time. Safe for
// concurrent use: every operation takes the cache's own lock and is atomic with respect to the
// others.
//
// Lookups never evict, not even entries whose stored value has passed its meaning (an expiry):
// entries leave only when an insertion or a resize goes over the capacity. A capacity of zero or
// less keeps the cache empty: each insertion removes the entry it has just made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/mutex.h"

namespace quelby {

template <typename Value>
class LruCache {
 public:
  explicit LruCache(std::int64_t capacity) : capacity_(capacity) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // Stores `value` under `key` as the most recently used entry. A new key that takes the cache
  // over its capacity removes the least recently used entry (at most one per call).
  void add(const std::string& key, Value value) {
    MutexLock lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(order_.front().first, order_.begin());
    if (static_cast<std::int64_t>(order_.size()) > capacity_) removeOldest();
  }

  // The value under `key`, which becomes the most recently used entry; nothing is removed.
  std::optional<Value> get(std::string_view key) {
    MutexLock lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  // Sets the capacity and removes least recently used entries until it is respected.
  void resize(std::int64_t capacity) {
    MutexLock lock(mu_);
    capacity_ = capacity;
    while (!order_.empty() && static_cast<std::int64_t>(order_.size()) > capacity_) removeOldest();
  }

  std::size_t size() const {
    MutexLock lock(mu_);
    return order_.size();
  }

  // Keys from the most to the least recently used, without touching their recency.
  std::vector<std::string> keys() const {
    MutexLock lock(mu_);
    std::vector<std::string> out;
    out.reserve(order_.size());
    for (const auto& entry : order_) out.push_back(entry.first);
    return out;
  }

 private:
  using Entry = std::pair<std::string, Value>;
  using Order = std::list<Entry>;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void removeOldest() REQUIRES(mu_) {
    index_.erase(std::string_view(order_.back().first));
    order_.pop_back();
  }

  mutable Mutex mu_;
  std::int64_t capacity_ GUARDED_BY(mu_);
  Order order_ GUARDED_BY(mu_);  // front is the most recently used
  // Keys view the strings held in order_.
  std::unordered_map<std::string_view, typename Order::iterator, Hash, std::equal_to<>> index_
      GUARDED_BY(mu_);
};

}  // namespace quelby
