#include "util/ticker.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/bounded_queue.h"
#include "util/clock.h"

namespace quelby {
namespace {

using namespace std::chrono_literals;

using Duration = std::chrono::steady_clock::duration;

// A ticker on a clock of its own, attached to a loop's wake-up.
struct Fixture {
  explicit Fixture(Duration period) : ticker(period, clock) { ticker.attach(&wakeup); }
  void step(Duration by) { clock.advance(by); }
  // The time the loop would wait for, counted from the clock's present reading.
  Duration untilDeadline() const { return ticker.deadline() - clock.steady(); }

  ManualClock clock;
  Wakeup wakeup;
  Ticker ticker;
};

TEST(Ticker, TicksEachFullPeriodAtTheDeadlineItGivesAndAtMostOneIsPending) {
  Fixture f(5ms);
  EXPECT_EQ(f.untilDeadline(), Duration(5ms));
  f.step(4ms);
  EXPECT_FALSE(f.ticker.ready());
  EXPECT_EQ(f.untilDeadline(), Duration(1ms));
  f.step(1ms);
  EXPECT_EQ(f.untilDeadline(), Duration(0));  // due: the loop does not wait
  EXPECT_TRUE(f.ticker.ready());
  // A pending tick gives the loop nothing to wait for until it is taken.
  EXPECT_EQ(f.ticker.deadline(), Ticker::Steady::time_point::max());
  EXPECT_TRUE(f.ticker.TryTake());
  EXPECT_EQ(f.untilDeadline(), Duration(5ms));  // the phase is kept
  f.step(2ms);
  EXPECT_FALSE(f.ticker.TryTake());
  f.step(30ms);  // several periods pass unserved
  EXPECT_TRUE(f.ticker.TryTake());
  EXPECT_FALSE(f.ticker.TryTake());  // the missed ticks were dropped, not queued
  // Fallen behind, it ticks again one full period after the late tick.
  EXPECT_EQ(f.untilDeadline(), Duration(5ms));
  f.step(4ms);
  EXPECT_FALSE(f.ticker.ready());
  f.step(1ms);
  EXPECT_TRUE(f.ticker.TryTake());
}

// A loop that waits for the old deadline must look again when a restart moves it.
TEST(Ticker, RestartsWakeTheLoopUnchangedPeriodsDoNot) {
  Fixture f(1h);
  auto seen = f.wakeup.generation();
  f.ticker.Reset(5ms);
  EXPECT_GT(f.wakeup.generation(), seen);
  EXPECT_EQ(f.untilDeadline(), Duration(5ms));
  seen = f.wakeup.generation();
  f.ticker.SetPeriod(5ms);
  EXPECT_EQ(f.wakeup.generation(), seen);
  f.ticker.SetPeriod(2ms);
  EXPECT_GT(f.wakeup.generation(), seen);
  EXPECT_EQ(f.untilDeadline(), Duration(2ms));
}

TEST(Ticker, ResetStartsAFullNewPeriodAndForgetsTheUnservedTick) {
  Fixture f(1h);
  f.ticker.Reset(5ms);
  EXPECT_EQ(f.ticker.period(), Duration(5ms));
  f.step(3ms);
  f.ticker.Reset(5ms);
  f.step(3ms);
  EXPECT_FALSE(f.ticker.ready());  // 6 ms since the start, 3 since the restart
  f.step(2ms);
  EXPECT_TRUE(f.ticker.ready());
  f.ticker.Reset(1h);
  EXPECT_FALSE(f.ticker.ready());
  f.step(59min);
  EXPECT_FALSE(f.ticker.ready());
}

TEST(Ticker, SetPeriodKeepsThePhaseOfAnUnchangedPeriod) {
  Fixture f(5ms);
  f.step(3ms);
  f.ticker.SetPeriod(5ms);  // the same: nothing restarts
  f.step(2ms);
  EXPECT_TRUE(f.ticker.TryTake());
  f.step(3ms);
  f.ticker.SetPeriod(4ms);  // another: a full new period from now
  f.step(3ms);
  EXPECT_FALSE(f.ticker.ready());
  f.step(1ms);
  EXPECT_TRUE(f.ticker.ready());
}

// For a loop that lets the ticks go while it has nothing to do on them: the next tick it gets
// is still one of the original phase.
TEST(Ticker, SkippedTicksKeepThePhase) {
  Fixture f(5ms);
  f.step(2ms);
  f.ticker.skipDue();  // none due yet: nothing changes
  EXPECT_EQ(f.untilDeadline(), Duration(3ms));
  f.step(3ms);
  EXPECT_TRUE(f.ticker.ready());
  f.ticker.skipDue();  // the pending tick goes too
  EXPECT_FALSE(f.ticker.ready());
  EXPECT_EQ(f.untilDeadline(), Duration(5ms));
  f.step(23ms);  // 4.6 periods unwatched
  f.ticker.skipDue();
  EXPECT_FALSE(f.ticker.ready());
  EXPECT_EQ(f.untilDeadline(), Duration(2ms));
  f.step(2ms);
  EXPECT_TRUE(f.ticker.TryTake());
  f.step(5ms);  // due exactly now: let go as well
  f.ticker.skipDue();
  EXPECT_EQ(f.untilDeadline(), Duration(5ms));
  f.ticker.Stop();
  f.step(1h);
  f.ticker.skipDue();
  EXPECT_FALSE(f.ticker.ready());
}

TEST(Ticker, StopEndsTicksForGood) {
  Fixture f(5ms);
  f.step(5ms);
  f.ticker.Stop();
  EXPECT_FALSE(f.ticker.TryTake());
  f.clock.advance(1h);
  f.ticker.Reset(5ms);
  f.clock.advance(1h);
  EXPECT_FALSE(f.ticker.ready());
  EXPECT_EQ(f.ticker.deadline(), Ticker::Steady::time_point::max());
}

TEST(Ticker, LongestPeriodsAllowedNeverTickEarly) {
  // The settings allow periods up to the largest nanosecond count; added to the clock's
  // current reading, such a period would pass the end of its range.
  const auto longest = Duration::max();
  const ManualClock probe;
  for (const Duration period :
       {longest, longest - probe.steady().time_since_epoch() / 2,
        std::chrono::duration_cast<Duration>(std::chrono::seconds(9223372036))}) {
    Fixture f(5ms);
    f.ticker.Reset(period);
    f.step(1h);
    EXPECT_FALSE(f.ticker.ready()) << period.count();
    EXPECT_GT(f.ticker.deadline(), f.clock.steady() + 1000h) << period.count();
  }
}

TEST(BoundedQueueWakeup, ArrivalsWakeAnAttachedLoop) {
  Wakeup w;
  BoundedQueue<int> q(1);
  q.attach(&w);
  const auto seen = w.generation();
  std::thread producer([&] { q.TryPut(7); });
  w.waitAfter(seen);
  producer.join();
  EXPECT_EQ(q.TryTake(), 7);
}

}  // namespace
}  // namespace quelby
