// Keeps a log line that outside activity can repeat to at most one per period: occurrences in
// between are counted, and the next line carries how many there were, so none goes unreported.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace quelby {

// Not safe for concurrent use: one owner counts and logs.
class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(Clock::duration period) : period_(period) {}

  // One more occurrence at `now`. Returns how many occurrences a line written now reports (this
  // one and those held back since the last line), or 0 when this one is held back.
  std::uint64_t occur(Clock::time_point now) {
    ++held_;
    return flush(now);
  }

  // When the occurrences held back are due for a line of their own; empty when none is held.
  std::optional<Clock::time_point> due() const {
    if (held_ == 0) return std::nullopt;
    return lastLine_ ? *lastLine_ + period_ : Clock::time_point::min();
  }

  // How many occurrences a line written now reports, when one is due; otherwise 0.
  std::uint64_t flush(Clock::time_point now) {
    if (held_ == 0 || (lastLine_ && now - *lastLine_ < period_)) return 0;
    lastLine_ = now;
    return std::exchange(held_, 0);
  }

  // How many occurrences are held back, reported now whatever the time (at the owner's end).
  std::uint64_t drain() { return std::exchange(held_, 0); }

 private:
  Clock::duration period_;
  std::optional<Clock::time_point> lastLine_;
  std::uint64_t held_ = 0;
};

}  // namespace quelby
