// The clocks the system reads: the monotonic one for periods, deadlines and ages, and the wall
// clock for what is written out or compared with the audit stream's own times. One interface,
// so that tests move time by hand instead of sleeping.
#pragma once

#include <chrono>

#include "util/mutex.h"

namespace quelby {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual SteadyTime steady() const = 0;
  virtual WallTime wall() const = 0;
};

// The system's clocks.
const Clock& SystemClock();

// Clocks that move only when told. Safe for concurrent use.
class ManualClock final : public Clock {
 public:
  SteadyTime steady() const override {
    MutexLock lock(mu_);
    return steady_;
  }
  WallTime wall() const override {
    MutexLock lock(mu_);
    return wall_;
  }

  // Time passes: both clocks move on.
  void advance(std::chrono::nanoseconds by) {
    MutexLock lock(mu_);
    steady_ += std::chrono::duration_cast<SteadyTime::duration>(by);
    wall_ += std::chrono::duration_cast<WallTime::duration>(by);
  }
  // The wall clock is set, as an administrator or time daemon may; the monotonic one stays.
  void setWall(WallTime to) {
    MutexLock lock(mu_);
    wall_ = to;
  }

 private:
  mutable Mutex mu_;
  SteadyTime steady_ GUARDED_BY(mu_){std::chrono::hours(1000)};
  WallTime wall_ GUARDED_BY(mu_){std::chrono::seconds(1700000000)};
};

}  // namespace quelby
