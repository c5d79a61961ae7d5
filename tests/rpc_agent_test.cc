// The real process against a main agent that accepts notices and never answers, and with the
// stand-in main agent on both sides of the wire.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>

#include "support/agent_process.h"
#include "support/audit_lines.h"
#include "support/rpc_loopback.h"

namespace quelby::testing {
namespace {

using namespace std::chrono_literals;

// Builds one audit event from a SYSCALL line and an EOE line that share the msg header made from
// serial. The pid is 10000 plus serial, so each event in a batch has its own pid.
std::string execveEvent(int serial) {
  const std::string hdr = "msg=audit(1700000000.100:" + std::to_string(serial) + "):";
  return "type=SYSCALL " + hdr + " arch=c000003e syscall=59 success=yes exit=0 ppid=1 pid=" +
         std::to_string(10000 + serial) +
         " auid=1000 uid=1000 comm=\"true\" exe=\"/usr/bin/true\" key=\"quelby_procmon\"\n" +
         "type=EOE " + hdr + "\n";
}

// Counts the entries of /proc/<pid>/fd, leaving out the dot entries, as that process's open
// descriptors. It returns 0 when the directory cannot be opened, for instance after the process
// has exited.
std::size_t openFds(pid_t pid) {
  std::size_t n = 0;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

TEST(RpcAgent, AHungMainAgentStallsNeitherInputNorResources) {
  rpctest::HungPeer hung;
  AgentProcess::Options o;
  o.withSink = false;
  o.waitUntilReady = false;
  // The later member wins: notices go to the hung main agent.
  o.extraSettings = "\"rpc_outbound_port\":" + std::to_string(hung.port());
  AgentProcess agent(o);
  ASSERT_TRUE(Eventually([&] { return hung.accepted() >= 1; }));  // the start-up notice
  // The baseline is taken once the start-up notice's connection is open, so the later bound
  // measures only what the flood adds.
  const std::size_t fdsAtStart = openFds(agent.pid());

  constexpr int kStarts = 500;
  std::string input;
  // The 500 events are joined into a single write so they arrive as one burst ahead of the file
  // change.
  for (int i = 1; i <= kStarts; ++i) input += execveEvent(i);
  agent.write(input);
  agent.write(FileChangeEvent(kStarts + 1, "/srv/w/after-the-flood"));

  // The file change behind 500 unanswered notices still becomes a command.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& name : agent.commandFiles()) {
      if (ReadFile(agent.queueDir() + "/" + name).find("after-the-flood") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  ASSERT_TRUE(Eventually([&] { return hung.accepted() >= 64; }));
  // The hung peer never answers, so every accepted connection stays open. Reading exactly 64 once
  // 64 is reached shows the process holds no more in-flight notices than that.
  EXPECT_EQ(hung.accepted(), 64u);
  // The bound allows the 64 notice sockets plus 8 descriptors of slack over the start-up count.
  EXPECT_LE(openFds(agent.pid()), fdsAtStart + 64 + 8);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

TEST(RpcAgent, TheStandInMainAgentDrivesTheCommandServer) {
  AgentProcess::Options o;
  o.extraSettings = "\"log_level\":\"info\"";
  AgentProcess agent(o);  // notices go to its sink
  const std::string tool = std::string(QUELBY_TOOLS_DIR) + "/stand-in-agent";
  const std::string port = std::to_string(agent.inboundPort());
  {
    // Each call runs the tool as a child that sends one command to the inbound port and prints the
    // reply as a line. Result 200 with a null error is expected for both commands.
    rpctest::ChildProcess call({tool, "--call", "init", "--port", port});
    EXPECT_EQ(call.readLine(), R"({"id":0,"result":200,"error":null})");
    EXPECT_EQ(call.wait(), 0);
  }
  {
    // Empty url and sha256 values still get a 200 reply. The missing source shows up only in the
    // log, which is checked below.
    rpctest::ChildProcess call(
        {tool, "--call", "upgrade", "--port", port, "--url", "", "--sha256", ""});
    EXPECT_EQ(call.readLine(), R"({"id":0,"result":200,"error":null})");
    EXPECT_EQ(call.wait(), 0);
  }
  EXPECT_TRUE(agent.waitForLog("RPC init command"));
  EXPECT_TRUE(agent.waitForLog("RPC upgrade command"));
  EXPECT_TRUE(agent.waitForLog("Missing Source URL"));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

}  // namespace
}  // namespace quelby::testing
