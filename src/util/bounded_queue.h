// A bounded first-in first-out queue between tasks. Safe for concurrent use by any number of
// producers and consumers.
//
// A writer either waits for room (`Put`) or is told at once that the queue is full (`TryPut`).
// The capacity counts what `Weight` says each item weighs: one per item unless a queue of batches
// counts what they hold (`TryPutWeighed`). An offer is admitted while the weight held is below the
// capacity plus the readers blocked in `TakeSome`. A capacity of 0 thus holds nothing: `TryPut`
// then succeeds only while a reader is blocked in `TakeSome`, and `Put` returns only once a reader
// has taken its item.
#pragma once

#include <sys/eventfd.h>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <boost/circular_buffer.hpp>

#include "util/mutex.h"
#include "util/wakeup.h"

namespace quelby {

// Each item weighs one.
struct OnePerItem {
  template <typename T>
  static constexpr std::size_t of(const T&) {
    return 1;
  }
};

template <typename T, typename Weight = OnePerItem>
class BoundedQueue {
  static constexpr bool kOnePerItem = std::same_as<Weight, OnePerItem>;

 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t capacity() const { return capacity_; }

  // The weight waiting to be taken (items, for one per item). A writer blocked in `Put` on a full
  // queue counts too.
  std::size_t size() const {
    MutexLock lock(mu_);
    return weight_;
  }

  // Wakes `w` whenever an item arrives, so one reader can wait on several sources.
  void attach(Wakeup* w) {
    MutexLock lock(mu_);
    wakeup_ = w;
  }

  // Also adds one to the eventfd `fd` whenever an item arrives or the queue closes, for a reader
  // that waits in poll; -1 detaches. The count is added under the queue's lock, so once detached
  // the descriptor is never written again and its owner may close it. A queue that already holds
  // an item or is closed adds one at once.
  void attachEventFd(int fd) {
    MutexLock lock(mu_);
    eventFd_ = fd;
    if (closed_ || !items_.empty()) signalEventFd();
  }

  bool closed() const {
    MutexLock lock(mu_);
    return closed_;
  }

  // Offers an item without waiting. Returns false (and leaves `item` untouched) when full or
  // closed.
  bool TryPut(T& item) {
    Wakeup* w = nullptr;
    {
      MutexLock lock(mu_);
      if (closed_ || room() < Weight::of(item)) return false;
      push(std::move(item));
      ++pushed_;
      w = wakeup_;
      signalEventFd();
    }
    takerCv_.notify_one();
    if (w) w->notify();
    return true;
  }
  bool TryPut(T&& item) { return TryPut(item); }

  // Offers items in order without waiting: takes as many as there is room for (moving them out
  // of `items`) and returns how many it took; the rest are refused.
  std::size_t TryPutSome(std::vector<T>& items) {
    Wakeup* w = nullptr;
    std::size_t n = 0;
    {
      MutexLock lock(mu_);
      if (closed_) return 0;
      while (n < items.size() && room() >= Weight::of(items[n])) {
        push(std::move(items[n]));
        ++n;
      }
      pushed_ += n;
      w = wakeup_;
      if (n > 0) signalEventFd();
    }
    if (n > 0) {
      takerCv_.notify_one();
      if (w) w->notify();
    }
    return n;
  }

  // For a queue of batches: admits up to `wanted` of weight without waiting, as much as there is
  // room for, and lets `fill(items, n)` add exactly that weight `n`, appending to the newest item
  // (`items.newest()`, null when empty) or adding new ones (`items.add`). Returns `n`; 0 once the
  // queue is closed.
  template <typename Fill>
  std::size_t TryPutWeighed(std::size_t wanted, Fill&& fill) {
    Wakeup* w = nullptr;
    std::size_t n = 0;
    {
      MutexLock lock(mu_);
      if (closed_) return 0;
      n = std::min(wanted, room());
      if (n == 0) return 0;
      // The weight is what was admitted, whether it went into new items or the newest one.
      const std::size_t before = weight_;
      Newest newest{*this};
      fill(newest, n);
      weight_ = before + n;
      w = wakeup_;
      signalEventFd();
    }
    takerCv_.notify_one();
    if (w) w->notify();
    return n;
  }

  // Adds an item, waiting while the queue is full. Returns false when the queue is closed.
  bool Put(T item) requires kOnePerItem {
    Wakeup* w = nullptr;
    std::uint64_t seq = 0;
    {
      MutexLock lock(mu_);
      if (closed_) return false;
      // The item is visible to readers at once; the writer is released when the item falls
      // within the capacity (for capacity 0: when it has been taken).
      seq = pushed_++;
      push(std::move(item));
      w = wakeup_;
      signalEventFd();
    }
    takerCv_.notify_one();
    if (w) w->notify();
    MutexLock lock(mu_);
    while (!closed_ && seq >= taken_ + capacity_) putterCv_.wait(mu_);
    return !closed_ || seq < taken_;
  }

  // Adds `items` in order as Put would, one after the other, moving them out of `items`; readers
  // and the attached Wakeup are told once for the items that fit, not once per item. Returns
  // false when the queue is closed before every item was added.
  bool PutSome(std::vector<T>& items) requires kOnePerItem {
    MutexLock lock(mu_);
    bool untold = false;
    for (T& item : items) {
      if (closed_) return false;
      const std::uint64_t seq = pushed_++;
      push(std::move(item));
      untold = true;
      if (seq < taken_ + capacity_) continue;
      // Full: readers must learn of what is there before this writer waits for room.
      Wakeup* w = announce();
      lock.unlock();
      wakeTaker(w);
      lock.lock();
      untold = false;
      while (!closed_ && seq >= taken_ + capacity_) putterCv_.wait(mu_);
      if (closed_ && seq >= taken_) return false;
    }
    if (untold) {
      Wakeup* w = announce();
      lock.unlock();
      wakeTaker(w);
    }
    return true;
  }

  // Moves up to `max` waiting items into `out`, waiting until at least one is there. Returns
  // false once the queue is closed and drained.
  bool TakeSome(std::vector<T>& out, std::size_t max) {
    MutexLock lock(mu_);
    waitForItems();
    const std::size_t n = moveOut(out, max);
    lock.unlock();
    if (n > 0) putterCv_.notify_all();
    return n > 0;
  }

  // Takes the oldest item if there is one, without waiting.
  std::optional<T> TryTake() {
    MutexLock lock(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(takeOne());
    lock.unlock();
    putterCv_.notify_all();
    return item;
  }

  // Moves up to `max` waiting items into `out` without waiting. Returns how many it moved.
  std::size_t TryTakeSome(std::vector<T>& out, std::size_t max) {
    MutexLock lock(mu_);
    const std::size_t n = moveOut(out, max);
    lock.unlock();
    if (n > 0) putterCv_.notify_all();
    return n;
  }

  // Wakes every waiting reader and writer; later writes fail, reads drain what is left.
  void Close() {
    Wakeup* w = nullptr;
    {
      MutexLock lock(mu_);
      closed_ = true;
      w = wakeup_;
      signalEventFd();
    }
    takerCv_.notify_all();
    putterCv_.notify_all();
    if (w) w->notify();
  }

 private:
  // What TryPutWeighed's fill adds through; it lives only there, under mu_.
  class Newest {
   public:
    explicit Newest(BoundedQueue& q) REQUIRES(q.mu_) : q_(q) {}
    T* newest() {
      q_.mu_.assertHeld();
      return q_.items_.empty() ? nullptr : &q_.items_.back();
    }
    void add(T&& item) {
      q_.mu_.assertHeld();
      q_.push(std::move(item));
      ++q_.pushed_;
    }

   private:
    BoundedQueue& q_;
  };

  // The weight an offer may still add: the one admission rule of every put that does not wait.
  std::size_t room() const REQUIRES(mu_) {
    const std::size_t limit = capacity_ + waitingTakers_;
    return weight_ < limit ? limit - weight_ : 0;
  }

  void signalEventFd() REQUIRES(mu_) {
    if (eventFd_ >= 0) eventfd_write(eventFd_, 1);
  }

  // What tells readers of new items: the eventfd now, under the lock, and then, once it is
  // released, a reader and the returned Wakeup (wakeTaker).
  Wakeup* announce() REQUIRES(mu_) {
    signalEventFd();
    return wakeup_;
  }
  void wakeTaker(Wakeup* w) EXCLUDES(mu_) {
    takerCv_.notify_one();
    if (w) w->notify();
  }

  void waitForItems() REQUIRES(mu_) {
    ++waitingTakers_;
    while (!closed_ && items_.empty()) takerCv_.wait(mu_);
    --waitingTakers_;
  }

  // Both take with the lock held; the caller releases it before waking the writers.
  T takeOne() REQUIRES(mu_) {
    T item = std::move(items_.front());
    popFront(Weight::of(item));
    ++taken_;
    return item;
  }
  std::size_t moveOut(std::vector<T>& out, std::size_t max) REQUIRES(mu_) {
    std::size_t n = 0;
    while (!items_.empty() && n < max) {
      out.push_back(std::move(items_.front()));
      popFront(Weight::of(out.back()));
      ++n;
    }
    taken_ += n;
    return n;
  }

  // The room grows to the most items held at once and is kept while items flow, so that a
  // steady flow allocates nothing; an emptied queue lets go of room beyond kKeptRoom.
  static constexpr std::size_t kKeptRoom = 1024;
  void push(T&& item) REQUIRES(mu_) {
    if (items_.full()) items_.set_capacity(std::max<std::size_t>(16, items_.capacity() * 2));
    weight_ += Weight::of(item);
    items_.push_back(std::move(item));
  }
  void popFront(std::size_t weight) REQUIRES(mu_) {
    weight_ -= weight;
    items_.pop_front();
    if (items_.empty() && items_.capacity() > kKeptRoom) items_.set_capacity(kKeptRoom);
  }

  const std::size_t capacity_;
  mutable Mutex mu_;
  CondVar takerCv_;
  CondVar putterCv_;
  boost::circular_buffer<T> items_ GUARDED_BY(mu_);
  std::size_t weight_ GUARDED_BY(mu_) = 0;  // what items_ weigh together
  std::uint64_t pushed_ GUARDED_BY(mu_) = 0;
  std::uint64_t taken_ GUARDED_BY(mu_) = 0;
  std::size_t waitingTakers_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  Wakeup* wakeup_ GUARDED_BY(mu_) = nullptr;
  int eventFd_ GUARDED_BY(mu_) = -1;
};

}  // namespace quelby
