// The real process on a bad day: bursts of notices, a slow main agent, settings reloaded in a
// loop. Work it accepted must arrive, late rather than never, and no slow part may hold up the
// rest.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "support/agent_process.h"
#include "support/audit_lines.h"
#include "support/notice_sink.h"

namespace quelby::testing {
namespace {

using namespace std::chrono_literals;

TEST(PressureProcess, ABurstOfProgramStartsReachesASlowMainAgentWhole) {
  AgentProcess agent({.sinkReplyDelay = 5ms});
  constexpr int kStarts = 1000;
  std::string feed;
  for (int i = 0; i < kStarts; ++i) feed += ProcessStartEvent(1000 + i, 10000 + i);
  agent.write(feed);

  ASSERT_TRUE(Eventually(
      [&] { return agent.sink().requests("Auditd.ProcessStart").size() >= kStarts; }, 60s))
      << agent.sink().requests("Auditd.ProcessStart").size() << " of " << kStarts;
  std::set<long long> pids;
  for (const auto& r : agent.sink().requests("Auditd.ProcessStart")) pids.insert(JsonInt(r, "pid"));
  ASSERT_EQ(pids.size(), static_cast<std::size_t>(kStarts));
  EXPECT_EQ(*pids.begin(), 10000);
  EXPECT_EQ(*pids.rbegin(), 10000 + kStarts - 1);
}

TEST(PressureProcess, HangUpsInQuickSuccessionKeepFlushesAndReportsInRhythm) {
  AgentProcess agent(
      {.extraSettings = R"("flush_interval_msecs":500,"telemetry_interval_secs":1)"});
  const std::size_t reportsBefore = agent.sink().requests("Auditd.Telemetry").size();
  agent.write(FileChangeEvent(1, "/srv/w/reloaded.txt"));

  // A configuration tool that reloads in a loop: a hang-up every 100 ms, for up to 10 s, until
  // the path is written and two reports more have come.
  bool flushed = false;
  bool reported = false;
  for (int i = 0; i < 100 && !(flushed && reported); ++i) {
    agent.signal(SIGHUP);
    std::this_thread::sleep_for(100ms);  // the tool's pace, not a wait for an outcome
    flushed = AnyCommandMentions(agent, "/srv/w/reloaded.txt");
    reported = agent.sink().requests("Auditd.Telemetry").size() >= reportsBefore + 2;
  }
  EXPECT_TRUE(flushed);
  EXPECT_TRUE(reported);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

}  // namespace
}  // namespace quelby::testing
