/*
 * Feeds a byte stream into a file descriptor on a schedule. Line k falls due at start + k /
 * linesPerSecond, and each write carries every line due by then, capped at kMaxLinesPerWrite. With
 * rate 0 it skips the sleep and writes full batches back to back.
 */
#include "support/paced_feed.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

namespace quelby::bench {

FeedResult FeedAtRate(int fd, std::string_view stream, double linesPerSecond) {
  using Clock = std::chrono::steady_clock;
  // Wake when the next line is due, not up to 50 us later: at 20,000 lines/s that is one line.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  const auto start = Clock::now();
  const auto dueAt = [&](std::size_t line) {
    return start + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(line) / linesPerSecond));
  };
  FeedResult result;
  std::size_t written = 0;  // lines
  while (!stream.empty()) {
    std::size_t due = written + kMaxLinesPerWrite;
    if (linesPerSecond > 0) {
      std::this_thread::sleep_until(dueAt(written));
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      // For example, at 20,000 lines/s and 1.0001 s elapsed, floor(20002) + 1 = 20003 lines are
      // due. A late wake therefore sends the backlog in one write, within the cap.
      due = std::min(due, static_cast<std::size_t>(std::floor(elapsed * linesPerSecond)) + 1);
    }
    std::size_t end = 0;
    std::size_t batch = 0;
    // Finds the byte end of the batch. A final line without '\n' counts as one line and ends at
    // the stream's end.
    while (written + batch < due && end < stream.size()) {
      const std::size_t nl = stream.find('\n', end);
      end = nl == std::string_view::npos ? stream.size() : nl + 1;
      ++batch;
    }
    for (std::size_t off = 0; off < end;) {
      const ssize_t n = ::write(fd, stream.data() + off, end - off);
      // Interrupted writes are retried, and short writes continue from off.
      if (n < 0 && errno == EINTR) continue;
      // A zero or failed write, such as after the reader closed the pipe, returns early with
      // complete left false and seconds measured up to now.
      if (n <= 0) {
        result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return result;
      }
      off += static_cast<std::size_t>(n);
    }
    ++result.writes;
    written += batch;
    stream.remove_prefix(end);
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.complete = true;
  return result;
}

}  // namespace quelby::bench
