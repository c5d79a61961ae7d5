/*
 * Moves log lines from callers to a descriptor through a queue that one thread drains. offer()
 * appends under mu_ and counts queued_. run() pops each entry and writes it outside the lock, then
 * counts written_ and signals done_. flush() waits for written_ to reach the queued_ seen at its
 * call, and stop() sets stopping_ and waits for ended_ before joining. Drops are counted in
 * dropped_ and attached to the next queued entry, so their warning is written just before it.
 */
#include "util/log_writer.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "util/log.h"
#include "util/os_error.h"

namespace quelby {

bool WriteAll(int fd, std::string_view data) {
  // O_APPEND makes one write land whole; loop only for the rare short write.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // Any other failure returns with errno still set, which writeLine reads.
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

LogWriter::LogWriter(int fd, Limits limits) : fd_(fd), limits_(limits) {
  thread_ = std::thread([this] { run(); });
}

LogWriter::~LogWriter() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool LogWriter::offer(std::string line) {
  {
    MutexLock lock(mu_);
    // The byte bound is written as a subtraction so that adding cannot overflow; with 1,048,000
    // bytes queued, a 600-byte line exceeds the 576 left and is dropped.
    if (stopping_ || queue_.size() >= limits_.lines || line.size() > limits_.bytes - queuedBytes_) {
      ++dropped_;
      return false;
    }
    queuedBytes_ += line.size();
    queue_.push_back({std::move(line), std::exchange(dropped_, 0)});
    ++queued_;
  }
  work_.notify_one();
  return true;
}

bool LogWriter::flush(Clock::time_point deadline) {
  MutexLock lock(mu_);
  // Taking the count now means lines queued after the call do not lengthen the wait.
  const std::uint64_t target = queued_;
  while (written_ < target && !ended_) {
    if (done_.wait_until(mu_, deadline) == std::cv_status::timeout) break;
  }
  return written_ >= target;
}

bool LogWriter::stop(Clock::time_point deadline) {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    work_.notify_one();
    while (!ended_) {
      if (done_.wait_until(mu_, deadline) == std::cv_status::timeout) break;
    }
    // The thread is left joinable and running; the caller must not destroy the writer.
    if (!ended_) return false;
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

void LogWriter::run() {
  mu_.lock();
  for (;;) {
    while (queue_.empty() && !stopping_) work_.wait(mu_);
    if (queue_.empty()) break;
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= entry.line.size();
    mu_.unlock();
    if (entry.droppedBefore > 0) {
      writeLine(FormatLogLine(std::time(nullptr), Level::Warning, "Log lines dropped",
                              {{"count", entry.droppedBefore}}));
    }
    writeLine(entry.line);
    mu_.lock();
    // Failed writes count too, so flush() cannot wait on a line that will never land.
    ++written_;
    done_.notify_all();
  }
  // Lines dropped after the last one queued are said all the same.
  if (const std::uint64_t dropped = std::exchange(dropped_, 0); dropped > 0) {
    mu_.unlock();
    writeLine(FormatLogLine(std::time(nullptr), Level::Warning, "Log lines dropped",
                            {{"count", dropped}}));
    mu_.lock();
  }
  ended_ = true;
  done_.notify_all();
  mu_.unlock();
}

void LogWriter::writeLine(const std::string& line) {
  if (!WriteAll(fd_, line)) {
    // Built at once after the failure, while errno still holds the write's error.
    const std::string notice = "Failed to write to log, " + OsErrorMessage(errno) + "\n";
    WriteAll(STDERR_FILENO, notice);
  }
}

}  // namespace quelby
