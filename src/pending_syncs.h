// The pending-sync set: the paths that file changes asked to sync, each with its scope, waiting
// for the next flush. Filled by the event handler, emptied by the command queue writer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "util/wakeup.h"

namespace quelby {

// What is to be synced for one path.
struct SyncScope {
  bool isDir = false;      // a directory target
  bool isDelta = false;    // goes into the batch's delta command rather than the full one
  bool isShallow = false;  // a directory target synced without descending

  bool operator==(const SyncScope&) const = default;
};

using SyncMap = std::unordered_map<std::string, SyncScope>;

// Safe for concurrent use. Membership tests share the lock, so a burst of events on one pending
// file never serialises the handlers; a flush takes the whole map in one swap and holds the lock
// for nothing else. An attached loop is woken when the set stops being empty, so it need not
// look at the flush timer while there is nothing to flush.
class PendingSyncs {
 public:
  explicit PendingSyncs(std::int64_t reserve) { map_.reserve(reserveHint(reserve)); }
  PendingSyncs(const PendingSyncs&) = delete;
  PendingSyncs& operator=(const PendingSyncs&) = delete;

  void attach(Wakeup* w) { wakeup_.store(w); }

  bool contains(const std::string& path) const {
    std::shared_lock lock(mu_);
    return map_.find(path) != map_.end();
  }

  // Sets the scope of `path` (replacing one already there); returns the number then pending.
  std::size_t insert(const std::string& path, SyncScope scope) {
    std::size_t size = 0;
    {
      std::unique_lock lock(mu_);
      map_.insert_or_assign(path, scope);
      size = map_.size();
    }
    if (size == 1) notifyFilled();  // it was empty (or held only this path: a spare wake-up)
    return size;
  }

  // Takes every pending path, leaving an empty map with room for `reserve` entries.
  SyncMap take(std::int64_t reserve) {
    SyncMap fresh;
    fresh.reserve(reserveHint(reserve));  // allocated before the lock, so the swap is all it guards
    {
      std::unique_lock lock(mu_);
      map_.swap(fresh);
    }
    return fresh;
  }

  // Puts back the paths of a batch that could not be written, as if the flush had never taken
  // them: a path accepted again since then keeps the scope it was first recorded with. At most
  // `limit` paths may wait; beyond it the paths put back go (every one of them is older than
  // any path accepted since the swap). Returns how many went.
  std::size_t restore(SyncMap older, std::size_t limit) {
    // In slices, so handlers never wait on the lock for more than a short while.
    constexpr std::size_t kSlice = 1024;
    std::size_t dropped = 0;
    bool filled = false;
    auto it = older.begin();
    while (it != older.end()) {
      std::unique_lock lock(mu_);
      filled = filled || map_.empty();
      for (std::size_t n = 0; n < kSlice && it != older.end(); ++n) {
        auto node = older.extract(it++);
        if (auto found = map_.find(node.key()); found != map_.end()) {
          found->second = node.mapped();
        } else if (map_.size() < limit) {
          map_.insert(std::move(node));
        } else {
          ++dropped;
        }
      }
    }
    if (filled) notifyFilled();
    return dropped;
  }

  std::size_t size() const {
    std::shared_lock lock(mu_);
    return map_.size();
  }

 private:
  // The batch size is only a hint; a huge setting must not turn into a huge allocation.
  static std::size_t reserveHint(std::int64_t n) {
    constexpr std::int64_t kMaxHint = 65536;
    return n <= 0 ? 0 : static_cast<std::size_t>(n < kMaxHint ? n : kMaxHint);
  }

  void notifyFilled() {
    if (Wakeup* w = wakeup_.load()) w->notify();
  }

  mutable std::shared_mutex mu_;
  SyncMap map_;  // guarded by mu_
  std::atomic<Wakeup*> wakeup_{nullptr};
};

}  // namespace quelby
