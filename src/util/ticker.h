// A periodic timer that a loop polls: every period it raises one pending tick (a tick due
// while the previous one is unserved is dropped) and wakes the loop. Restartable with a new
// period; owns the thread that keeps its time and joins it on Stop() or destruction. The time
// comes from a TickerClock: the monotonic clock, or one that tests move by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "util/wakeup.h"

namespace quelby {

// What a Ticker reads the time from and sleeps on.
class TickerClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~TickerClock() = default;
  virtual TimePoint now() const = 0;
  // Sleeps, with `lock` released meanwhile, until `deadline` by this clock or a notification of
  // `cv`; may also return early, and the caller looks again.
  virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         TimePoint deadline) = 0;
};

// The monotonic clock.
class SteadyTickerClock final : public TickerClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) override {
    cv.wait_until(lock, deadline);
  }
};

inline constinit SteadyTickerClock gSteadyTickerClock;

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Ticker(Clock::duration period, TickerClock& clock = gSteadyTickerClock)
      : clock_(clock), period_(period), next_(after(clock.now(), period)) {}
  ~Ticker() { Stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Wakes `w` at each tick. Starts the timing thread on first attach.
  void attach(Wakeup* w) {
    std::lock_guard lock(mu_);
    wakeup_ = w;
    if (!thread_.joinable() && !stopped_) thread_ = std::thread([this] { run(); });
  }

  // Starts a new period: the next tick comes one full period from now.
  void Reset(Clock::duration period) {
    {
      std::lock_guard lock(mu_);
      period_ = period;
      next_ = after(clock_.now(), period);
      pending_ = false;
    }
    cv_.notify_all();
  }

  // Runs with `period` from now on. A different period starts afresh, as Reset does; the same
  // one keeps the timer's phase, so reloads that change nothing cannot put its ticks off.
  void SetPeriod(Clock::duration period) {
    {
      std::lock_guard lock(mu_);
      if (period == period_) return;
    }
    Reset(period);
  }

  Clock::duration period() const {
    std::lock_guard lock(mu_);
    return period_;
  }

  // Delivers no further ticks; a stopped ticker stays stopped.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      pending_ = false;
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  bool ready() const {
    std::lock_guard lock(mu_);
    return pending_;
  }

  // Takes the pending tick, if any.
  bool TryTake() {
    std::lock_guard lock(mu_);
    const bool had = pending_;
    pending_ = false;
    return had;
  }

 private:
  // `from + period`, or the clock's end of time where the sum would not fit: the clock counts
  // from boot, so a period near the largest one allowed would otherwise wrap into the past and
  // tick without pause.
  static Clock::time_point after(Clock::time_point from, Clock::duration period) {
    if (period > Clock::time_point::max() - from) return Clock::time_point::max();
    return from + period;
  }

  void run() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      const auto now = clock_.now();
      if (now < next_) {
        clock_.waitUntil(cv_, lock, next_);
        continue;
      }
      pending_ = true;
      next_ = after(next_, period_);
      if (next_ <= now) next_ = after(now, period_);  // fell behind: skip the missed ticks
      Wakeup* w = wakeup_;
      lock.unlock();
      if (w) w->notify();
      lock.lock();
    }
  }

  TickerClock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Clock::duration period_;    // guarded by mu_
  Clock::time_point next_;    // guarded by mu_
  bool pending_ = false;      // guarded by mu_
  bool stopped_ = false;      // guarded by mu_
  Wakeup* wakeup_ = nullptr;  // guarded by mu_
  std::thread thread_;
};

}  // namespace quelby
