#include "read_pacer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quelby {
namespace {

using namespace std::chrono_literals;
// A pacer on a clock and a backlog that the test moves by hand.
struct FakeInput {
  ManualClock clock;
  std::size_t unread = 0;

  ReadPacer pacer(std::size_t pipeBytes = kPipeBytes) {
    return ReadPacer(pipeBytes, clock, [this] { return unread; });
  }
};

// The pause after a read gathers about kGatherBytes at the rate of the last two reads, at most
// kGatherPause; a full read is followed by none.
TEST(ReadPacer, PausesAfterAnEmptyingReadForTheRateOfTheInput) {
  struct Case {
    const char* what;
    std::chrono::nanoseconds sinceLastRead;
    std::size_t bytes;
    std::chrono::nanoseconds wantPause;
    bool wantIdle;
  } cases[] = {
      {"full read: straight on", 1ms, kReadBytes, 0ns, false},
      {"full read, however slow", 50ms, kReadBytes, 0ns, false},
      {"kGatherBytes in 2 ms: 2 ms more", 2ms, kGatherBytes, 2ms, true},
      {"an eighth of it in 0.5 ms: 4 ms", 500us, kGatherBytes / 8, 4ms, true},
      {"slow input: the longest pause", 1ms, 100, kGatherPause, true},
      {"one byte", 1us, 1, kGatherPause, true},
      {"one byte short of full: the gap scaled by kGatherBytes to it", 3ms, kReadBytes - 1,
       std::chrono::nanoseconds(3'000'000LL * static_cast<std::int64_t>(kGatherBytes) /
                                static_cast<std::int64_t>(kReadBytes - 1)),
       true},
      {"no time since the last read", 0ns, 4096, 0ns, true},
  };
  for (const auto& c : cases) {
    FakeInput in;
    ReadPacer pacer = in.pacer();
    in.clock.advance(c.sinceLastRead);
    EXPECT_EQ(pacer.afterRead(c.bytes), c.wantPause) << c.what;
    EXPECT_EQ(pacer.idle(), c.wantIdle) << c.what;
  }
}

// The rate is that of the last two reads, not of the whole run.
TEST(ReadPacer, RateComesFromTheLastTwoReads) {
  FakeInput in;
  ReadPacer pacer = in.pacer();
  in.clock.advance(100ms);  // a long quiet spell first
  EXPECT_EQ(pacer.afterRead(10), kGatherPause);
  in.clock.advance(1ms);  // then kGatherBytes / 4 a millisecond
  EXPECT_EQ(pacer.afterRead(kGatherBytes / 4), 4ms);
  in.clock.advance(1ms);  // full reads do not pause but still mark the time
  EXPECT_EQ(pacer.afterRead(kReadBytes), 0ns);
  in.clock.advance(1ms);
  EXPECT_EQ(pacer.afterRead(kGatherBytes / 2), 2ms);
}

// After a read that emptied the input the reader waits on the stop request with the input, so
// it looks every time; under load only every kReadsBetweenStopChecks-th read.
TEST(ReadPacer, LooksAtTheStopRequestOnIdleInputAndEveryFewReadsUnderLoad) {
  FakeInput in;
  ReadPacer pacer = in.pacer();
  EXPECT_TRUE(pacer.idle());
  EXPECT_TRUE(pacer.checkStopBeforeRead());  // the first read waits for input
  std::vector<int> looked;
  pacer.afterRead(kReadBytes);
  for (int read = 1; read <= 3 * static_cast<int>(kReadsBetweenStopChecks); ++read) {
    if (pacer.checkStopBeforeRead()) looked.push_back(read);
    pacer.afterRead(kReadBytes);
  }
  const int k = static_cast<int>(kReadsBetweenStopChecks);
  EXPECT_EQ(looked, (std::vector<int>{k, 2 * k, 3 * k}));
  pacer.afterRead(10);  // the input is empty again
  EXPECT_TRUE(pacer.checkStopBeforeRead());
  EXPECT_TRUE(pacer.checkStopBeforeRead());
}

// Behind once more than half of what the input holds waits unread after a full read; a read
// that emptied the input is never behind, whatever came since.
TEST(ReadPacer, BehindWhenMoreThanHalfThePipeWaits) {
  struct Case {
    std::size_t pipeBytes;
    std::size_t lastRead;
    std::size_t unread;
    bool wantBehind;
  } cases[] = {
      {kPipeBytes, kReadBytes, 0, false},
      {kPipeBytes, kReadBytes, kPipeBytes / 2, false},
      {kPipeBytes, kReadBytes, kPipeBytes / 2 + 1, true},
      {kPipeBytes, kReadBytes, kPipeBytes, true},
      {64 * 1024, kReadBytes, 32 * 1024, false},  // a pipe that could not be enlarged
      {64 * 1024, kReadBytes, 32 * 1024 + 1, true},
      {kPipeBytes, kReadBytes - 1, kPipeBytes, false},
  };
  for (const auto& c : cases) {
    FakeInput in;
    in.unread = c.unread;
    ReadPacer pacer = in.pacer(c.pipeBytes);
    pacer.afterRead(c.lastRead);
    EXPECT_EQ(pacer.behind(), c.wantBehind)
        << c.pipeBytes << " byte pipe, read " << c.lastRead << ", unread " << c.unread;
  }
}

// The real input: the pipe is enlarged as reading starts and its backlog is what waits in it.
TEST(ReadPacer, ForInputEnlargesThePipeAndMeasuresItsBacklog) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_LT(fcntl(fds[0], F_GETPIPE_SZ), static_cast<int>(kPipeBytes));
  ReadPacer pacer = ReadPacer::ForInput(fds[0]);
  EXPECT_EQ(fcntl(fds[0], F_GETPIPE_SZ), static_cast<int>(kPipeBytes));
  pacer.afterRead(kReadBytes);
  EXPECT_FALSE(pacer.behind());
  const std::string half(kPipeBytes / 2, 'a');
  ASSERT_EQ(write(fds[1], half.data(), half.size()), static_cast<ssize_t>(half.size()));
  EXPECT_FALSE(pacer.behind());
  ASSERT_EQ(write(fds[1], "b", 1), 1);
  EXPECT_TRUE(pacer.behind());
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace quelby
