/*
 * Wraps a non-blocking, close-on-exec eventfd: notify adds one to its counter, drain reads it back
 * to zero, and wait polls for readability.
 */
#include "util/event_fd.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "util/os_error.h"

namespace quelby {

EventFd::EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Result<EventFd> EventFd::Make() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) return Status::Error("eventfd: " + OsErrorMessage(errno));
  return EventFd(std::move(fd));
}

void EventFd::notify() const {
  // Fails only with EAGAIN when the counter is at its maximum, which leaves it readable.
  [[maybe_unused]] const int rc = ::eventfd_write(fd_.get(), 1);
}

bool EventFd::drain() const {
  eventfd_t count = 0;
  // On the non-blocking descriptor a read of a zero counter fails with EAGAIN, which reports
  // false.
  return ::eventfd_read(fd_.get(), &count) == 0 && count > 0;
}

bool EventFd::wait(int timeoutMs) const {
  pollfd p{fd_.get(), POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready >= 0) return ready > 0;
    // A signal restarts the poll with the whole timeout again; any other error reports not
    // readable.
    if (errno != EINTR) return false;
  }
}

}  // namespace quelby
