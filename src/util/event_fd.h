// A descriptor that one thread makes readable and another waits on with poll: a wake-up that a
// poll loop can wait for beside its sockets. Safe for concurrent use.
#pragma once

#include <utility>

#include "util/status.h"
#include "util/unique_fd.h"

namespace quelby {

class EventFd {
 public:
  // Close-on-exec and non-blocking. Throws std::system_error when the kernel has none to give
  // (out of descriptors): the owners make theirs at start-up, where that is a fault.
  EventFd();
  // The same without an exception, for where running out of descriptors is to be expected.
  static Result<EventFd> Make();

  // Makes the descriptor readable until the next drain(). Never blocks, never fails: a counter
  // that cannot grow is readable already.
  void notify() const;
  // Makes it unreadable again. Returns whether a notify() came since the last drain().
  bool drain() const;
  // Waits until it is readable, at most `timeoutMs` (-1: no limit). Returns whether it is.
  bool wait(int timeoutMs) const;

  int fd() const { return fd_.get(); }

 private:
  explicit EventFd(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
};

}  // namespace quelby
