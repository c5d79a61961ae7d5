#include "util/ticker.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/bounded_queue.h"

namespace quelby {
namespace {

using namespace std::chrono_literals;

// Waits on `w` until `pred` holds or a generous deadline passes.
template <typename Pred>
bool waitFor(Wakeup& w, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto seen = w.generation();
    if (pred()) return true;
    w.waitAfterUntil(seen, deadline);
  }
  return pred();
}

TEST(Ticker, TicksWakeTheLoopAndAtMostOneIsPending) {
  Wakeup w;
  Ticker t(5ms);
  t.attach(&w);
  ASSERT_TRUE(waitFor(w, [&] { return t.ready(); }));
  std::this_thread::sleep_for(30ms);  // several periods pass unserved
  EXPECT_TRUE(t.TryTake());
  EXPECT_FALSE(t.TryTake());  // the missed ticks were dropped, not queued
  t.Stop();
}

TEST(Ticker, ResetStartsAFullNewPeriodAndStopEndsTicks) {
  Wakeup w;
  Ticker t(1h);
  t.attach(&w);
  EXPECT_FALSE(t.ready());
  t.Reset(5ms);
  EXPECT_EQ(t.period(), std::chrono::steady_clock::duration(5ms));
  ASSERT_TRUE(waitFor(w, [&] { return t.ready(); }));
  t.Reset(1h);
  EXPECT_FALSE(t.ready());  // a restart forgets the unserved tick
  t.Reset(5ms);
  t.Stop();
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(t.TryTake());
}

TEST(Ticker, LongestPeriodsAllowedNeverTickEarly) {
  // The settings allow periods up to the largest nanosecond count; added to the clock's
  // current reading, such a period would pass the end of its range.
  const auto longest = std::chrono::steady_clock::duration::max();
  for (const std::chrono::steady_clock::duration period :
       {longest, longest - std::chrono::steady_clock::now().time_since_epoch() / 2,
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::seconds(9223372036))}) {
    Wakeup w;
    Ticker t(5ms);
    t.attach(&w);
    t.Reset(period);
    const auto seen = w.generation();
    w.waitAfterUntil(seen, std::chrono::steady_clock::now() + 50ms);
    EXPECT_FALSE(t.ready()) << period.count();
    t.Stop();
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
