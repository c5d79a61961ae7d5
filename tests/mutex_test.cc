#include "util/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quelby {
namespace {

using namespace std::chrono_literals;

struct Flag {
  Mutex mu;
  CondVar cv;
  bool set GUARDED_BY(mu) = false;
};

TEST(CondVar, NotifyWakesAWaiterThatHoldsTheMutexAgainAfterwards) {
  Flag f;
  bool seen = false;
  std::thread waiter([&] {
    MutexLock lock(f.mu);
    while (!f.set) f.cv.wait(f.mu);
    seen = true;
    f.set = false;  // written after the wait: only sound if the wait gave the mutex back held
  });
  {
    MutexLock lock(f.mu);
    f.set = true;
  }
  f.cv.notify_one();
  waiter.join();
  EXPECT_TRUE(seen);
  MutexLock lock(f.mu);
  EXPECT_FALSE(f.set);
}

TEST(CondVar, TimedWaitsTimeOutWithTheMutexHeldAndWakeOnNotify) {
  Flag f;
  {
    MutexLock lock(f.mu);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(f.cv.wait_until(f.mu, start + 20ms), std::cv_status::timeout);
    EXPECT_GE(std::chrono::steady_clock::now(), start + 20ms);
    EXPECT_EQ(f.cv.wait_for(f.mu, 1ms), std::cv_status::timeout);
    f.set = true;  // still ours after the timeouts
  }

  // A notify ends a long timed wait well before its deadline.
  bool woken = false;
  std::thread waiter([&] {
    MutexLock lock(f.mu);
    f.set = false;
    f.cv.notify_all();
    while (!f.set) {
      if (f.cv.wait_for(f.mu, 1h) == std::cv_status::timeout) return;
    }
    woken = true;
  });
  {
    MutexLock lock(f.mu);
    while (f.set) f.cv.wait(f.mu);  // until the waiter is in its wait
    f.set = true;
  }
  f.cv.notify_all();
  waiter.join();
  EXPECT_TRUE(woken);
}

struct Counter {
  Mutex mu;
  int value GUARDED_BY(mu) = 0;
};

struct SharedCounter {
  SharedMutex mu;
  int value GUARDED_BY(mu) = 0;
};

TEST(MutexLock, UnlockEarlyLetsOthersInAndTheScopeEndDoesNotUnlockAgain) {
  Counter c;
  {
    MutexLock lock(c.mu);
    c.value = 1;
    lock.unlock();
    std::thread other([&] {
      MutexLock inner(c.mu);
      c.value = 2;
    });
    other.join();
    lock.lock();
    EXPECT_EQ(c.value, 2);
    lock.unlock();
  }
  // The scope did not unlock a second time (the thread sanitizer reports an unlock of an
  // unlocked mutex), so the mutex works as before.
  std::thread again([&] {
    MutexLock inner(c.mu);
    c.value = 3;
  });
  again.join();
  MutexLock lock(c.mu);
  EXPECT_EQ(c.value, 3);
}

TEST(SharedMutex, ReadersShareItAndAWriterChangesWhatTheyRead) {
  SharedCounter c;
  {
    ReaderMutexLock a(c.mu);
    // A second reader gets in while the first holds it.
    std::thread reader([&] {
      ReaderMutexLock b(c.mu);
      EXPECT_EQ(c.value, 0);
    });
    reader.join();
  }
  {
    WriterMutexLock w(c.mu);
    c.value = 1;
  }
  ReaderMutexLock r(c.mu);
  EXPECT_EQ(c.value, 1);
}

}  // namespace
}  // namespace quelby
