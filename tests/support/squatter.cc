/*
 * Runs a listener in a forked child that drops to uid and gid 65534 before binding. Three pipes
 * coordinate it: ready tells the constructor that listen succeeded, stop tells the child to leave
 * its accept loop, and result carries the child's byte count back, which stop() reads before
 * reaping the child.
 */
#include "support/squatter.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace quelby::testing {

Squatter::Squatter(int family, int port) {
  int ready[2];
  if (pipe(ready) != 0 || pipe(stop_) != 0 || pipe(result_) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // System calls only: the test's threads live on in the copy's memory.
    close(ready[0]);
    close(stop_[1]);
    // Supplementary groups go first and the uid last: once setuid drops root, setgroups and setgid
    // would no longer be permitted.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      const int one = 1;
      // IPV6_V6ONLY keeps the socket off IPv4, so only the IPv6 loopback port is taken.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
      sin6.sin6_family = AF_INET6;
      sin6.sin6_addr = in6addr_loopback;
      sin6.sin6_port = htons(static_cast<std::uint16_t>(port));
      len = sizeof sin6;
    } else {
      auto& sin = reinterpret_cast<sockaddr_in&>(ss);
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sin.sin_port = htons(static_cast<std::uint16_t>(port));
      len = sizeof sin;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 64) != 0) _exit(3);
    if (write(ready[1], "r", 1) != 1) _exit(4);
    long received = 0;
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) break;
      const int conn = accept(fd, nullptr, nullptr);
      if (conn < 0) continue;
      char buf[4096];
      pollfd in{conn, POLLIN, 0};
      // Each connection gets one read of up to 4096 bytes within 2 s, one fixed reply, then is
      // closed.
      if (poll(&in, 1, 2000) > 0) {
        const ssize_t n = read(conn, buf, sizeof buf);
        if (n > 0) {
          received += n;
          const char reply[] = "{\"id\":0,\"result\":200,\"error\":null}\n";
          (void)!write(conn, reply, sizeof reply - 1);
        }
      }
      close(conn);
    }
    (void)!write(result_[1], &received, sizeof received);
    _exit(0);
  }
  close(ready[1]);
  close(stop_[0]);
  close(result_[1]);
  char c = 0;
  // read returns 0 when the child exits without writing, since its write end then closes, so
  // listening_ stays false.
  listening_ = read(ready[0], &c, 1) == 1;
  close(ready[0]);
}

Squatter::~Squatter() {
  if (pid_ > 0 && !stopped_) (void)stop();
  close(stop_[1]);
  close(result_[0]);
}

long Squatter::stop() {
  stopped_ = true;
  long received = -1;
  if (write(stop_[1], "s", 1) != 1 ||
      read(result_[0], &received, sizeof received) != static_cast<ssize_t>(sizeof received)) {
    received = -1;
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  return received;
}

}  // namespace quelby::testing
