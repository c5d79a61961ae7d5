// A ticker clock that moves only when a test moves it, so timer tests never sleep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "util/ticker.h"

namespace quelby::testing {

class ManualTickerClock final : public TickerClock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) override {
    {
      std::lock_guard own(mu_);
      if (now_ >= deadline) return;
      sleepers_.emplace_back(lock.mutex(), &cv);
      ++sleeps_;
    }
    changed_.notify_all();
    cv.wait(lock);
    std::lock_guard own(mu_);
    std::erase(sleepers_, std::pair{lock.mutex(), &cv});
  }

  // Moves the time on and wakes every sleeping ticker. The caller must keep those tickers alive
  // until this returns.
  void advance(std::chrono::nanoseconds by) {
    std::vector<std::pair<std::mutex*, std::condition_variable*>> sleepers;
    {
      std::lock_guard lock(mu_);
      now_ += std::chrono::duration_cast<TimePoint::duration>(by);
      sleepers = sleepers_;
    }
    for (auto [mu, cv] : sleepers) {
      // Taken and released so that a ticker between reading the time and sleeping sleeps first.
      { std::lock_guard wait(*mu); }
      cv->notify_all();
    }
  }

  // Sleeps begun so far. A ticker that is asleep and is woken by advance() looks at the time
  // and, ticking or not, goes to sleep again: the count then grows by one.
  std::uint64_t sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

  // Waits until `n` sleeps have begun (bounded, so a broken ticker fails the test instead of
  // hanging it); returns whether they have.
  bool awaitSleeps(std::uint64_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return sleeps_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  TimePoint now_{std::chrono::hours(1000)};
  std::vector<std::pair<std::mutex*, std::condition_variable*>> sleepers_;  // guarded by mu_
  std::uint64_t sleeps_ = 0;                                                // guarded by mu_
};

}  // namespace quelby::testing
