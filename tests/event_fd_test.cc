#include "util/event_fd.h"

#include <fcntl.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <thread>

#include "util/wakeup.h"

namespace quelby {
namespace {

TEST(EventFd, ReadableFromNotifyUntilDrainedAndClosedOnExec) {
  const EventFd e;
  EXPECT_NE(fcntl(e.fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_FALSE(e.wait(0));
  EXPECT_FALSE(e.drain());
  e.notify();
  e.notify();
  EXPECT_TRUE(e.wait(0));
  EXPECT_TRUE(e.drain());
  EXPECT_FALSE(e.wait(0));
  EXPECT_FALSE(e.drain());
}

TEST(EventFd, ANotifyFromAnotherThreadEndsAWaitWithoutLimit) {
  const EventFd e;
  std::thread notifier([&] { e.notify(); });
  EXPECT_TRUE(e.wait(-1));
  notifier.join();
}

// A notify that comes while the waiter looks at its sources is not lost: the descriptor stays
// readable, and waiting for a generation already past returns at once.
TEST(Wakeup, NotifiesBetweenLookingAndWaitingAreKept) {
  Wakeup w;
  const auto seen = w.generation();
  w.notify();
  EXPECT_NE(w.waitAfterUntil(seen, std::chrono::steady_clock::now() + std::chrono::hours(1)), seen);
  pollfd p{w.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "drained by the wait";
  const auto now = w.generation();
  EXPECT_EQ(w.waitAfterUntil(now, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
            now);
}

}  // namespace
}  // namespace quelby
