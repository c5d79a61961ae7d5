#include "util/log_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quelby {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pipe nobody reads yet, filled to the brim: the writer's first write blocks, as on a frozen
// file system, until the test starts reading.
class StuckPipe {
 public:
  StuckPipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, '#');
    while (::write(fds_[1], chunk.data(), chunk.size()) > 0) filler_ += chunk.size();
    ::fcntl(fds_[1], F_SETFL, 0);
  }
  ~StuckPipe() {
    closeWriteEnd();
    if (reader_.joinable()) reader_.join();
    ::close(fds_[0]);
  }
  StuckPipe(const StuckPipe&) = delete;
  StuckPipe& operator=(const StuckPipe&) = delete;

  int writeEnd() const { return fds_[1]; }
  void closeWriteEnd() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Starts draining the pipe; what came after the filler is returned by received().
  void startReading() {
    if (std::exchange(reading_, true)) return;
    reader_ = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) {
        all_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  // Once the write end is closed: every byte written after the filler.
  std::string received() {
    closeWriteEnd();
    if (reader_.joinable()) reader_.join();
    return all_.substr(filler_);
  }

  // Starts reading when it goes out of scope, so that a writer destroyed after a failed check
  // is not left in its write for ever.
  struct Unstick {
    StuckPipe& pipe;
    ~Unstick() { pipe.startReading(); }
  };

 private:
  int fds_[2] = {-1, -1};
  std::size_t filler_ = 0;
  bool reading_ = false;
  std::thread reader_;
  std::string all_;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "a partial line at the end";
  return out;
}

// What a writer must put out for the lines offered to it: every line kept, in order, and before
// a kept line the count of those dropped since the one kept before it ("dropped N"). When the
// writer takes a line off the queue is up to it, so drops and kept lines may interleave.
class ExpectedLog {
 public:
  explicit ExpectedLog(LogWriter& writer) : writer_(writer) {}

  void offer(const std::string& text) {
    if (!writer_.offer(text + "\n")) {
      ++dropped_;
      ++droppedSinceKept_;
      return;
    }
    if (droppedSinceKept_ > 0) want_.push_back("dropped " + std::to_string(droppedSinceKept_));
    droppedSinceKept_ = 0;
    want_.push_back(text);
  }
  int dropped() const { return dropped_; }
  const std::string& lastKept() const { return want_.back(); }

  // The lines expected once the writer stopped: the drops after the last kept line are said last.
  std::vector<std::string> afterStop() const {
    std::vector<std::string> want = want_;
    if (droppedSinceKept_ > 0) want.push_back("dropped " + std::to_string(droppedSinceKept_));
    return want;
  }

  // What the writer wrote, each drop warning shown as "dropped N".
  static std::vector<std::string> got(const std::string& text) {
    const std::regex warning(
        R"(\{"count":(\d+),"level":"warning","msg":"Log lines dropped","time":"[^"]+"\})");
    std::vector<std::string> out;
    for (const std::string& line : linesOf(text)) {
      std::smatch m;
      out.push_back(std::regex_match(line, m, warning) ? "dropped " + m[1].str() : line);
    }
    return out;
  }

 private:
  LogWriter& writer_;
  std::vector<std::string> want_;
  int dropped_ = 0;
  int droppedSinceKept_ = 0;
};

// While the file does not take a line, callers are never held: the lines that find the queue
// full are dropped, and their number is said in a warning written just before the next line
// that got through, once the file takes lines again. The lines kept come out whole and in order.
TEST(LogWriter, LinesDroppedWhileTheFileHangsAreCountedBeforeTheNextLine) {
  struct Case {
    const char* name;
    LogWriter::Limits limits;
    std::string payload;
  };
  const Case cases[] = {
      {"bounded by lines", {.lines = 3, .bytes = 1 << 20}, "x"},
      {"bounded by bytes", {.lines = 1000, .bytes = 250}, std::string(100, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StuckPipe pipe;
    LogWriter writer(pipe.writeEnd(), c.limits);
    const StuckPipe::Unstick unstick{pipe};
    ExpectedLog log(writer);
    for (int i = 0; i < 20; ++i) log.offer("line " + std::to_string(i) + " " + c.payload);
    ASSERT_GT(log.dropped(), 0) << "the queue never filled";
    EXPECT_FALSE(writer.flush(Clock::now() + 50ms)) << "flushed into a pipe nobody reads";

    pipe.startReading();
    ASSERT_TRUE(writer.flush(Clock::now() + 10s));
    log.offer("next");
    ASSERT_EQ(log.lastKept(), "next");
    ASSERT_TRUE(writer.stop(Clock::now() + 10s));
    EXPECT_EQ(ExpectedLog::got(pipe.received()), log.afterStop());
  }
}

// Stopping writes what is queued, and says the lines dropped after the last one queued, which
// no later line will carry.
TEST(LogWriter, StopWritesTheQueueAndTheLastDrops) {
  StuckPipe pipe;
  LogWriter writer(pipe.writeEnd(), {.lines = 2, .bytes = 1 << 20});
  const StuckPipe::Unstick unstick{pipe};
  ExpectedLog log(writer);
  for (int i = 0; i < 10; ++i) log.offer("l" + std::to_string(i));
  ASSERT_GT(log.dropped(), 0);
  EXPECT_FALSE(writer.stop(Clock::now() + 50ms)) << "stopped while its write hangs";
  pipe.startReading();
  ASSERT_TRUE(writer.stop(Clock::now() + 10s));
  EXPECT_FALSE(writer.offer("late\n"));
  const std::vector<std::string> want = log.afterStop();
  ASSERT_TRUE(want.back().starts_with("dropped ")) << "ten lines into a queue of two";
  EXPECT_EQ(ExpectedLog::got(pipe.received()), want);
}

}  // namespace
}  // namespace quelby
