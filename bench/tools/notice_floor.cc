// The floor of what one notice can cost its sender: a bare loop of one loopback connect, one
// notice line written, one reply read and a close, COUNT times, against a main agent on PORT.
// Prints how many went through; the benchmark divides this process's CPU time by COUNT.
//
//   notice-floor PORT COUNT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kNotice[] =
    "{\"method\":\"Auditd.ProcessStart\",\"params\":[{\"pid\":4242,\"ppid\":4241,\"uid\":1000}],"
    "\"id\":0}\n";

// One notice; true when a whole reply line came back within 5 s.
bool notify(const sockaddr_in& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
            ::send(fd, kNotice, sizeof kNotice - 1, MSG_NOSIGNAL) ==
                static_cast<ssize_t>(sizeof kNotice - 1);
  char reply[256];
  std::size_t got = 0;
  while (ok && (got == 0 || reply[got - 1] != '\n')) {
    pollfd p{fd, POLLIN, 0};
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT COUNT\n", argv[0]);
    return 64;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 10)));
  const long count = std::strtol(argv[2], nullptr, 10);
  long failed = 0;
  for (long i = 0; i < count; ++i) failed += notify(to) ? 0 : 1;
  std::printf("notices %ld failed %ld\n", count, failed);
  return failed == 0 ? 0 : 1;
}
