/*
 * Measures one process-start notice by hand over a fresh TCP connection: connect, send the fixed
 * JSON line, read until a line end arrives, then close.
 */
#include "support/bare_notice.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

namespace quelby::bench {
namespace {

constexpr char kNotice[] =
    "{\"method\":\"Auditd.ProcessStart\",\"params\":[{\"pid\":4242,\"ppid\":4241,\"uid\":1000}],"
    "\"id\":0}\n";

}  // namespace

bool BareNotice(const sockaddr_in& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The && means send runs only after connect succeeded. A short send counts as failure, and
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
            ::send(fd, kNotice, sizeof kNotice - 1, MSG_NOSIGNAL) ==
                static_cast<ssize_t>(sizeof kNotice - 1);
  char reply[256];
  std::size_t got = 0;
  while (ok && (got == 0 || reply[got - 1] != '\n')) {
    pollfd p{fd, POLLIN, 0};
    // Each wait lasts at most 5 s. A full 256-byte buffer without a line end also fails, so the
    // reply must fit in 256 bytes.
    if (::poll(&p, 1, 5000) <= 0 || got == sizeof reply) {
      ok = false;
      break;
    }
    const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
    if (n <= 0) ok = false;
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

}  // namespace quelby::bench
