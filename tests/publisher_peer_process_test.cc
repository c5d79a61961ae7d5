// Who hears the running process, and what the host hears of it: a notice is written only to a
// peer whose socket root or the plug-in's own user holds, whatever address the outbound name
// leads to first, and notices that fail are said in the log.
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
#include "support/notice_sink.h"
#include "support/squatter.h"

namespace quelby::testing {
namespace {

using namespace std::chrono_literals;

TEST(PublisherPeerProcess, AnotherUsersListenerOnTheFirstAddressOfTheNameHearsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and another user";
  TempDir dir;
  // Debian's hosts file: the name resolves to ::1 first, where none of ours listens.
  const std::string hosts = dir.file("hosts");
  WriteFile(hosts, "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n");
  AgentProcess agent({.outboundHost = "localhost", .hostsFile = hosts});
  Squatter squatter(AF_INET6, agent.outboundPort());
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

// With the main agent down, the failed notices are said at once; once it is back, one line says
// so. (How the lines count is the delivery report's own test.)
TEST(PublisherPeerProcess, NoticesThatFailAreSaidOnTheHostAndSoIsTheirReturn) {
  AgentProcess agent(
      {.extraSettings = R"("log_level":"info")", .withSink = false, .waitUntilReady = false});
  for (int i = 0; i < 5; ++i) agent.write(ProcessStartEvent(200 + i, 6000 + i));
  ASSERT_TRUE(agent.waitForLog("Notices not delivered")) << agent.log();
  const auto failed = agent.logLines("Notices not delivered");
  EXPECT_NE(failed[0].find(R"("count":1,)"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find(R"("error":"connection unavailable")"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find(R"("level":"warning")"), std::string::npos) << failed[0];
  EXPECT_TRUE(agent.logLines("delivered again").empty());

  NoticeSink sink(agent.outboundPort());
  agent.write(ProcessStartEvent(300, 7000));
  ASSERT_TRUE(Eventually([&] { return !sink.requests("Auditd.ProcessStart").empty(); }));
  ASSERT_TRUE(agent.waitForLog("Notices delivered again")) << agent.log();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

}  // namespace
}  // namespace quelby::testing
