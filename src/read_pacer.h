// When the standard-input reader reads, pauses, looks at its stop request and hands assembling
// over: the pacing that keeps a slow input cheap (few wake-ups) and a fast one unblocked. The
// clock and the count of unread input bytes are injected, so the decisions can be tested alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "util/clock.h"

namespace quelby {

// The largest read; the line limit does not depend on it.
inline constexpr std::size_t kReadBytes = std::size_t{128} * 1024;
// The longest pause after a read that emptied the input, and about how much input it waits for.
inline constexpr std::chrono::microseconds kGatherPause{25000};
inline constexpr std::size_t kGatherBytes = std::size_t{96} * 1024;
// Under load, how many full reads go by between two looks at the stop request.
inline constexpr unsigned kReadsBetweenStopChecks = 16;
// A pipe this large holds what a fast writer sends while the reader pauses.
inline constexpr std::size_t kPipeBytes = std::size_t{1024} * 1024;

// Used by one reader thread.
class ReadPacer {
 public:
  // Bytes waiting to be read; 0 when that cannot be told.
  using Backlog = std::function<std::size_t()>;

  // `pipeBytes`: what the input holds unread (kPipeBytes for an input that is no pipe). Its
  // monotonic time comes from `clock`, which must outlive the pacer.
  ReadPacer(std::size_t pipeBytes, const Clock& clock, Backlog unread);

  // The pacer of input `fd`: enlarges a pipe to kPipeBytes (best effort, once, as reading
  // starts), then asks the system's clock and FIONREAD.
  static ReadPacer ForInput(int fd);

  // Before a read: whether to look at the stop request first. After a read that emptied the
  // input the reader waits for input and the stop request together anyway; under load it looks
  // once every kReadsBetweenStopChecks reads, so that a stop costs no system call per read.
  bool checkStopBeforeRead();
  // True until a read comes back full: the next read would find the input empty or nearly.
  bool idle() const { return idle_; }

  // After a read of `bytes` (0 < bytes <= kReadBytes): how long to let the input gather before
  // the next read. Zero after a full read; after one that emptied the input, as long as about
  // kGatherBytes take to come at the rate of the last two reads, at most kGatherPause, so that
  // a slow input is read in few wake-ups and a fast one before it fills the pipe.
  std::chrono::nanoseconds afterRead(std::size_t bytes);

  // After a full read: true when more than half of what the input holds is waiting, so that
  // the reader is falling behind and should stop assembling itself. False after a read that
  // emptied the input.
  bool behind() const;

 private:
  std::size_t backlogLimit_;
  const Clock* clock_;
  Backlog unread_;
  std::chrono::steady_clock::time_point lastRead_;
  unsigned busyReads_ = 0;
  bool idle_ = true;
};

}  // namespace quelby
