/*
 * Exercises SocketOwnerLookup against real loopback TCP connections. A Listener binds a
 * kernel-chosen port, connectTo opens the client end, and acceptOne takes the server end together
 * with both of its addresses. The lookup is asked three things: who holds the far end of a
 * descriptor (peerOf), what the kernel records about a connection named by its two addresses
 * (connection), and who holds a listening port (listener). Cases that need another user fork a
 * child that drops its ids, and a pipe keeps it alive until endChild closes it, so its sockets
 * stay open while the lookups run.
 */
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
  // Binding port 0 lets the kernel choose a free port, which is read back below. IPv4 binds the
  // loopback address; IPv6 binds the wildcard, so both loopback forms can reach it.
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
      // Clearing IPV6_V6ONLY is what lets IPv4 clients reach the IPv6 listener; they then appear
      // to it as IPv4-mapped IPv6 addresses.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
      sin6.sin6_family = AF_INET6;
      sin6.sin6_addr = in6addr_any;
      len = sizeof sin6;
    }
    // ok covers bind and listen; a socket() failure also ends up false here, because bind on -1
    // fails.
    ok = bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 && listen(fd, 8) == 0;
    // getsockname takes len as the buffer size, so it is reset from the smaller family struct
    // length that bind used.
    len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    // Converted to host order; connectTo converts it back with htons.
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                   : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  }
  ~Listener() { close(fd); }
  int fd;
  bool ok = false;
  std::uint16_t port = 0;
};

// Returns the connected descriptor, or -1 after closing it when connect fails.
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
  // Filled by accept4 with the client's address as the server sees it. For an IPv4 client on an
  // IPv6 listener this is a mapped IPv6 address.
  sockaddr_storage peer{};
  // The server end's own address from getsockname; together with peer it names the connection
  // passed to SocketOwnerLookup::connection.
  sockaddr_storage local{};
};

// Accepts one pending connection. On failure fd is -1, getsockname then fails, and local stays
// zeroed.
Accepted acceptOne(int listenFd) {
  Accepted a;
  socklen_t len = sizeof a.peer;
  a.fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&a.peer), &len, SOCK_CLOEXEC);
  len = sizeof a.local;
  getsockname(a.fd, reinterpret_cast<sockaddr*>(&a.local), &len);
  return a;
}

// Whoever holds the client end, over IPv4, IPv6 and IPv4 through an IPv6 listener; and the
// listener speaks for a connection it has not yet handed to its process.
TEST(SocketOwner, FindsTheHolderOfTheOtherEndForEachAddressForm) {
  struct Case {
    const char* what;
    int listenFamily;
    int clientFamily;
  };
  // The third case connects over IPv4 to an IPv6 listener, so the two ends see each other's
  // addresses in different forms.
  for (const Case c : {Case{"IPv4", AF_INET, AF_INET}, Case{"IPv6", AF_INET6, AF_INET6},
                       Case{"IPv4 on an IPv6 listener", AF_INET6, AF_INET}}) {
    SCOPED_TRACE(c.what);
    Listener l(c.listenFamily);
    ASSERT_TRUE(l.ok);
    const int client = connectTo(c.clientFamily, l.port);
    ASSERT_GE(client, 0);
    SocketOwnerLookup lookup;
    sockaddr_storage server{};
    socklen_t serverLen = sizeof server;
    // The server address as the client sees it. In the mixed case this is plain IPv4, while the
    // server sees itself in IPv6 form.
    ASSERT_EQ(getpeername(client, reinterpret_cast<sockaddr*>(&server), &serverLen), 0);
    // Asked before accept, while the far end still waits in the listener's queue. It resolves to
    // this process, which holds the listener.
    const Result<uid_t> queued = lookup.peerOf(client, server);
    ASSERT_TRUE(queued.ok()) << queued.message();
    EXPECT_EQ(*queued, geteuid());

    Accepted a = acceptOne(l.fd);
    ASSERT_GE(a.fd, 0);
    // Arguments are (remote, local) as the server sees them. The result gives the uid, whether the
    // TCP state is established and whether a process holds the socket.
    const Result<TcpSocketFacts> facts = lookup.connection(a.peer, a.local);
    ASSERT_TRUE(facts.ok()) << facts.message();
    EXPECT_EQ(facts->uid, geteuid());
    EXPECT_TRUE(facts->established && facts->held);
    // Our own end is a socket too, but not the one asked about when the pair is turned round.
    ASSERT_TRUE(lookup.connection(a.local, a.peer).ok());
    // peerOf works from both ends: from the accepted socket it finds the client's holder, and from
    // the client it finds the accepted socket's holder; here both are this process.
    for (const auto& [fd, peerEnd] : {std::pair{a.fd, a.peer}, std::pair{client, server}}) {
      const Result<uid_t> peer = lookup.peerOf(fd, peerEnd);
      ASSERT_TRUE(peer.ok()) << peer.message();
      EXPECT_EQ(*peer, geteuid());
    }

    // Once the client has closed, its end is no longer established and ours is closing: the
    // connection is judged no more.
    close(client);
    // The kernel processes the close asynchronously, so the check is retried. Either a failed
    // lookup or a non-established state passes.
    ASSERT_TRUE(testing::Eventually([&] {
      const auto after = lookup.connection(a.peer, a.local);
      return !after.ok() || !after->established;
    }));
    // With the client closed, the accepted socket's far end has no holder, so peerOf must fail.
    EXPECT_FALSE(lookup.peerOf(a.fd, a.peer).ok());
    close(a.fd);
  }
}

// A child that drops to uid 65534, runs `body` (system calls only) and lives until the test
// closes the write end of the pipe `hold`. Returns its pid.
template <typename Body>
pid_t runAs65534(const int (&hold)[2], Body body) {
  // Each side closes the pipe end it does not use. The child's final read therefore returns only
  // when the parent closes the last write end in endChild.
  const pid_t pid = fork();
  if (pid != 0) {
    close(hold[0]);
    return pid;
  }
  close(hold[1]);
  // Groups are cleared and the gid set before the uid, since after setuid the process could no
  // longer change them. Exit codes 2 and 3 show in endChild's status which step failed.
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
  if (!body()) _exit(3);
  char c;
  (void)!read(hold[0], &c, 1);
  _exit(0);
}

// Closing the write end lets the child reach _exit. The status must be a normal exit with code 0.
void endChild(int hold, pid_t pid) {
  close(hold);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SocketOwner, NamesAnotherUsersClientAndListener) {
  // Switching the child to another uid needs root, so without it the test is skipped.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch the other side's uid";
  SocketOwnerLookup lookup;
  {
    SCOPED_TRACE("a client of another user");
    Listener l(AF_INET);
    ASSERT_TRUE(l.ok);
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    // The child connects as the other user and stays alive holding its client socket.
    const pid_t pid = runAs65534(hold, [&] { return connectTo(AF_INET, l.port) >= 0; });
    // accept waits for the child's connection, so nothing more is needed before the lookup.
    Accepted a = acceptOne(l.fd);
    ASSERT_GE(a.fd, 0);
    const Result<uid_t> peer = lookup.peerOf(a.fd, a.peer);
    ASSERT_TRUE(peer.ok()) << peer.message();
    EXPECT_EQ(*peer, 65534u);

    sockaddr_storage nobody = a.peer;
    auto& port = reinterpret_cast<sockaddr_in&>(nobody).sin_port;
    // Flipping the low bit of the peer's port gives an address pair the test expects no socket to
    // have, so connection must report "no such socket".
    port = htons(static_cast<std::uint16_t>(ntohs(port) ^ 1));
    const auto none = lookup.connection(nobody, a.local);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.message(), "no such socket");
    endChild(hold[1], pid);
    close(a.fd);
  }
  {
    SCOPED_TRACE("a listener of another user, before and after it accepts");
    // ready carries the child's port and then a one-byte note that it accepted. A byte on hold
    // releases the accept; closing hold ends the child.
    int ready[2];
    int hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    const pid_t pid = runAs65534(hold, [&] {
      close(ready[0]);
      Listener l(AF_INET);
      const std::uint16_t port = l.port;
      // Sends the kernel-chosen port to the parent. Returning false makes the child exit with code
      // 3.
      if (!l.ok || write(ready[1], &port, sizeof port) != sizeof port) return false;
      char c;
      // Accepts once the test says so; the listener stays open until the end.
      if (read(hold[0], &c, 1) != 1) return false;
      // The child accepts only after the parent's first byte, so the parent's first lookups see
      // the connection still queued on the listener.
      const int conn = accept(l.fd, nullptr, nullptr);
      if (conn < 0 || write(ready[1], "a", 1) != 1) return false;
      (void)!read(hold[0], &c, 1);
      return true;
    });
    close(ready[1]);
    std::uint16_t port = 0;
    ASSERT_EQ(read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    const int client = connectTo(AF_INET, port);
    ASSERT_GE(client, 0);
    // The listener's address as the client dialed it. It serves both as the far end for peerOf and
    // as the key for listener.
    sockaddr_storage end{};
    auto& sin = reinterpret_cast<sockaddr_in&>(end);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    // Before accept no process holds the far end yet, so the reported holder is the owner of the
    // listening socket, the other user.
    const Result<uid_t> queued = lookup.peerOf(client, end);
    ASSERT_TRUE(queued.ok()) << queued.message();
    EXPECT_EQ(*queued, 65534u);
    const Result<uid_t> listening = lookup.listener(end);
    ASSERT_TRUE(listening.ok()) << listening.message();
    EXPECT_EQ(*listening, 65534u);

    // Releases the child's accept and waits for its note, so the next lookup sees the connection
    // held by the accepting process.
    ASSERT_EQ(write(hold[1], "a", 1), 1);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    const Result<uid_t> accepted = lookup.peerOf(client, end);
    ASSERT_TRUE(accepted.ok()) << accepted.message();
    EXPECT_EQ(*accepted, 65534u);
    close(client);
    close(ready[0]);
    endChild(hold[1], pid);
  }
}

}  // namespace
}  // namespace quelby
