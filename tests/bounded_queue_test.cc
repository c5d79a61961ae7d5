#include "util/bounded_queue.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace quelby {
namespace {

using namespace std::chrono_literals;

// Waits for the oldest item; empty once the queue is closed and drained.
template <typename T>
std::optional<T> takeOne(BoundedQueue<T>& q) {
  std::vector<T> out;
  if (!q.TakeSome(out, 1)) return std::nullopt;
  return std::move(out.front());
}

// The input-line queue: the reader offers lines and drops them when the queue is full.
TEST(BoundedQueue, TryPutDropsWhenFull) {
  BoundedQueue<std::string> q(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_TRUE(q.TryPut(a));
  EXPECT_TRUE(q.TryPut(b));
  EXPECT_FALSE(q.TryPut(c));
  EXPECT_EQ(c, "c");  // a refused item is left to the caller
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.TryTake(), "a");
  EXPECT_TRUE(q.TryPut(c));
  EXPECT_EQ(q.TryTake(), "b");
  EXPECT_EQ(q.TryTake(), "c");
  EXPECT_EQ(q.size(), 0u);
}

TEST(BoundedQueue, CapacityZeroAcceptsOnlyWhileATakerWaits) {
  BoundedQueue<int> q(0);
  EXPECT_FALSE(q.TryPut(1));
  std::optional<int> got;
  std::thread taker([&] { got = takeOne(q); });
  // Accepted once the taker is blocked in TakeSome; refused again after it took the item.
  EXPECT_TRUE(quelby::testing::Eventually([&] { return q.TryPut(2); }));
  taker.join();
  EXPECT_EQ(got, 2);
  EXPECT_FALSE(q.TryPut(3));
  EXPECT_EQ(q.size(), 0u);
}

// The complete-event queue: the writer waits while it is full.
TEST(BoundedQueue, PutWaitsWhileFull) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Put(1));
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    EXPECT_TRUE(q.Put(2));
    returned = true;
  });
  ASSERT_TRUE(quelby::testing::Eventually(
      [&] { return q.size() == 2; }));  // its item counts while it waits
  EXPECT_FALSE(returned.load());
  EXPECT_FALSE(q.TryPut(3));
  EXPECT_EQ(q.TryTake(), 1);
  EXPECT_TRUE(quelby::testing::Eventually([&] { return returned.load(); }));
  writer.join();
  EXPECT_EQ(q.TryTake(), 2);
}

TEST(BoundedQueue, PutOnCapacityZeroReturnsOnceTaken) {
  BoundedQueue<int> q(0);
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    EXPECT_TRUE(q.Put(7));
    returned = true;
  });
  ASSERT_TRUE(quelby::testing::Eventually([&] { return q.size() == 1; }));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(q.TryTake(), 7);
  writer.join();
  EXPECT_TRUE(returned.load());
}

TEST(BoundedQueue, KeepsOrderAcrossWaitingWriters) {
  BoundedQueue<int> q(2);
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.Put(i));
  });
  for (int i = 0; i < 100; ++i) ASSERT_EQ(takeOne(q), i);
  writer.join();
}

TEST(BoundedQueue, CloseWakesEveryoneAndDrains) {
  BoundedQueue<int> q(1);
  std::optional<int> fromBlockedTake = 42;
  {
    BoundedQueue<int> empty(1);
    std::thread taker([&] { fromBlockedTake = takeOne(empty); });
    // The taker blocks (or has not started); Close must release it either way.
    empty.Close();
    taker.join();
    EXPECT_EQ(fromBlockedTake, std::nullopt);
  }
  ASSERT_TRUE(q.Put(1));
  std::atomic<int> blockedPutResult{-1};
  std::thread writer([&] { blockedPutResult = q.Put(2) ? 1 : 0; });
  ASSERT_TRUE(quelby::testing::Eventually([&] { return q.size() == 2; }));
  q.Close();
  writer.join();
  EXPECT_EQ(blockedPutResult.load(), 0);  // never taken before the close
  EXPECT_FALSE(q.Put(3));
  EXPECT_FALSE(q.TryPut(4));
  EXPECT_EQ(q.TryTake(), 1);  // what is left drains
  EXPECT_EQ(q.TryTake(), 2);
  EXPECT_EQ(q.TryTake(), std::nullopt);
  std::vector<int> some;
  EXPECT_FALSE(q.TakeSome(some, 4));
  EXPECT_TRUE(some.empty());
}

// A batch is handed on as Puts one after the other would: in order, the writer waiting while the
// queue is full (on capacity 0 until each item is taken), a reader on a Wakeup told of each
// part that fits, and the close ending the wait.
TEST(BoundedQueue, PutSomeWaitsForRoomItemByItem) {
  for (const std::size_t capacity : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    BoundedQueue<int> q(capacity);
    Wakeup w;
    q.attach(&w);
    std::vector<int> batch = {1, 2, 3, 4, 5};
    std::atomic<bool> returned{false};
    std::thread writer([&] {
      EXPECT_TRUE(q.PutSome(batch));
      returned = true;
    });
    std::vector<int> got;
    while (got.size() < 5) {
      const auto seen = w.generation();
      // The writer waits with one item beyond the capacity visible, never more.
      if (q.size() == 0) w.waitAfterUntil(seen, std::chrono::steady_clock::now() + 20s);
      EXPECT_LE(q.size(), capacity + 1);
      if (got.size() + capacity + 1 < 5) {
        EXPECT_FALSE(returned.load());
      }
      std::optional<int> item = q.TryTake();
      ASSERT_TRUE(item.has_value()) << "the reader was not told";
      got.push_back(*item);
    }
    writer.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  }

  BoundedQueue<int> q(1);
  std::vector<int> batch = {1, 2, 3};
  std::atomic<int> result{-1};
  std::thread writer([&] { result = q.PutSome(batch) ? 1 : 0; });
  ASSERT_TRUE(quelby::testing::Eventually([&] { return q.size() == 2; }));
  q.Close();
  writer.join();
  EXPECT_EQ(result.load(), 0);  // the third item was never added
  EXPECT_EQ(q.TryTake(), 1);
  EXPECT_EQ(q.TryTake(), 2);
  EXPECT_EQ(q.TryTake(), std::nullopt);
}

// The items wrap around their storage, which grows while they are wrapped and shrinks once
// emptied after a burst: first in, first out throughout.
TEST(BoundedQueue, KeepsOrderWhileItsStorageGrowsAndShrinks) {
  BoundedQueue<std::string> q(5000);
  int next = 0;
  int expected = 0;
  auto put = [&](int n) {
    for (int i = 0; i < n; ++i) {
      std::string item = std::to_string(next++) + std::string(20, 'x');
      ASSERT_TRUE(q.TryPut(item));
    }
  };
  auto take = [&](std::size_t n) {
    std::vector<std::string> got;
    q.TryTakeSome(got, n);
    for (const std::string& item : got) {
      ASSERT_EQ(item, std::to_string(expected++) + std::string(20, 'x'));
    }
  };
  for (int round = 0; round < 300; ++round) {  // one more in than out each round
    put(3);
    take(2);
  }
  take(10000);
  put(3000);  // beyond what an emptied queue keeps
  take(3000);
  for (int round = 0; round < 50; ++round) {
    put(7);
    take(5);
  }
  take(10000);
  EXPECT_EQ(expected, next);
  EXPECT_EQ(q.size(), 0u);
}

TEST(BoundedQueue, TakeSomeMovesUpToMax) {
  BoundedQueue<int> q(8);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.TryPut(i));
  std::vector<int> out;
  ASSERT_TRUE(q.TakeSome(out, 3));
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.TryTake(), 3);
}

TEST(BoundedQueue, WakeupIsNotifiedOnArrival) {
  BoundedQueue<int> q(4);
  Wakeup w;
  q.attach(&w);
  const auto before = w.generation();
  ASSERT_TRUE(q.TryPut(1));
  EXPECT_NE(w.generation(), before);
  const auto afterPut = w.generation();
  q.Close();
  EXPECT_NE(w.generation(), afterPut);
}

// A reader waiting in poll learns of each arrival and of the close through the attached eventfd,
// also of what was there before it attached, and nothing once it has detached.
TEST(BoundedQueue, EventFdCountsArrivalsAndCloseUntilDetached) {
  auto pending = [](int fd) {
    eventfd_t n = 0;
    return eventfd_read(fd, &n) == 0 ? n : eventfd_t{0};
  };
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  BoundedQueue<int> q(4);
  ASSERT_TRUE(q.TryPut(1));
  q.attachEventFd(fd);
  EXPECT_EQ(pending(fd), 1u);  // the item already waiting

  ASSERT_TRUE(q.TryPut(2));
  ASSERT_TRUE(q.Put(3));
  std::vector<int> two = {4};
  EXPECT_EQ(q.TryPutSome(two), 1u);
  EXPECT_EQ(pending(fd), 3u);

  q.attachEventFd(-1);
  EXPECT_FALSE(q.TryPut(5));  // full: nothing arrives, nothing is told
  ASSERT_EQ(q.TryTake(), std::optional<int>(1));
  ASSERT_TRUE(q.TryPut(5));
  EXPECT_EQ(pending(fd), 0u);

  BoundedQueue<int> closing(1);
  closing.attachEventFd(fd);
  EXPECT_EQ(pending(fd), 0u);
  closing.Close();
  EXPECT_TRUE(closing.closed());
  EXPECT_EQ(pending(fd), 1u);
  closing.attachEventFd(-1);
  closing.attachEventFd(fd);  // closed already: told at once
  EXPECT_EQ(pending(fd), 1u);
  close(fd);
}

}  // namespace
}  // namespace quelby
