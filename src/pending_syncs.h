// The pending-sync set: the paths that file changes asked to sync, each with its scope, waiting
// for the next flush. Filled by the event handler, emptied by the command queue writer. Paths a
// failed write gave back wait apart from those accepted since, so that a retry writes them first.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "util/mutex.h"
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

// What one flush takes: the paths that failed writes gave back, and those accepted since.
struct TakenSyncs {
  SyncMap older;
  SyncMap fresh;

  bool empty() const { return older.empty() && fresh.empty(); }
  std::size_t size() const { return older.size() + fresh.size(); }
  // Both parts as one map; a path in both keeps its older scope.
  SyncMap merged() && {
    older.merge(fresh);
    return std::move(older);
  }
};

// Safe for concurrent use. Membership tests share the lock, so a burst of events on one pending
// file never serialises the handlers; a flush takes the whole set in one swap and holds the lock
// for nothing else. An attached loop is woken when the set stops being empty, so it need not
// look at the flush timer while there is nothing to flush.
class PendingSyncs {
 public:
  explicit PendingSyncs(std::int64_t reserve) { map_.reserve(reserveHint(reserve)); }
  PendingSyncs(const PendingSyncs&) = delete;
  PendingSyncs& operator=(const PendingSyncs&) = delete;

  void attach(Wakeup* w) { wakeup_.store(w); }

  bool contains(const std::string& path) const {
    ReaderMutexLock lock(mu_);
    return map_.find(path) != map_.end() || (!older_.empty() && older_.contains(path));
  }

  // Sets the scope of `path` (replacing one already there); returns the number then pending.
  std::size_t insert(const std::string& path, SyncScope scope) {
    std::size_t size = 0;
    bool wasEmpty = false;
    {
      WriterMutexLock lock(mu_);
      map_.insert_or_assign(path, scope);
      size = map_.size() + older_.size();
      wasEmpty = size == 1;
    }
    if (wasEmpty) notifyFilled();  // it was empty (or held only this path: a spare wake-up)
    return size;
  }

  // Takes every pending path, leaving an empty set with room for `reserve` new entries.
  TakenSyncs take(std::int64_t reserve) {
    TakenSyncs taken;
    // Allocated before the lock, so the swap is all it guards.
    taken.fresh.reserve(reserveHint(reserve));
    {
      WriterMutexLock lock(mu_);
      map_.swap(taken.fresh);
      older_.swap(taken.older);
    }
    return taken;
  }

  // Puts back the paths of a batch that could not be written, to be written before those
  // accepted since the flush took them. A path accepted again since then keeps the scope it was
  // first recorded with. `back.fresh` waits with the older paths only when the writing reached
  // it (`back.older` is empty); otherwise it was never tried and waits as before, so that the
  // paths keep their order over many failed retries. At most `limit` paths may wait; beyond it
  // the paths put back go, those of `back.older` first (every one of them is older than any
  // path accepted since the swap). Returns how many went.
  std::size_t restore(TakenSyncs back, std::size_t limit) {
    const bool freshTried = back.older.empty();
    // In slices, so handlers never wait on the lock for more than a short while.
    constexpr std::size_t kSlice = 1024;
    std::size_t dropped = 0;
    bool filled = false;
    // The newer part first: when the bound bites, it is the older part's rest that goes.
    for (SyncMap* part : {&back.fresh, &back.older}) {
      const bool toOlder = part == &back.older || freshTried;
      SyncMap& into = toOlder ? older_ : map_;
      SyncMap& other = toOlder ? map_ : older_;
      auto it = part->begin();
      while (it != part->end()) {
        WriterMutexLock lock(mu_);
        filled = filled || (map_.empty() && older_.empty());
        for (std::size_t n = 0; n < kSlice && it != part->end(); ++n) {
          auto node = part->extract(it++);
          if (auto kept = into.find(node.key()); kept != into.end()) {
            kept->second = node.mapped();
          } else if (auto found = other.find(node.key()); found != other.end() && toOlder) {
            other.erase(found);
            into.insert(std::move(node));
          } else if (found != other.end()) {
            found->second = node.mapped();
          } else if (map_.size() + older_.size() < limit) {
            into.insert(std::move(node));
          } else {
            ++dropped;
          }
        }
      }
    }
    if (filled) notifyFilled();
    return dropped;
  }

  std::size_t size() const {
    ReaderMutexLock lock(mu_);
    return map_.size() + older_.size();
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

  mutable SharedMutex mu_;
  SyncMap map_ GUARDED_BY(mu_);    // accepted since the last flush took the set
  SyncMap older_ GUARDED_BY(mu_);  // given back by failed writes, written first
  std::atomic<Wakeup*> wakeup_{nullptr};
};

}  // namespace quelby
