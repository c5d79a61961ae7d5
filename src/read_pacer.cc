#include "read_pacer.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace quelby {
namespace {

// Returns the size of the pipe, or kPipeBytes for an input that is no pipe.
std::size_t enlargePipe(int fd) {
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  if (size < 0) return kPipeBytes;
  // Not allowed: the writer may then block for the length of a pause.
  if (static_cast<std::size_t>(size) < kPipeBytes &&
      ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kPipeBytes)) >= 0) {
    return kPipeBytes;
  }
  return static_cast<std::size_t>(size);
}

}  // namespace

ReadPacer::ReadPacer(std::size_t pipeBytes, const Clock& clock, Backlog unread)
    : backlogLimit_(pipeBytes / 2),
      clock_(&clock),
      unread_(std::move(unread)),
      lastRead_(clock.steady()) {}

ReadPacer ReadPacer::ForInput(int fd) {
  return ReadPacer(enlargePipe(fd), SystemClock(), [fd]() -> std::size_t {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
  });
}

bool ReadPacer::checkStopBeforeRead() {
  return idle_ || ++busyReads_ % kReadsBetweenStopChecks == 0;
}

std::chrono::nanoseconds ReadPacer::afterRead(std::size_t bytes) {
  const auto now = clock_->steady();
  const std::chrono::nanoseconds since = now - lastRead_;
  lastRead_ = now;
  idle_ = bytes < kReadBytes;
  if (!idle_) return std::chrono::nanoseconds::zero();
  const auto wanted = since * static_cast<std::int64_t>(kGatherBytes) /
                      static_cast<std::int64_t>(std::max<std::size_t>(bytes, 1));
  return std::min<std::chrono::nanoseconds>(wanted, kGatherPause);
}

bool ReadPacer::behind() const {
  // A read that emptied the input leaves too little behind to be worth asking the system.
  return !idle_ && unread_() > backlogLimit_;
}

}  // namespace quelby
