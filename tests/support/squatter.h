// A listener of uid 65534 in a child process, as an unprivileged user on the host could open
// one, answering every request as the main agent would and counting the bytes it is sent.
#pragma once

#include <sys/types.h>

namespace quelby::testing {

class Squatter {
 public:
  // Listens on the loopback address of `family` (AF_INET or AF_INET6, IPv6 only), at `port`.
  Squatter(int family, int port);
  ~Squatter();
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;

  bool listening() const { return listening_; }
  // Ends the child; the bytes it was sent, or -1.
  long stop();

 private:
  pid_t pid_ = -1;
  int stop_[2] = {-1, -1};
  int result_[2] = {-1, -1};
  bool listening_ = false;
  bool stopped_ = false;
};

}  // namespace quelby::testing
