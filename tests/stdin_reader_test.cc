/*
 * Tests listenToStdin, which reads a descriptor until end of input, an error or a stop request. It
 * splits the bytes into lines, pushes each line onto a bounded LineQueue, and calls a callback for
 * each line a full queue refuses. readAll feeds a pipe from a writer thread and drains the queue
 * only after reading has ended. It reports the lines, the returned error text (empty when reading
 * ended normally) and the drop count.
 */
#include "stdin_reader.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quelby {
namespace {

struct ReadOutcome {
  std::vector<std::string> lines;
  std::string error;
  int dropped = 0;
};

// Writes `input` into one end of a pipe from another thread and reads the other end.
ReadOutcome readAll(const std::string& input, std::size_t capacity = 1000) {
  int fds[2];
  // The writer needs its own thread: a pipe buffers only so much, so writing everything before
  // reading could block forever on large input.
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < input.size()) {
      const ssize_t n = write(fds[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    // Closing the write end gives the reader end of input, which is what makes listenToStdin
    // return.
    close(fds[1]);
  });
  LineQueue q(capacity);
  ReadOutcome out;
  out.error = listenToStdin(fds[0], q, [&] { ++out.dropped; });
  writer.join();
  close(fds[0]);
  while (auto line = q.TryTake()) out.lines.push_back(std::move(*line));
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
  // Only one CR is removed, and only right before an LF or at the very end of input.
  for (const auto& c : cases) {
    ReadOutcome out = readAll(c.input);
    EXPECT_EQ(out.error, "") << c.what;
    EXPECT_EQ(out.lines, c.want) << c.what;
  }
}

TEST(StdinReader, LineLengthLimit) {
  const std::string longest(kMaxLineBytes, 'a');
  ReadOutcome ok = readAll("x\n" + longest + "\ny\n");
  EXPECT_EQ(ok.error, "");
  ASSERT_EQ(ok.lines.size(), 3u);
  EXPECT_EQ(ok.lines[1].size(), kMaxLineBytes);

  // One byte over kMaxLineBytes makes reading stop with an error, after delivering the lines that
  // came before.
  ReadOutcome tooLong = readAll("x\n" + longest + "a\ny\n");
  EXPECT_EQ(tooLong.error, "input line too long");
  // Neither the long line nor the "y" after it is delivered: reading stops at the error.
  EXPECT_EQ(tooLong.lines, std::vector<std::string>{"x"});

  // The CR counts while the line is read, as in any line buffer of that size.
  ReadOutcome withCr = readAll(longest + "\r\n");
  EXPECT_EQ(withCr.error, "input line too long");

  // A final line of exactly the maximum length with no LF is delivered, since end of input ends
  // it.
  ReadOutcome lastWithoutLf = readAll(longest);
  EXPECT_EQ(lastWithoutLf.error, "");
  EXPECT_EQ(lastWithoutLf.lines.size(), 1u);
}

TEST(StdinReader, FullQueueDropsAndCounts) {
  ReadOutcome out = readAll("1\n2\n3\n4\n5\n", 2);
  EXPECT_EQ(out.lines, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(out.dropped, 3);
}

TEST(StdinReader, ReadsFromAStreamSocketAndStopsOnRequest) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The eventfd is the stop request: writing an 8-byte count makes it readable, which ends the
  // reader even though the peer is still open.
  const int stop = eventfd(0, EFD_CLOEXEC);
  LineQueue q(10);
  std::string error = "not finished";
  std::thread reader([&] {
    error = listenToStdin(
        sv[0], q, [] {}, stop);
  });
  ASSERT_EQ(write(sv[1], "type=EOE msg=audit(1.2:3):\n", 27), 27);
  // Take blocks until the reader has queued the line; the trailing LF is already removed.
  auto line = q.Take();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "type=EOE msg=audit(1.2:3):");
  const std::uint64_t one = 1;
  ASSERT_EQ(write(stop, &one, sizeof one), 8);
  reader.join();  // the peer is still open: only the stop request can end the reader
  EXPECT_EQ(error, "");
  close(sv[0]);
  close(sv[1]);
  close(stop);
}

TEST(StdinReader, ReadErrorIsReported) {
  LineQueue q(1);
  // Reading descriptor -1 fails, and the returned error carries the system's message for EBADF.
  const std::string error = listenToStdin(-1, q, [] {});
  EXPECT_NE(error.find("Bad file descriptor"), std::string::npos) << error;
}

}  // namespace
}  // namespace quelby
