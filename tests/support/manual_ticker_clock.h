// A ticker clock that moves only when a test moves it, so timer tests never sleep.
#pragma once

#include <chrono>
#include <mutex>

#include "util/ticker.h"

namespace quelby::testing {

class ManualTickerClock final : public TickerClock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(by);
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_{std::chrono::hours(1000)};
};

}  // namespace quelby::testing
