// A level of "something changed" that one waiter can block on while several sources (queues,
// timers, signals) report into it. Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quelby {

class Wakeup {
 public:
  void notify() {
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  }

  std::uint64_t generation() const {
    std::lock_guard lock(mu_);
    return generation_;
  }

  // Blocks until a notify() newer than `seen` happened. Returns the generation then current.
  std::uint64_t waitAfter(std::uint64_t seen) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return generation_ != seen; });
    return generation_;
  }

  // As waitAfter, but gives up at `deadline`.
  std::uint64_t waitAfterUntil(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return generation_ != seen; });
    return generation_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;  // guarded by mu_
};

}  // namespace quelby
