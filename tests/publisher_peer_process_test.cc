// Who hears the running process: a notice is written only to a peer whose socket root or the
// plug-in's own user holds, whatever address the outbound name leads to first.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/agent_process.h"
#include "support/audit_lines.h"

namespace quelby::testing {
namespace {

using namespace std::chrono_literals;

// A listener of uid 65534 on [::1]:port in a child process, answering every request as the main
// agent would. Counts the bytes it is sent.
class Squatter {
 public:
  explicit Squatter(int port) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(stop_) != 0 || pipe(result_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // System calls only: the test's threads live on in the copy's memory.
      close(ready[0]);
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 sin6{};
      sin6.sin6_family = AF_INET6;
      sin6.sin6_addr = in6addr_loopback;
      sin6.sin6_port = htons(static_cast<std::uint16_t>(port));
      if (bind(fd, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) != 0 || listen(fd, 64) != 0) {
        _exit(3);
      }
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
    char c = 0;
    listening_ = read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }

  ~Squatter() {
    if (pid_ > 0 && !stopped_) (void)stop();
  }

  bool listening() const { return listening_; }

  // Ends the child; the bytes it was sent, or -1.
  long stop() {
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

 private:
  pid_t pid_ = -1;
  int stop_[2] = {-1, -1};
  int result_[2] = {-1, -1};
  bool listening_ = false;
  bool stopped_ = false;
};

TEST(PublisherPeerProcess, AnotherUsersListenerOnTheFirstAddressOfTheNameHearsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and another user";
  TempDir dir;
  // Debian's hosts file: the name resolves to ::1 first, where none of ours listens.
  const std::string hosts = dir.file("hosts");
  WriteFile(hosts, "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n");
  AgentProcess agent({.outboundHost = "localhost", .hostsFile = hosts});
  Squatter squatter(agent.outboundPort());
  ASSERT_TRUE(squatter.listening());

  constexpr int kStarts = 20;
  for (int i = 0; i < kStarts; ++i) agent.write(ProcessStartEvent(100 + i, 5000 + i));
  // Every notice reaches the main agent on 127.0.0.1, root's listener.
  EXPECT_TRUE(Eventually(
      [&] { return agent.sink().requests("Auditd.ProcessStart").size() == kStarts; }, 30s))
      << agent.sink().requests("Auditd.ProcessStart").size() << " of " << kStarts;
  EXPECT_EQ(squatter.stop(), 0) << "the other user's listener was sent notices";

  const auto refused = agent.logLines("RPC peer refused");
  ASSERT_EQ(refused.size(), 1u) << agent.log();
  const std::string address = "\"address\":\"[::1]:" + std::to_string(agent.outboundPort()) + "\"";
  EXPECT_NE(refused[0].find(address), std::string::npos) << refused[0];
  EXPECT_NE(refused[0].find(R"("uid":65534})"), std::string::npos) << refused[0];
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

}  // namespace
}  // namespace quelby::testing
