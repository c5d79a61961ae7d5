// Writes log lines to a descriptor from a thread of its own, behind a bounded queue, so that no
// thread that logs ever waits on the log file: a file system that hangs (frozen, a dead network
// mount) stalls only this thread. A line that finds the queue full is dropped and counted; the
// count goes into a warning line "Log lines dropped" (field "count") written just before the
// next line that was queued. The bound is 4,096 lines or 1 MiB of queued text, whichever is
// reached first: seconds of the busiest logging, little memory.
//
// The owner starts the thread by constructing the writer and stops it with stop(). A thread
// caught in a write(2) that the kernel does not return from (a frozen file system) cannot be
// joined: stop() then gives up at its deadline and says so, and the owner ends the process
// without joining (see Logger).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <thread>

#include "util/mutex.h"

namespace quelby {

// Writes all of `data` to `fd`, retrying a short or interrupted write; false on a failure.
bool WriteAll(int fd, std::string_view data);

class LogWriter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t lines = 4096;
    std::size_t bytes = std::size_t{1} << 20;
  };

  // Starts the thread, writing to `fd`, which stays the caller's and must outlive the thread.
  // Throws std::system_error when no thread can be started.
  LogWriter(int fd, Limits limits);
  explicit LogWriter(int fd) : LogWriter(fd, Limits{}) {}
  // Stops the thread with no time limit: owners that may face a hung file call stop() first.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues one whole line (line feed included). Never waits on the file. Returns false when the
  // line was dropped: the queue is full, or the writer is stopping.
  bool offer(std::string line);

  // Waits until every line queued before the call has been written (or failed), at most until
  // `deadline`. Returns whether they were.
  bool flush(Clock::time_point deadline);

  // Writes what is queued, then ends and joins the thread, waiting at most until `deadline`.
  // Returns false when the thread is still caught in a write then: it is left running, and the
  // writer must not be destroyed before the process ends. Lines offered afterwards are dropped.
  bool stop(Clock::time_point deadline);

 private:
  struct Entry {
    std::string line;
    std::uint64_t droppedBefore;  // lines dropped between the previous entry and this one
  };

  void run();
  void writeLine(const std::string& line);

  const int fd_;
  const Limits limits_;
  Mutex mu_;
  CondVar work_;  // wakes the thread: a line, or a stop
  CondVar done_;  // wakes flush() and stop(): lines written, or the end
  std::deque<Entry> queue_ GUARDED_BY(mu_);
  std::size_t queuedBytes_ GUARDED_BY(mu_) = 0;
  std::uint64_t dropped_ GUARDED_BY(mu_) = 0;  // dropped since the last queued line
  std::uint64_t queued_ GUARDED_BY(mu_) = 0;   // lines ever queued
  std::uint64_t written_ GUARDED_BY(mu_) = 0;  // of those, written or failed
  bool stopping_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace quelby
