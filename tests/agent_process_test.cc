// The real plug-in process driven as the audit daemon drives it: records on standard input,
// signals, exit statuses, its log file and its command queue.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/agent_process.h"
#include "support/audit_lines.h"
#include "support/notice_sink.h"

namespace quelby::testing {
namespace {

using namespace std::chrono_literals;

// The newest telemetry report holding `member` with a value of at least `atLeast`.
bool reportShows(const NoticeSink& sink, const std::string& member, long long atLeast) {
  for (const auto& r : sink.requests("Auditd.Telemetry")) {
    if (JsonInt(r, member) >= atLeast) return true;
  }
  return false;
}

TEST(AgentProcess, TerminateFlushesPendingSyncsAndExitsZero) {
  AgentProcess agent({.extraSettings = R"("flush_interval_msecs":3600000,"log_level":"trace",)"
                                       R"("telemetry_interval_secs":1)"});
  NoticeSink& sink = agent.sink();
  agent.write(FileChangeEvent(1, "/srv/w/a.txt"));
  // The flush timer is an hour away: the path waits in the pending set once handled.
  ASSERT_TRUE(Eventually([&] { return reportShows(sink, "file_mutation_events", 1); }));
  EXPECT_TRUE(agent.commandFiles().empty());
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
  EXPECT_TRUE(AnyCommandMentions(agent, R"({"target":{"path":"/srv/w/a.txt"}})"));
  EXPECT_EQ(agent.logLines(R"("msg":"Signal received - terminating","signal":15)").size(), 1u)
      << agent.log();
}

TEST(AgentProcess, InterruptAndQuitAlsoEndWithStatusZero) {
  for (int sig : {SIGINT, SIGQUIT}) {
    AgentProcess agent;
    agent.signal(sig);
    EXPECT_EQ(agent.waitExit(), 0) << sig;
  }
}

TEST(AgentProcess, HangUpReloadsOnlyLoggedAtTrace) {
  AgentProcess quiet;
  quiet.signal(SIGHUP);
  quiet.signal(SIGTERM);
  EXPECT_EQ(quiet.waitExit(), 0);
  EXPECT_EQ(quiet.log(), "");

  AgentProcess agent({.extraSettings = R"("log_level":"trace")"});
  agent.signal(SIGHUP);
  ASSERT_TRUE(agent.waitForLog(R"("msg":"Signal received - reloading","signal":1)"));
  // The line is logged before the file is read; the second daemon-start notice follows the
  // reload, so only then may the file change without the first reload seeing it.
  ASSERT_TRUE(Eventually([&] { return agent.sink().requests("Auditd.DaemonStart").size() == 2; }));
  // The reload reads the file again: a level it now names takes effect.
  WriteFile(agent.settingsPath(), R"({"log_level":"warning","cmd_batch_size":"x"})");
  agent.signal(SIGHUP);
  ASSERT_TRUE(agent.waitForLog("Unable to parse settings file"));
  agent.signal(SIGHUP);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
  // The second reload is logged under the trace level it then lowers.
  EXPECT_EQ(agent.logLines("Signal received - reloading").size(), 2u);
}

TEST(AgentProcess, StartedWithSignalsBlockedStillHandlesThem) {
  AgentProcess agent({.extraSettings = R"("log_level":"trace")", .blockSignals = true});
  agent.signal(SIGHUP);
  ASSERT_TRUE(agent.waitForLog("Signal received - reloading"));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

TEST(AgentProcess, HangUpWhileTheProgramStartsWaitsForTheMainLoop) {
  // The hang-up comes from a static initialiser of the program, before main() runs.
  AgentProcess agent({.extraSettings = R"("log_level":"trace")",
                      .waitUntilReady = false,
                      .extraEnv = {"QUELBY_SANDBOX_HANG_UP_IN_INIT=1"}});
  Eventually([&] {
    return agent.waitExit(0ms).has_value() ||
           !agent.logLines("Signal received - reloading").empty();
  });
  ASSERT_FALSE(agent.waitExit(0ms).has_value()) << "ended with " << *agent.waitExit(0ms);
  // Served as any hang-up is: a reload, then a daemon-start notice besides the first one.
  EXPECT_TRUE(Eventually([&] { return agent.sink().requests("Auditd.DaemonStart").size() == 2; }));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

TEST(AgentProcess, NonBlockingStandardInputIsWaitedFor) {
  AgentProcess agent({.extraSettings = R"("flush_interval_msecs":20)", .nonBlockingStdin = true});
  // Whole reads of 4096 bytes that empty the pipe: the next read finds no data yet.
  std::string first = FileChangeEvent(11, "/srv/w/first.txt");
  const std::string pad = "padding that no parser takes\n";
  while (first.size() + pad.size() < 8192) first += pad;
  first += std::string(8191 - first.size(), 'p') + "\n";
  ASSERT_EQ(first.size(), 8192u);
  agent.write(first);
  ASSERT_TRUE(Eventually([&] { return AnyCommandMentions(agent, "/srv/w/first.txt"); }));
  agent.write(FileChangeEvent(12, "/srv/w/second.txt"));
  ASSERT_TRUE(Eventually([&] { return AnyCommandMentions(agent, "/srv/w/second.txt"); }))
      << agent.log();
  EXPECT_FALSE(agent.waitExit(0ms).has_value());
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
  EXPECT_EQ(agent.log(), "");
}

TEST(AgentProcess, MissingLogDirectoryExitsTwoWithOneLineOnStderr) {
  AgentProcess agent({.missingLogDirectory = true});
  EXPECT_EQ(agent.waitExit(), 2);
  const std::string err = ReadFile(agent.dir().file("stderr.txt"));
  EXPECT_NE(err.find("level=panic"), std::string::npos) << err;
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(AgentProcess, LongestLineIsDeliveredAndEndOfInputKeepsRunning) {
  AgentProcess agent({.extraSettings = R"("flush_interval_msecs":20)"});
  // The event completes only if its EOE line, padded to the longest length allowed, arrives.
  std::string eoe = " " + std::string(65535, 'x');
  std::string events = FileChangeEvent(7, "/srv/w/long.txt");
  const std::string eoeLine = "type=EOE msg=audit(1700000000.100:7):";
  events.replace(events.find(eoeLine), eoeLine.size(),
                 eoeLine + std::string(65535 - eoeLine.size(), ' '));
  agent.write(events);
  agent.closeStdin();
  ASSERT_TRUE(Eventually([&] { return AnyCommandMentions(agent, "/srv/w/long.txt"); }));
  EXPECT_FALSE(agent.waitExit(300ms).has_value());  // end of input ends nothing
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

TEST(AgentProcess, OverlongLineIsFatalButPendingSyncsAreWritten) {
  AgentProcess agent(
      {.extraSettings = R"("flush_interval_msecs":3600000,"telemetry_interval_secs":1)"});
  agent.write(FileChangeEvent(8, "/srv/w/kept.txt"));
  // Only syncs already accepted can be saved: wait until the event has been handled.
  ASSERT_TRUE(Eventually([&] { return reportShows(agent.sink(), "file_mutation_events", 1); }));
  agent.write(std::string(65536, 'y') + "\n");
  EXPECT_EQ(agent.waitExit(), 1);
  EXPECT_EQ(agent.logLines(R"("msg":"Unable to read input")").size(), 1u) << agent.log();
  EXPECT_NE(agent.log().find(R"("level":"fatal")"), std::string::npos);
  EXPECT_TRUE(AnyCommandMentions(agent, "/srv/w/kept.txt"));
}

TEST(AgentProcess, FullLineQueueDropsAndCountsSilently) {
  AgentProcess agent({.extraSettings = R"("stdin_buffer":1,"telemetry_interval_secs":1)"});
  NoticeSink& sink = agent.sink();
  std::string burst;
  for (int i = 0; i < 20000; ++i)
    burst += FileChangeEvent(1000 + i, "/srv/w/f" + std::to_string(i));
  agent.write(burst);
  ASSERT_TRUE(Eventually([&] { return reportShows(sink, "stdin_dropped", 1); }));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
  EXPECT_EQ(agent.log(), "");  // drops are counted, never logged
}

TEST(AgentProcess, StaleSweepCountsExpiredEvents) {
  AgentProcess agent({.extraSettings = R"("telemetry_interval_secs":1)",
                      .extraArgs = {"--stale-ms", "100", "--pending-age-ms", "200"}});
  NoticeSink& sink = agent.sink();
  // An audit-daemon start record is never followed by an EOE: it stays pending until a sweep
  // finds it expired (here 200 ms after it was read, its timestamp being long past).
  agent.write("type=DAEMON_START msg=audit(1700000000.000:1): op=start ver=3.0.9 res=success\n");
  ASSERT_TRUE(Eventually([&] { return reportShows(sink, "expired_events", 1); }));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

TEST(AgentProcess, EventsBeyondThePendingBoundCountAsExpired) {
  AgentProcess agent(
      {.extraSettings = R"("telemetry_interval_secs":1)", .extraArgs = {"--pending-max", "100"}});
  // Records that never get their end, each of an id of its own; the sweep is minutes away.
  std::string flood;
  for (int i = 1; i <= 150; ++i) {
    flood += "type=CWD msg=audit(1700000000.000:" + std::to_string(i) + "): cwd=\"/\"\n";
  }
  agent.write(flood);
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : agent.sink().requests("Auditd.Telemetry")) {
      if (JsonInt(r, "expired_events") == 50) return true;
    }
    return false;
  })) << agent.sink().requests("Auditd.Telemetry").size()
      << " reports";
  // A full pending set still takes new events, and they complete as before.
  agent.write(FileChangeEvent(150, "/srv/w/late.txt"));
  EXPECT_TRUE(Eventually([&] { return AnyCommandMentions(agent, "/srv/w/late.txt"); }));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

TEST(AgentProcess, ReadsRecordsFromAStreamSocket) {
  AgentProcess agent({.extraSettings = R"("flush_interval_msecs":20)", .stdinSocket = true});
  agent.write(FileChangeEvent(9, "/srv/w/sock.txt"));
  ASSERT_TRUE(Eventually([&] { return AnyCommandMentions(agent, "/srv/w/sock.txt"); }));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

}  // namespace
}  // namespace quelby::testing
