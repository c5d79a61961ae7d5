// A level of "something changed" that one waiter can block on while several sources (queues,
// timers, the input pipeline) report into it. Its descriptor lets the waiter poll it beside
// others (the main loop waits on it and the signal descriptor at once). Safe for concurrent use;
// one waiter at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "util/event_fd.h"

namespace quelby {

class Wakeup {
 public:
  void notify() {
    generation_.fetch_add(1, std::memory_order_acq_rel);
    event_.notify();
  }

  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // The descriptor that is readable after a notify(), until drain().
  int fd() const { return event_.fd(); }
  void drain() { event_.drain(); }

  // Blocks until a notify() newer than `seen` happened. Returns the generation then current.
  std::uint64_t waitAfter(std::uint64_t seen) {
    return waitAfterUntil(seen, std::chrono::steady_clock::time_point::max());
  }

  // As waitAfter, but gives up at `deadline`.
  std::uint64_t waitAfterUntil(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      // Drained before the generation is read: a notify() after it leaves the descriptor
      // readable, so the wait below cannot miss it.
      drain();
      const std::uint64_t now = generation();
      if (now != seen) return now;
      if (!event_.wait(msUntil(deadline))) return generation();
    }
  }

  // Milliseconds to wait for `deadline`, rounded up, for poll: -1 for none.
  static int msUntil(std::chrono::steady_clock::time_point deadline) {
    if (deadline == std::chrono::steady_clock::time_point::max()) return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > 3'600'000 ? 3'600'000 : static_cast<int>(left.count());
  }

 private:
  EventFd event_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace quelby
