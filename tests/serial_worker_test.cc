#include "util/serial_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/eventually.h"

namespace quelby {
namespace {

using namespace std::chrono_literals;
using quelby::testing::Eventually;

// A job that counts its runs and can be held inside a run until released.
struct HeldJob {
  void run() {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
  }
  int runs() {
    std::lock_guard lock(mu);
    return started;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    cv.notify_all();
  }
  bool awaitStarted(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return started >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  int started = 0;    // guarded by mu
  bool hold = false;  // guarded by mu
};

// The thread comes with the work and goes when idle; a request at any point of that cycle, above
// all one racing the thread's end, must still get its run.
TEST(SerialWorker, StartsItsThreadOnRequestRetiresItWhenIdleAndStartsItAgain) {
  HeldJob job;
  SerialWorker worker([&] { job.run(); }, 1ms);
  EXPECT_FALSE(worker.hasThread());  // nothing asked yet, no thread
  for (int round = 1; round <= 200; ++round) {
    worker.request();
    ASSERT_TRUE(job.awaitStarted(round)) << round;
    if (round % 50 == 0) {
      // Idle past the linger: the thread is gone, and the next request brings a new one.
      ASSERT_TRUE(Eventually([&] { return !worker.hasThread(); })) << round;
    }
  }
  EXPECT_EQ(job.runs(), 200);
  // Waiting for a run works from no thread as well.
  ASSERT_TRUE(Eventually([&] { return !worker.hasThread(); }));
  EXPECT_TRUE(worker.runAndWait(std::chrono::steady_clock::now() + 20s));
  EXPECT_EQ(job.runs(), 201);
}

TEST(SerialWorker, RequestsDuringARunMakeOneMoreRunAndNoneAfterStop) {
  HeldJob job;
  job.hold = true;
  SerialWorker worker([&] { job.run(); }, 1ms);
  worker.request();
  ASSERT_TRUE(job.awaitStarted(1));
  for (int i = 0; i < 5; ++i) worker.request();  // while the first run is held
  job.release();
  ASSERT_TRUE(job.awaitStarted(2));
  ASSERT_TRUE(Eventually([&] { return !worker.hasThread(); }));
  EXPECT_EQ(job.runs(), 2);

  worker.Stop();
  worker.request();
  EXPECT_FALSE(worker.hasThread());
  EXPECT_FALSE(worker.runAndWait(std::chrono::steady_clock::now() + 20s));
  EXPECT_EQ(job.runs(), 2);
}

}  // namespace
}  // namespace quelby
