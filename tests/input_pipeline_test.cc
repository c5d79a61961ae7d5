#include "input_pipeline.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace quelby {
namespace {

// The lines a reader hands on, gathered from the reading thread.
class Collected {
 public:
  LineSink sink() {
    return [this](std::span<const std::string_view> batch) {
      std::lock_guard lock(mu_);
      lines_.insert(lines_.end(), batch.begin(), batch.end());
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Reads `fd` as the pipeline's reader does, with the pacer of that input.
Status readAs(int fd, Collected& out, int stopFd = -1) {
  ReadPacer pacer = ReadPacer::ForInput(fd);
  return readLines(fd, pacer, out.sink(), stopFd);
}

struct ReadOutcome {
  std::vector<std::string> lines;
  Status read;
};

// Writes `input` into one end of a pipe from another thread and reads the other end.
ReadOutcome readAll(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < input.size()) {
      const ssize_t n = write(fds[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    close(fds[1]);
  });
  Collected collected;
  ReadOutcome out;
  out.read = readAs(fds[0], collected);
  writer.join();
  close(fds[0]);
  out.lines = collected.lines();
  return out;
}

TEST(StdinReader, SplitsLines) {
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"CR before LF dropped", "a\r\nb", {"a", "b"}},
      {"last line without LF delivered", "x\ny", {"x", "y"}},
      {"trailing CR of the last line dropped", "x\r", {"x"}},
      {"only one CR dropped", "x\r\r\n", {"x\r"}},
      {"empty lines kept", "\n\nz\n", {"", "", "z"}},
      {"CR elsewhere kept", "a\rb\n", {"a\rb"}},
      {"nothing", "", {}},
      {"NUL bytes kept", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
  };
  for (const auto& c : cases) {
    ReadOutcome out = readAll(c.input);
    EXPECT_TRUE(out.read.ok()) << c.what;
    EXPECT_EQ(out.lines, c.want) << c.what;
  }
}

TEST(StdinReader, LineLengthLimit) {
  const std::string longest(kMaxLineBytes, 'a');
  ReadOutcome ok = readAll("x\n" + longest + "\ny\n");
  EXPECT_TRUE(ok.read.ok());
  ASSERT_EQ(ok.lines.size(), 3u);
  EXPECT_EQ(ok.lines[1].size(), kMaxLineBytes);

  ReadOutcome tooLong = readAll("x\n" + longest + "a\ny\n");
  EXPECT_EQ(tooLong.read, Status::Error("input line too long"));
  EXPECT_EQ(tooLong.lines, std::vector<std::string>{"x"});

  // The CR counts while the line is read, as in any line buffer of that size.
  ReadOutcome withCr = readAll(longest + "\r\n");
  EXPECT_EQ(withCr.read, Status::Error("input line too long"));

  ReadOutcome lastWithoutLf = readAll(longest);
  EXPECT_TRUE(lastWithoutLf.read.ok());
  EXPECT_EQ(lastWithoutLf.lines.size(), 1u);
}

TEST(StdinReader, ReadsFromAStreamSocketAndStopsOnRequest) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const int stop = eventfd(0, EFD_CLOEXEC);
  Collected q;
  Status read = Status::Error("not finished");
  std::thread reader([&] { read = readAs(sv[0], q, stop); });
  ASSERT_EQ(write(sv[1], "type=EOE msg=audit(1.2:3):\n", 27), 27);
  ASSERT_TRUE(quelby::testing::Eventually([&] { return q.size() > 0; }));
  EXPECT_EQ(q.lines(), std::vector<std::string>{"type=EOE msg=audit(1.2:3):"});
  const std::uint64_t one = 1;
  ASSERT_EQ(write(stop, &one, sizeof one), 8);
  reader.join();  // the peer is still open: only the stop request can end the reader
  EXPECT_TRUE(read.ok()) << read.message();
  close(sv[0]);
  close(sv[1]);
  close(stop);
}

TEST(StdinReader, NonBlockingInputIsWaitedFor) {
  // With and without a stop descriptor; a full first read (kReadBytes, in lines of 1 KiB) is
  // followed by a read that finds no data yet, as is a short one.
  for (const std::size_t firstLines : {kReadBytes / 1024, std::size_t{1}}) {
    for (const bool withStop : {false, true}) {
      SCOPED_TRACE(std::to_string(firstLines) + " lines first" + (withStop ? ", stop fd" : ""));
      int fds[2];
      ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
      ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(2 * kReadBytes)), 0);
      const int stop = withStop ? eventfd(0, EFD_CLOEXEC) : -1;
      std::string first;
      for (std::size_t i = 0; i < firstLines; ++i) first += std::string(1023, 'a') + "\n";
      Collected q;
      Status read = Status::Error("not finished");
      std::thread reader([&] { read = readAs(fds[0], q, stop); });
      ASSERT_EQ(write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
      // The reader has emptied the pipe before the rest comes.
      ASSERT_TRUE(quelby::testing::Eventually([&] { return q.size() >= firstLines; }));
      EXPECT_EQ(q.lines(), std::vector<std::string>(firstLines, std::string(1023, 'a')));
      ASSERT_EQ(write(fds[1], "b\nc", 3), 3);
      close(fds[1]);
      reader.join();
      EXPECT_TRUE(read.ok()) << read.message();
      std::vector<std::string> want(firstLines, std::string(1023, 'a'));
      want.insert(want.end(), {"b", "c"});
      EXPECT_EQ(q.lines(), want);
      close(fds[0]);
      if (stop >= 0) close(stop);
    }
  }
}

TEST(StdinReader, ReadErrorIsReported) {
  Collected q;
  ReadPacer pacer(kPipeBytes, SystemClock(), [] { return std::size_t{0}; });
  const Status read = readLines(-1, pacer, q.sink());
  EXPECT_FALSE(read.ok());
  EXPECT_NE(read.message().find("Bad file descriptor"), std::string::npos) << read.message();
}

// Records of two events, interleaved, the second left without its end.
const std::vector<std::string> kTwoEvents = {
    "type=SYSCALL msg=audit(1700000000.100:1): arch=c000003e syscall=257 success=yes exit=3 "
    "items=1 ppid=1 pid=2 auid=0 uid=0 comm=\"a\" key=(null)",
    "type=SYSCALL msg=audit(1700000000.100:2): arch=c000003e syscall=2 success=yes exit=3 "
    "items=1 ppid=1 pid=3 auid=0 uid=0 comm=\"b\" key=(null)",
    "not an audit record",
    "type=CWD msg=audit(1700000000.100:1): cwd=\"/srv\"",
    "type=EOE msg=audit(1700000000.100:1):",
};

// Lines of `n` events numbered from `first`, each a SYSCALL and its EOE record.
std::string eventLines(int first, int n) {
  std::string input;
  for (int i = first; i < first + n; ++i) {
    const std::string id = "msg=audit(1700000000.100:" + std::to_string(i) + "):";
    input += "type=SYSCALL " + id + " arch=c000003e syscall=2 success=yes exit=3\n";
    input += "type=EOE " + id + "\n";
  }
  return input;
}

bool pipeEmpty(int fd) {
  int unread = 0;
  return ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
}

// Events come out whole and in input order whether the reader assembles them (room on the event
// queue), or the event queue is full and the assembler hands them on and works off the lines
// queued meanwhile, or the event queue holds nothing and every hand-off waits for its reader.
TEST(InputPipeline, AssemblesInInputOrderWithAndWithoutRoomForEvents) {
  for (const std::size_t eventCapacity : {std::size_t{1000}, std::size_t{2}, std::size_t{0}}) {
    SCOPED_TRACE("event queue of " + std::to_string(eventCapacity));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    auparse::PendingEvents pending;
    auparse::EventQueue events(eventCapacity);
    auto pipeline = std::make_unique<InputPipeline>(InputPipeline::Deps{
        .fd = fds[0],
        .lineCapacity = 100000,
        .pending = &pending,
        .events = &events,
        .onDropped = [] { ADD_FAILURE() << "a line was dropped"; },
    });
    pipeline->start();
    std::string first;
    for (const auto& l : kTwoEvents) first += l + "\n";
    first += eventLines(3, 150);
    ASSERT_EQ(write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
    // The second part is read while nobody takes events: with a small queue it waits as lines.
    ASSERT_TRUE(quelby::testing::Eventually([&] { return pipeEmpty(fds[1]); }));
    const std::string second = eventLines(153, 150);
    ASSERT_EQ(write(fds[1], second.data(), second.size()), static_cast<ssize_t>(second.size()));
    ASSERT_TRUE(quelby::testing::Eventually([&] { return pipeEmpty(fds[1]); }));
    std::vector<auparse::AuditEvent> got;
    ASSERT_TRUE(quelby::testing::Eventually([&] {
      events.TryTakeSome(got, 1000);
      return got.size() >= 301;
    })) << got.size();
    ASSERT_EQ(got.size(), 301u);
    EXPECT_EQ(got[0].AuditEventId, "1700000000.100:1");
    EXPECT_EQ(got[0].Records.size(), 3u);
    for (int i = 3; i < 303; ++i) {
      EXPECT_EQ(got[static_cast<std::size_t>(i - 2)].AuditEventId,
                "1700000000.100:" + std::to_string(i));
    }
    EXPECT_EQ(pending.size(), 1u);  // event 2 still waits for its end
    EXPECT_EQ(pipeline->waitingLines(), 0u);
    pipeline.reset();  // before its input is closed
    close(fds[1]);
    close(fds[0]);
  }
}

// While the assembler waits for room on the event queue, the reader queues what it reads; the
// lines that find the line queue full are dropped and counted, the rest are assembled in order
// once the event queue has room.
TEST(InputPipeline, LinesBeyondTheLineQueueAreDroppedAndCountedWhileTheAssemblerWaits) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auparse::PendingEvents pending;
  auparse::EventQueue events(0);  // nobody takes yet: the first event cannot be handed on
  std::atomic<int> dropped{0};
  auto pipeline = std::make_unique<InputPipeline>(InputPipeline::Deps{
      .fd = fds[0],
      .lineCapacity = 4,
      .pending = &pending,
      .events = &events,
      .onDropped = [&] { ++dropped; },
  });
  pipeline->start();
  const auto writeAll = [&](const std::string& text) {
    ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_TRUE(quelby::testing::Eventually([&] { return pipeEmpty(fds[1]); }));
  };
  writeAll(eventLines(1, 1));
  writeAll(eventLines(2, 3));  // six lines: four fit
  ASSERT_TRUE(quelby::testing::Eventually([&] { return dropped.load() == 2; }));
  EXPECT_EQ(pipeline->waitingLines(), 4u);
  std::vector<std::string> ids;
  ASSERT_TRUE(quelby::testing::Eventually([&] {
    while (auto event = events.TryTake()) ids.push_back(event->AuditEventId);
    return ids.size() >= 3;
  }));
  EXPECT_EQ(ids,
            (std::vector<std::string>{"1700000000.100:1", "1700000000.100:2", "1700000000.100:3"}));
  EXPECT_EQ(dropped.load(), 2);
  EXPECT_EQ(pipeline->waitingLines(), 0u);
  pipeline.reset();
  close(fds[1]);
  close(fds[0]);
}

// The pipeline reads a descriptor whose writer stays open; destroying it ends both tasks.
TEST(InputPipeline, TurnsInputIntoEventsAndStopsWhileTheInputIsStillOpen) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auparse::PendingEvents pending;
  auparse::EventQueue events(16);
  std::atomic<int> failures{0};
  {
    InputPipeline pipeline(InputPipeline::Deps{
        .fd = fds[0],
        .lineCapacity = 16,
        .pending = &pending,
        .events = &events,
        .onDropped = [] {},
        .onReadError = [&](const Status&) { ++failures; },
    });
    pipeline.start();
    std::string input;
    for (const auto& l : kTwoEvents) input += l + "\n";
    ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    std::optional<auparse::AuditEvent> event;
    ASSERT_TRUE(
        quelby::testing::Eventually([&] { return (event = events.TryTake()).has_value(); }));
    EXPECT_EQ(event->AuditEventId, "1700000000.100:1");
  }
  EXPECT_EQ(failures.load(), 0);
  close(fds[0]);
  close(fds[1]);
}

TEST(InputPipeline, ReportsAnUnreadableInputOnce) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auparse::PendingEvents pending;
  auparse::EventQueue events(1);
  std::mutex mu;
  std::vector<std::string> errors;
  InputPipeline pipeline(InputPipeline::Deps{
      .fd = fds[0],
      .lineCapacity = 4,
      .pending = &pending,
      .events = &events,
      .onDropped = [] {},
      .onReadError =
          [&](const Status& failure) {
            std::lock_guard lock(mu);
            errors.push_back(failure.message());
          },
  });
  pipeline.start();
  const std::string tooLong(kMaxLineBytes + 1, 'a');
  ASSERT_EQ(write(fds[1], tooLong.data(), tooLong.size()), static_cast<ssize_t>(tooLong.size()));
  ASSERT_TRUE(quelby::testing::Eventually([&] {
    std::lock_guard lock(mu);
    return !errors.empty();
  }));
  close(fds[1]);
  std::lock_guard lock(mu);
  EXPECT_EQ(errors, std::vector<std::string>{"input line too long"});
  close(fds[0]);
}

// A stop for shutdown ends the reading but keeps what was read: every line already taken from the
// input is assembled and handed on, though the event queue is full meanwhile.
TEST(InputPipeline, StopReadingHandsOnEveryLineAlreadyRead) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  auparse::PendingEvents pending;
  auparse::EventQueue events(4);
  std::atomic<int> ended{0};
  InputPipeline pipeline(InputPipeline::Deps{
      .fd = fds[0],
      .lineCapacity = 1024,
      .pending = &pending,
      .events = &events,
      .onDropped = [] { ADD_FAILURE() << "a line was dropped"; },
      .onEnd = [&] { ++ended; },
  });
  pipeline.start();
  constexpr int kEvents = 300;  // fits the pipe whole
  const std::string input = eventLines(1, kEvents);
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ASSERT_TRUE(quelby::testing::Eventually([&] { return pipeEmpty(fds[1]); }));
  EXPECT_FALSE(pipeline.assembled());
  pipeline.stopReading();
  std::vector<auparse::AuditEvent> got;
  ASSERT_TRUE(quelby::testing::Eventually([&] {
    events.TryTakeSome(got, kEvents);
    return pipeline.assembled() && events.size() == 0;
  }));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kEvents));
  EXPECT_EQ(got.back().AuditEventId, "1700000000.100:" + std::to_string(kEvents));
  EXPECT_EQ(ended.load(), 2);
  close(fds[1]);
  close(fds[0]);
}

}  // namespace
}  // namespace quelby
