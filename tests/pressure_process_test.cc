// The real process on a bad day: bursts of notices, a slow main agent, settings reloaded in a
// loop. Work it accepted must arrive, late rather than never, and no slow part may hold up the
// rest.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_process.h"
#include "support/audit_lines.h"
#include "support/notice_sink.h"
#include "support/temp_dir.h"

namespace quelby::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// How often each path occurs in the command files, after checking that every file there is a
// whole command document (an empty or cut one would be read as a command). With `partial`, a file
// that is not whole yet (one being written, or a failed one about to be removed) sets it instead
// of failing the test.
std::map<std::string, int> pathsInCommandFiles(const AgentProcess& agent, bool* partial = nullptr) {
  std::map<std::string, int> seen;
  for (const auto& name : agent.commandFiles()) {
    const std::string bytes = ReadFile(agent.queueDir() + "/" + name);
    boost::system::error_code ec;
    const json::value doc = json::parse(bytes, ec);
    const json::array* commands = nullptr;
    if (!ec && doc.is_object() && doc.as_object().contains("commands")) {
      commands = doc.as_object().at("commands").if_array();
    }
    const json::object* command =
        commands != nullptr && commands->size() == 1 ? commands->at(0).if_object() : nullptr;
    if (command == nullptr || command->size() != 5 || !command->contains("directives") ||
        !command->at("directives").is_array() || command->at("directives").as_array().empty()) {
      if (partial != nullptr) {
        *partial = true;
      } else {
        ADD_FAILURE() << name << " is not a whole command document: \"" << bytes.substr(0, 200)
                      << "\"";
      }
      continue;
    }
    for (const auto& d : command->at("directives").as_array()) {
      const auto& target = d.at("target").as_object();
      if (const auto* p = target.if_contains("path")) ++seen[std::string(p->as_string())];
    }
  }
  return seen;
}

// Waits until each of `paths` is in a command file, then checks each is there exactly once and
// every file is whole: nothing is left to write by then, so no file can still be under way.
void expectEachPathWrittenOnce(const AgentProcess& agent, const std::vector<std::string>& paths) {
  std::map<std::string, int> seen;
  const bool all = Eventually([&] {
    bool partial = false;
    seen = pathsInCommandFiles(agent, &partial);
    if (partial) return false;
    for (const auto& p : paths) {
      if (seen.count(p) == 0) return false;
    }
    return true;
  });
  seen = pathsInCommandFiles(agent);
  std::size_t missing = 0;
  for (const auto& p : paths) {
    if (seen.count(p) == 0) {
      ++missing;
    } else {
      EXPECT_EQ(seen[p], 1) << p;
    }
  }
  EXPECT_TRUE(all) << missing << " of " << paths.size() << " paths never written";
}

// Writes `starts` program starts (pids 10000 on) in one burst and checks that each pid is
// reported once, within a minute.
void expectABurstOfStartsReported(AgentProcess& agent, int starts) {
  std::string feed;
  for (int i = 0; i < starts; ++i) feed += ProcessStartEvent(1000 + i, 10000 + i);
  agent.write(feed);

  const auto reported = [&] { return agent.sink().requests("Auditd.ProcessStart"); };
  ASSERT_TRUE(
      Eventually([&] { return reported().size() >= static_cast<std::size_t>(starts); }, 60s))
      << reported().size() << " of " << starts;
  std::set<long long> pids;
  for (const auto& r : reported()) pids.insert(JsonInt(r, "pid"));
  ASSERT_EQ(pids.size(), static_cast<std::size_t>(starts));
  EXPECT_EQ(*pids.begin(), 10000);
  EXPECT_EQ(*pids.rbegin(), 10000 + starts - 1);
}

TEST(PressureProcess, ABurstOfProgramStartsReachesASlowMainAgentWhole) {
  AgentProcess agent({.sinkReplyDelay = 5ms});
  expectABurstOfStartsReported(agent, 1000);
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

// The queue directory goes missing, read-only and full in turn, each time repaired after a while.
// Every path accepted meanwhile is written by a later flush, and no empty or cut file is left.
TEST(PressureProcess, PathsOutliveATemporarilyBrokenQueueDirectory) {
  TempDir control;
  const std::string faults = control.file("faults");
  AgentProcess agent({.extraSettings = R"("flush_interval_msecs":100,"log_level":"info")",
                      .extraArgs = {"--queue-faults", faults}});
  const std::string away = agent.queueDir() + ".away";
  struct Phase {
    const char* name;
    std::function<void()> breakIt;
    std::function<void()> repair;
  };
  const std::vector<Phase> phases = {
      {"missing", [&] { std::filesystem::rename(agent.queueDir(), away); },
       [&] { std::filesystem::rename(away, agent.queueDir()); }},
      {"readonly", [&] { WriteFile(faults, "readonly"); }, [&] { WriteFile(faults, ""); }},
      {"full", [&] { WriteFile(faults, "full"); }, [&] { WriteFile(faults, ""); }},
  };
  std::vector<std::string> paths;
  int serial = 1;
  // Every failed write leaves a line here; the log says them once a minute.
  auto failures = [&] {
    const std::string text = ReadFile(faults + ".failures");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  for (const auto& phase : phases) {
    const std::size_t failuresBefore = failures();
    phase.breakIt();
    for (int i = 0; i < 20; ++i) {
      paths.push_back("/srv/w/" + std::string(phase.name) + std::to_string(i));
      agent.write(FileChangeEvent(serial++, paths.back()));
    }
    // A few failed flushes, retried at their own pace, before the repair.
    ASSERT_TRUE(Eventually([&] { return failures() >= failuresBefore + 2; })) << phase.name;
    phase.repair();
  }
  expectEachPathWrittenOnce(agent, paths);

  // The first failure is said at once, the others within the minute are held back; writing
  // again is said once.
  const auto errors = agent.logLines("Error enqueuing command");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(std::regex_search(errors[0], std::regex(R"("paths":[1-9]\d*)"))) << errors[0];
  EXPECT_TRUE(std::regex_search(errors[0], std::regex(R"("count":1\b)"))) << errors[0];
  const auto again = agent.logLines("Enqueuing commands works again");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(std::regex_search(again[0], std::regex(R"("count":[1-9]\d*)"))) << again[0];
  EXPECT_TRUE(agent.logLines("Pending syncs dropped").empty());
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

// A queue directory on a small disk that the main agent keeps emptying: the paths that waited
// while it was full go out in files that fit once room comes back, each exactly once, or are
// counted as dropped.
TEST(PressureProcess, ASmallDiskTheMainAgentEmptiesTakesEveryPath) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  // This thread (and the process it starts) gets mounts of its own.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << std::strerror(errno);
  AgentProcess agent({.extraSettings = R"("flush_interval_msecs":100)"});
  const std::string queue = agent.queueDir();
  ASSERT_EQ(::mount("tmpfs", queue.c_str(), "tmpfs", 0, "size=48k,mode=0700"), 0)
      << std::strerror(errno);
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{queue};
  {
    // The disk full before the first path comes.
    std::ofstream filler(queue + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) filler.flush();
  }

  constexpr int kPaths = 3000;
  std::set<std::string> wanted;
  std::string input;
  for (int i = 0; i < kPaths; ++i) {
    const std::string path = "/srv/w/disk/file-" + std::to_string(100000 + i);
    wanted.insert(path);
    input += FileChangeEvent(i + 1, path);
  }
  agent.write(input);
  ASSERT_TRUE(Eventually([&] { return agent.unreadInput() == 0; }));
  ASSERT_TRUE(agent.waitForLog("Error enqueuing command"));

  // Room comes back; the main agent takes every whole file as it comes.
  std::filesystem::remove(queue + "/filler");
  const auto roomBack = std::chrono::steady_clock::now();
  std::map<std::string, int> seen;
  std::size_t files = 0;
  auto dropped = [&] {
    std::size_t n = 0;
    for (const auto& line : agent.logLines("Pending syncs dropped")) {
      n += static_cast<std::size_t>(JsonInt(line, "paths"));
    }
    return n;
  };
  while (seen.size() + dropped() < wanted.size() &&
         std::chrono::steady_clock::now() - roomBack < 30s) {
    for (const auto& e : std::filesystem::directory_iterator(queue)) {
      boost::system::error_code ec;
      const json::value doc = json::parse(ReadFile(e.path().string()), ec);
      if (ec) continue;  // still being written, or a failed one about to go
      for (const auto& d : doc.at("commands").as_array().at(0).at("directives").as_array()) {
        ++seen[std::string(d.at("target").at("path").as_string())];
      }
      ++files;
      std::filesystem::remove(e.path());
    }
    std::this_thread::sleep_for(20ms);  // the main agent's pace
  }
  const auto took = std::chrono::steady_clock::now() - roomBack;
  ::testing::Test::RecordProperty(
      "ms_to_all_paths",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ::testing::Test::RecordProperty("files", static_cast<int>(files));
  EXPECT_EQ(seen.size() + dropped(), wanted.size())
      << seen.size() << " written, " << dropped() << " dropped, in " << files << " files";
  for (const auto& [path, times] : seen) {
    EXPECT_EQ(wanted.count(path), 1u) << path;
    EXPECT_EQ(times, 1) << path;
  }
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

// A command directory that hangs holds up the writing and nothing else: notices, reports and the
// acceptance of new paths go on, the paths are written once it recovers, and a terminate while it
// hangs still ends the process, after a bounded wait.
TEST(PressureProcess, AFrozenQueueDirectoryStopsOnlyTheWriting) {
  TempDir control;
  const std::string faults = control.file("faults");
  AgentProcess agent({.extraSettings = R"("flush_interval_msecs":100,"telemetry_interval_secs":1,)"
                                       R"("cmd_batch_size":1,"log_level":"trace")",
                      .extraArgs = {"--queue-faults", faults, "--ping-ms", "50"}});
  WriteFile(faults, "hang");
  std::vector<std::string> paths = {"/srv/w/frozen0"};
  agent.write(FileChangeEvent(1, paths.back()));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(faults + ".hung"); }));

  // While the writer is stuck: more paths (each a full batch), program starts, reports.
  const std::size_t reports = agent.sink().requests("Auditd.Telemetry").size();
  for (int i = 1; i <= 50; ++i) {
    paths.push_back("/srv/w/frozen" + std::to_string(i));
    agent.write(FileChangeEvent(1 + i, paths.back()) + ProcessStartEvent(100 + i, 20000 + i));
  }
  EXPECT_TRUE(
      Eventually([&] { return agent.sink().requests("Auditd.ProcessStart").size() == 50; }));
  EXPECT_TRUE(
      Eventually([&] { return agent.sink().requests("Auditd.Telemetry").size() >= reports + 2; }));
  const auto last = agent.sink().requests("Auditd.Telemetry").back();
  EXPECT_EQ(JsonInt(last, "file_mutation_events"), 51) << last;
  EXPECT_TRUE(agent.commandFiles().empty());

  WriteFile(faults, "");
  expectEachPathWrittenOnce(agent, paths);

  // Frozen again when the terminate comes: one path held by the hung write, two more pending.
  // Every one of them is counted as not written.
  std::filesystem::remove(faults + ".hung");
  WriteFile(faults, "hang");
  agent.write(FileChangeEvent(100, "/srv/w/at-the-end"));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(faults + ".hung"); }));
  agent.write(FileChangeEvent(101, "/srv/w/after-1") + FileChangeEvent(102, "/srv/w/after-2"));
  ASSERT_TRUE(Eventually([&] { return agent.unreadInput() == 0; }));  // read: handled at the end
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
  const auto timedOut = agent.logLines("Final flush timed out");
  ASSERT_EQ(timedOut.size(), 1u) << agent.log();
  EXPECT_NE(timedOut[0].find(R"("paths":3,)"), std::string::npos) << timedOut[0];
  EXPECT_EQ(agent.logLines("Signal received - terminating").size(), 1u);
}

// With room for a single batch of events in the task pool, a burst waits in the event queue and
// the main loop hands it on a batch at a time, woken as each one ends: no flush tick (an hour
// apart here) is needed to move it, and every program start is reported.
TEST(PressureProcess, ABurstBeyondThePoolsRoomIsHandedOnAsBatchesEnd) {
  AgentProcess agent(
      {.extraSettings = R"("flush_interval_msecs":3600000)", .extraArgs = {"--event-tasks", "1"}});
  expectABurstOfStartsReported(agent, 2000);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

// Whatever the process has read when it is told to end is handled and written: the lines still
// queued, the events not yet handed on. Ended by a terminate, or by the fatal end on an over-long
// line that follows the events.
TEST(PressureProcess, EveryPathReadBeforeTheEndIsWritten) {
  struct Ending {
    const char* name;
    bool overlongLine;
    int status;
  };
  for (const Ending ending : {Ending{"terminate", false, 0}, Ending{"over-long line", true, 1}}) {
    AgentProcess agent({.extraSettings = R"("flush_interval_msecs":3600000)"});
    constexpr int kEvents = 5000;  // 25,000 lines: the line queue holds them all
    std::string feed;
    std::vector<std::string> paths;
    for (int i = 0; i < kEvents; ++i) {
      paths.push_back("/srv/w/fast" + std::to_string(i));
      feed += FileChangeEvent(1 + i, paths.back());
    }
    if (ending.overlongLine) feed += std::string(70000, 'x') + "\n";
    agent.write(feed);
    if (!ending.overlongLine) {
      // Ended the moment the last byte has been read, before it can have been handled.
      ASSERT_TRUE(Eventually([&] { return agent.unreadInput() == 0; })) << ending.name;
      agent.signal(SIGTERM);
    }
    EXPECT_EQ(agent.waitExit(), ending.status) << ending.name;
    std::map<std::string, int> seen = pathsInCommandFiles(agent);
    std::size_t missing = 0;
    for (const auto& p : paths) missing += seen.count(p) == 0 ? 1 : 0;
    EXPECT_EQ(missing, 0u) << ending.name;
    EXPECT_TRUE(agent.logLines("Input abandoned at shutdown").empty()) << ending.name;
  }
}

}  // namespace
}  // namespace quelby::testing
