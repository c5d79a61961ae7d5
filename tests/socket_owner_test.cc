#include "util/socket_owner.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/eventually.h"

namespace quelby {
namespace {

// A loopback listener of family `family` (IPv6 listeners also take IPv4 clients).
struct Listener {
  explicit Listener(int family) : fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto& sin = reinterpret_cast<sockaddr_in&>(ss);
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof sin;
    } else {
      const int off = 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
      sin6.sin6_family = AF_INET6;
      sin6.sin6_addr = in6addr_any;
      len = sizeof sin6;
    }
    ok = bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 && listen(fd, 8) == 0;
    len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                   : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  }
  ~Listener() { close(fd); }
  int fd;
  bool ok = false;
  std::uint16_t port = 0;
};

int connectTo(int family, std::uint16_t port) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto& sin = reinterpret_cast<sockaddr_in&>(ss);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    len = sizeof sin;
  } else {
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    sin6.sin6_port = htons(port);
    len = sizeof sin6;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// An accepted connection and what the server knows of it.
struct Accepted {
  int fd = -1;
  sockaddr_storage peer{};
  sockaddr_storage local{};
};

Accepted acceptOne(int listenFd) {
  Accepted a;
  socklen_t len = sizeof a.peer;
  a.fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&a.peer), &len, SOCK_CLOEXEC);
  len = sizeof a.local;
  getsockname(a.fd, reinterpret_cast<sockaddr*>(&a.local), &len);
  return a;
}

// Whoever holds the client end, over IPv4, IPv6 and IPv4 through an IPv6 listener.
TEST(SocketOwner, FindsTheHolderOfTheOtherEndForEachAddressForm) {
  struct Case {
    const char* what;
    int listenFamily;
    int clientFamily;
  };
  for (const Case c : {Case{"IPv4", AF_INET, AF_INET}, Case{"IPv6", AF_INET6, AF_INET6},
                       Case{"IPv4 on an IPv6 listener", AF_INET6, AF_INET}}) {
    SCOPED_TRACE(c.what);
    Listener l(c.listenFamily);
    ASSERT_TRUE(l.ok);
    const int client = connectTo(c.clientFamily, l.port);
    ASSERT_GE(client, 0);
    Accepted a = acceptOne(l.fd);
    ASSERT_GE(a.fd, 0);
    SocketOwnerLookup lookup;
    std::string error;
    EXPECT_EQ(lookup.ownerOf(a.peer, a.local, &error), geteuid()) << error;
    // Our own end is a socket too, but not the one asked about when the pair is turned round.
    EXPECT_EQ(lookup.ownerOf(a.local, a.peer), geteuid());

    // Once the client has closed, no process holds its end: nothing is known.
    close(client);
    EXPECT_EQ(lookup.ownerOf(a.peer, a.local, &error), std::nullopt);
    EXPECT_FALSE(error.empty());
    close(a.fd);
  }
}

TEST(SocketOwner, ReportsAnotherUsersSocketAndNothingForAPairNoOneHolds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch the client's uid";
  Listener l(AF_INET);
  ASSERT_TRUE(l.ok);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[1]);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = connectTo(AF_INET, l.port);
    if (fd < 0) _exit(3);
    char c;
    // Holds the connection until the test closes its end of the pipe.
    (void)!read(ready[0], &c, 1);
    _exit(0);
  }
  close(ready[0]);
  Accepted a = acceptOne(l.fd);
  ASSERT_GE(a.fd, 0);
  SocketOwnerLookup lookup;
  std::string error;
  EXPECT_EQ(lookup.ownerOf(a.peer, a.local, &error), 65534u) << error;

  sockaddr_storage nobody = a.peer;
  auto& port = reinterpret_cast<sockaddr_in&>(nobody).sin_port;
  port = htons(static_cast<std::uint16_t>(ntohs(port) ^ 1));
  EXPECT_EQ(lookup.ownerOf(nobody, a.local, &error), std::nullopt);
  EXPECT_EQ(error, "no such socket");

  close(ready[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(a.fd);
}

}  // namespace
}  // namespace quelby
