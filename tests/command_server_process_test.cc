// The command server of the running process under a hostile or careless local client: a flood of
// connections from another user, a client that sends and closes at once, and requests that grow
// without end or trickle in, and a moment without descriptors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/agent_process.h"
#include "support/rpc_loopback.h"
#include "support/squatter.h"

namespace quelby::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kInit = R"({"method":"CommandAndControl.Init","params":[null],"id":7})"
                          "\n";
const std::string kReply = R"({"id":7,"result":200,"error":null})";

// Connections opened and closed at once by a child that has dropped to uid 65534. Writes one
// byte to `half` once half of them are made. Returns the child's pid.
pid_t floodAs65534(int port, int count, int half) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Only system calls after the fork: the test's threads live on in the copy's memory.
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(static_cast<std::uint16_t>(port));
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) _exit(3);
    // A reset may beat connect's own return: refused either way.
    (void)!connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    close(fd);
    if (i == count / 2 && write(half, "h", 1) != 1) _exit(4);
  }
  _exit(0);
}

TEST(CommandServerProcess, RootIsAnsweredDuringAFloodFromAnotherUserAndRefusalsAreBounded) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to flood as another user";
  AgentProcess agent;
  const auto start = Clock::now();
  int half[2];
  ASSERT_EQ(pipe2(half, O_CLOEXEC), 0);
  constexpr int kFlood = 3000;
  const pid_t flooder = floodAs65534(agent.inboundPort(), kFlood, half[1]);
  close(half[1]);
  char c = 0;
  const ssize_t halfway = read(half[0], &c, 1);
  close(half[0]);
  if (halfway != 1) {
    int status = 0;
    waitpid(flooder, &status, 0);
    FAIL() << "the flood ended early, status " << status;
  }

  {
    rpctest::Client root(static_cast<std::uint16_t>(agent.inboundPort()));
    ASSERT_TRUE(root.send(kInit));
    EXPECT_EQ(root.readLine(30s), kReply) << "root was not answered during the flood";
  }  // closed once answered, as the main agent does

  int status = 0;
  ASSERT_EQ(waitpid(flooder, &status, 0), flooder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Served after the whole flood: every refusal is behind us.
  rpctest::Client after(static_cast<std::uint16_t>(agent.inboundPort()));
  ASSERT_TRUE(after.send(kInit));
  EXPECT_EQ(after.readLine(30s), kReply);

  // One line at the first refusal, then at most one a minute.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - start);
  const auto lines = agent.logLines("connection refused");
  ASSERT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), 1u + static_cast<std::size_t>(minutes.count())) << agent.log();
  EXPECT_NE(lines[0].find(R"("count":1,)"), std::string::npos) << lines[0];
  // The flooding user, or unknown if that connection was already closed when accepted.
  EXPECT_TRUE(lines[0].find(R"("uid":65534})") != std::string::npos ||
              lines[0].find(R"("uid":-1})") != std::string::npos)
      << lines[0];
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

// The local port of a connected socket.
int localPort(int fd) {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  return ntohs(sin.sin_port);
}

// True once the server on `serverPort` has read every byte the client at `clientPort` sent:
// the client has nothing unacknowledged and the server's end nothing unread. The server reads
// only after it has identified the client.
bool readByServer(int serverPort, int clientPort) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  std::optional<unsigned long> clientUnacked;
  std::optional<unsigned long> serverUnread;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues;
    if (!(f >> slot >> local >> remote >> state >> queues)) continue;
    const int lport = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    const int rport = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
    const unsigned long tx = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
    const unsigned long rx = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    if (lport == clientPort && rport == serverPort) clientUnacked = tx;
    if (lport == serverPort && rport == clientPort) serverUnread = rx;
  }
  return clientUnacked == 0ul && serverUnread == 0ul;
}

// A client that closes right after sending, without waiting for its reply, is served once the
// server has identified it (it reads only after that); one already gone when its turn comes to
// be accepted is refused as unknown, and its request never runs.
TEST(CommandServerProcess, SendThenCloseIsServedIfAcceptedAndRefusedIfGoneBefore) {
  AgentProcess agent({.extraSettings = R"("log_level":"info")"});
  const auto port = static_cast<std::uint16_t>(agent.inboundPort());
  {
    rpctest::Client quick(port);
    ASSERT_TRUE(quick.send(kInit.substr(0, 10)));
    ASSERT_TRUE(Eventually([&] { return readByServer(port, localPort(quick.fd())); }));
    ASSERT_TRUE(quick.send(kInit.substr(10)));
  }  // closed without waiting for the reply
  ASSERT_TRUE(agent.waitForLog("RPC init command"));

  // While one client holds the server, the next sends, closes and is gone before its turn.
  rpctest::Client holder(port);
  ASSERT_TRUE(holder.send(" "));
  ASSERT_TRUE(Eventually([&] { return readByServer(port, localPort(holder.fd())); }));
  {
    rpctest::Client gone(port);
    ASSERT_TRUE(gone.send(kInit));
  }
  holder.shutdownWrite();
  ASSERT_TRUE(holder.waitEnd());
  ASSERT_TRUE(agent.waitForLog("connection refused"));
  const auto refused = agent.logLines("connection refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find(R"("count":1,)"), std::string::npos) << refused[0];
  EXPECT_NE(refused[0].find(R"("uid":-1})"), std::string::npos) << refused[0];
  // Still serving, and the refused request never ran.
  rpctest::Client next(port);
  ASSERT_TRUE(next.send(kInit));
  EXPECT_EQ(next.readLine(20s), kReply);
  // The log is written by a thread of its own: the line may follow the reply by a moment.
  EXPECT_TRUE(Eventually([&] { return agent.logLines("RPC init command").size() == 2u; }, 5s))
      << agent.log();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

// A socket of this process bound to 127.0.0.1:`localPort` (0: any) and connected to `port`.
int connectFrom(int localPort, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(static_cast<std::uint16_t>(localPort));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    close(fd);
    return -1;
  }
  sin.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A root client that has sent Init; -1 when it could not.
int sendInitFrom(int port) {
  const int fd = connectFrom(0, port);
  if (fd >= 0 && !rpctest::SendTo(fd, kInit)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Uid 65534 plants a request and resets its connection at once, leaving its address pair free
// while the request waits to be read on the server's side. Returns the local port it used, or
// -1.
int plantAndResetAs65534(int port) {
  int out[2];
  if (pipe(out) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = connectFrom(0, port);
    if (fd < 0) _exit(3);
    const int sent = static_cast<int>(kInit.size());
    if (send(fd, kInit.data(), kInit.size(), 0) != sent) _exit(4);
    // Sent and taken by the server's kernel before the reset.
    for (int i = 0; i < 1000; ++i) {
      int unsent = 0;
      if (ioctl(fd, TIOCOUTQ, &unsent) == 0 && unsent == 0) break;
      usleep(1000);
    }
    const int used = localPort(fd);
    const linger abort{.l_onoff = 1, .l_linger = 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
    (void)!write(out[1], &used, sizeof used);
    _exit(0);
  }
  close(out[1]);
  int used = -1;
  if (read(out[0], &used, sizeof used) != static_cast<ssize_t>(sizeof used)) used = -1;
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return used;
}

// The client is judged on the socket the server accepted, not on an address pair that someone
// else may hold by then. While a holder keeps the server busy, each case leaves a request in the
// accept queue; then the holder goes and the request's fate is read from its reply and the log.
TEST(CommandServerProcess, ARequestIsRunOnlyForAClientStillConnectedWhenAccepted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* what;
    // Leaves the request; returns the descriptors to close at the end (the first, when the
    // request is to be served, is the client that reads the reply).
    std::function<std::vector<int>(int port)> plant;
    bool served;
  };
  const Case cases[] = {
      {"another user's request, reset; root takes the same address pair before the accept",
       [](int port) -> std::vector<int> {
         const int used = plantAndResetAs65534(port);
         if (used < 0) return {};
         const int root = connectFrom(used, port);
         if (root < 0) return {};
         return {root};
       },
       false},
      {"a request, then the client's half of the connection closed",
       [](int port) -> std::vector<int> {
         const int fd = sendInitFrom(port);
         if (fd >= 0) shutdown(fd, SHUT_WR);
         return fd < 0 ? std::vector<int>{} : std::vector<int>{fd};
       },
       false},
      {"an ordinary root client",
       [](int port) -> std::vector<int> {
         const int fd = sendInitFrom(port);
         return fd < 0 ? std::vector<int>{} : std::vector<int>{fd};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AgentProcess agent({.extraSettings = R"("log_level":"info")"});
    const int port = agent.inboundPort();
    rpctest::Client holder(static_cast<std::uint16_t>(port));
    ASSERT_TRUE(holder.send(" "));
    ASSERT_TRUE(Eventually([&] { return readByServer(port, localPort(holder.fd())); }));
    const std::vector<int> fds = c.plant(port);
    ASSERT_FALSE(fds.empty()) << "could not plant the request";
    holder.shutdownWrite();
    ASSERT_TRUE(holder.waitEnd());

    if (c.served) {
      EXPECT_EQ(rpctest::ReadLineFrom(fds[0]), kReply);
      EXPECT_TRUE(Eventually([&] { return agent.logLines("RPC init command").size() == 1u; }, 5s))
          << agent.log();
    } else {
      ASSERT_TRUE(agent.waitForLog("connection refused")) << agent.log();
      const auto refused = agent.logLines("connection refused");
      EXPECT_NE(refused[0].find(R"("uid":-1})"), std::string::npos) << refused[0];
    }
    for (const int fd : fds) close(fd);
    // A client after them is served, which also shows that the planted request had its turn.
    rpctest::Client next(static_cast<std::uint16_t>(port));
    ASSERT_TRUE(next.send(kInit));
    EXPECT_EQ(next.readLine(20s), kReply);
    const std::size_t inits = c.served ? 2u : 1u;
    EXPECT_TRUE(Eventually([&] { return agent.logLines("RPC init command").size() == inits; }, 5s))
        << agent.log();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitExit(), 0);
  }
}

// Another user's listener on the command port before the process starts: the retries name its
// uid, and the process takes the port once it is free.
TEST(CommandServerProcess, ASquatterOnTheCommandPortIsNamedUntilItLeaves) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const int port = FreeLoopbackPort();
  std::optional<Squatter> squatter(std::in_place, AF_INET, port);
  ASSERT_TRUE(squatter->listening());
  AgentProcess agent({.waitUntilReady = false, .inboundPort = port});
  ASSERT_TRUE(agent.waitForLog("failure - retrying")) << agent.log();
  const auto line = agent.logLines("failure - retrying").front();
  EXPECT_NE(line.find(R"("uid":65534})"), std::string::npos) << line;
  squatter.reset();
  ASSERT_TRUE(agent.waitReady());
  rpctest::Client root(static_cast<std::uint16_t>(port));
  ASSERT_TRUE(root.send(kInit));
  EXPECT_EQ(root.readLine(20s), kReply);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

// A request that outgrows 1 MiB ends its connection at once; one just within it is answered.
// The idle limit is far away, so only the size can end the connection here.
TEST(CommandServerProcess, ARequestBeyondOneMebibyteEndsItsConnection) {
  AgentProcess agent({.extraArgs = {"--idle-ms", "3600000"}});
  const auto port = static_cast<std::uint16_t>(agent.inboundPort());
  const std::string head = R"({"method":"CommandAndControl.Init","params":[")";
  const std::string tail = R"("],"id":7})";
  {
    rpctest::Client big(port);
    const std::string within =
        head + std::string((1 << 20) - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(within.size(), std::size_t{1} << 20);
    ASSERT_TRUE(big.send(within + "\n"));
    EXPECT_EQ(big.readLine(20s), kReply);
  }
  {
    rpctest::Client endless(port);
    // Sent until the server ends the connection; never completed.
    endless.send(head + std::string((1 << 20) + 1, 'x'));
    EXPECT_TRUE(endless.waitEnd(nullptr, 20s));
  }
  rpctest::Client next(port);
  ASSERT_TRUE(next.send(kInit));
  EXPECT_EQ(next.readLine(20s), kReply);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

// Neither a request that trickles in nor bytes that are no request keep a connection past the
// idle limit (1 s here): each is ended while it still sends, and the next client is served.
TEST(CommandServerProcess, TricklingRequestsAndStraySpacesDoNotHoldTheServer) {
  AgentProcess agent({.extraArgs = {"--idle-ms", "1000"}});
  const auto port = static_cast<std::uint16_t>(agent.inboundPort());
  for (const char* start : {R"({"method":)", " "}) {
    SCOPED_TRACE(start);
    rpctest::Client slow(port);
    ASSERT_TRUE(slow.send(start));
    bool ended = false;
    // A space every 100 ms, for at most 20 s.
    for (int i = 0; i < 200 && !ended; ++i) {
      ended = !slow.send(" ") || slow.waitEnd(nullptr, 100ms);
    }
    EXPECT_TRUE(ended);
  }
  rpctest::Client next(port);
  ASSERT_TRUE(next.send(kInit));
  EXPECT_EQ(next.readLine(20s), kReply);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

// Sockets on the host whose own end is TCP `port`, in one of the kernel's `states` (hex, as
// /proc/net/tcp writes them).
int socketsOn(int port, std::initializer_list<std::string_view> states) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    if (!(f >> slot >> local >> remote >> state)) continue;
    if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    for (const std::string_view want : states) n += state == want ? 1 : 0;
  }
  return n;
}

// Those waiting for their holder to close them.
int closeWaitOn(int port) {
  return socketsOn(port, {"08"});
}

// Connections of the server that it has not closed yet (established, or closed by the client
// only, or closing).
int serverConnectionsOn(int port) {
  return socketsOn(port, {"01", "08", "09"});
}

// The lowest descriptor number `pid` has free: with its limit there, it can open nothing.
rlim_t lowestFreeDescriptor(pid_t pid) {
  std::set<rlim_t> used;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    used.insert(std::stoull(e.path().filename().string()));
  }
  rlim_t n = 0;
  while (used.count(n) > 0) ++n;
  return n;
}

// With its descriptor limit lowered to its lowest free descriptor, the process can accept no
// client; one above, it accepts but cannot set the connection up. Either way the client is dropped
// or kept waiting, the failure is logged once, and when the limit is back the server serves again,
// leaving no socket half-closed behind.
TEST(CommandServerProcess, OutOfDescriptorsTheServerPausesAndServesAgain) {
  AgentProcess agent({.extraSettings = R"("log_level":"info")"});
  const auto port = static_cast<std::uint16_t>(agent.inboundPort());
  rlimit was{};
  ASSERT_EQ(prlimit(agent.pid(), RLIMIT_NOFILE, nullptr, &was), 0);
  for (const rlim_t spare : {0, 1}) {
    SCOPED_TRACE(spare);
    // The descriptors of the last connection must be gone, or they free a slot below the limit.
    ASSERT_TRUE(Eventually([&] { return serverConnectionsOn(port) == 0; }, 5s));
    const rlimit low{lowestFreeDescriptor(agent.pid()) + spare, was.rlim_max};
    ASSERT_EQ(prlimit(agent.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    {
      rpctest::Client starved(port);
      // Reset at once (the send may fail then), or kept waiting: not served either way.
      const bool sent = starved.send(kInit);
      EXPECT_FALSE(sent && starved.readLine(1s) == kReply) << "served with no descriptor to spare";
      ASSERT_EQ(prlimit(agent.pid(), RLIMIT_NOFILE, &was, nullptr), 0);
    }
    rpctest::Client next(port);
    ASSERT_TRUE(next.send(kInit)) << agent.log() << agent.errors();
    EXPECT_EQ(next.readLine(20s), kReply) << agent.log() << agent.errors();
  }
  EXPECT_TRUE(Eventually([&] { return closeWaitOn(port) == 0; }, 5s))
      << closeWaitOn(port) << " sockets of the server left half-closed";
  const auto failed = agent.logLines("connection setup failed");
  ASSERT_EQ(failed.size(), 1u) << agent.log();
  EXPECT_NE(failed[0].find("Too many open files"), std::string::npos) << failed[0];
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0) << agent.errors();
}

}  // namespace
}  // namespace quelby::testing
