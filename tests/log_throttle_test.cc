#include "util/log_throttle.h"

#include <gtest/gtest.h>

namespace quelby {
namespace {

using namespace std::chrono_literals;
using Clock = LogThrottle::Clock;

TEST(LogThrottle, OneLinePerPeriodCarryingEveryOccurrenceSinceTheLast) {
  LogThrottle t(60s);
  const Clock::time_point start{1h};
  EXPECT_EQ(t.due(), std::nullopt);
  EXPECT_EQ(t.occur(start), 1u);  // the first is logged at once
  EXPECT_EQ(t.due(), std::nullopt);
  for (int i = 1; i <= 999; ++i) EXPECT_EQ(t.occur(start + i * 10ms), 0u);
  EXPECT_EQ(t.due(), start + 60s);
  EXPECT_EQ(t.flush(start + 59s), 0u);  // not yet due
  // Due with nothing new happening: the held ones get their line then.
  EXPECT_EQ(t.flush(start + 60s), 999u);
  EXPECT_EQ(t.flush(start + 200s), 0u);
  EXPECT_EQ(t.due(), std::nullopt);
  // The next occurrence a period after that line is logged at once with itself alone.
  EXPECT_EQ(t.occur(start + 120s), 1u);
  // One held back, then a later occurrence past the period carries both.
  EXPECT_EQ(t.occur(start + 130s), 0u);
  EXPECT_EQ(t.occur(start + 181s), 2u);
  // What is held back at the end is reported whatever the time.
  EXPECT_EQ(t.occur(start + 182s), 0u);
  EXPECT_EQ(t.occur(start + 183s), 0u);
  EXPECT_EQ(t.drain(), 2u);
  EXPECT_EQ(t.drain(), 0u);
}

}  // namespace
}  // namespace quelby
