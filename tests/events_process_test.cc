// From audit records to work, through the real process: the command files it leaves in the
// queue directory and the process-start notices it sends to the main agent.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/agent_process.h"
#include "support/audit_lines.h"
#include "support/notice_sink.h"

namespace quelby::testing {
namespace {

using namespace std::chrono_literals;

// One command file as found in the queue directory, taken apart.
struct CommandFile {
  std::string name;
  std::int64_t timestamp = 0;
  bool deltaOnly = false;
  std::multiset<std::string> directives;  // each {"target":{...}}, in no particular order
  mode_t mode = 0;
  struct timespec mtime {};
};

// Reads and checks the whole document form of a command file; fails the test when anything
// outside the directives differs.
std::optional<CommandFile> readCommandFile(const std::string& dir, const std::string& name) {
  static const std::regex kDocument(
      R"re(^\{"commands":\[\{"@timestamp":([1-9]\d*),"trace":\{"id":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})","context":\{"type":"auditd"\}\},"task":"sync","directives":\[(.*)\],"settings":(\{"delta_only":true\}|\{\})\}\]\}$)re");
  static const std::regex kDirective(R"re(\{"target":\{[^{}]*\}\})re");
  const std::string bytes = ReadFile(dir + "/" + name);
  std::smatch m;
  if (!std::regex_match(bytes, m, kDocument)) {
    ADD_FAILURE() << name << " is not a command document: " << bytes;
    return std::nullopt;
  }
  CommandFile f;
  f.name = name;
  f.timestamp = std::stoll(m[1].str());
  f.deltaOnly = m[4].str() != "{}";
  EXPECT_EQ(name, "auditd-" + m[1].str() + "-" + m[2].str() + ".json");
  const std::string list = m[3].str();
  std::string rebuilt;
  for (std::sregex_iterator it(list.begin(), list.end(), kDirective), end; it != end; ++it) {
    if (!rebuilt.empty()) rebuilt += ",";
    rebuilt += it->str();
    f.directives.insert(it->str());
  }
  EXPECT_EQ(rebuilt, list) << "directives hold something else";
  struct stat st {};
  EXPECT_EQ(::stat((dir + "/" + name).c_str(), &st), 0);
  f.mode = st.st_mode & 07777;
  f.mtime = st.st_mtim;
  return f;
}

std::vector<CommandFile> readCommandFiles(const AgentProcess& agent) {
  std::vector<CommandFile> files;
  for (const auto& name : agent.commandFiles()) {
    if (auto f = readCommandFile(agent.queueDir(), name)) files.push_back(*f);
  }
  return files;
}

std::string pathTarget(const std::string& p) {
  return R"({"target":{"path":")" + p + R"("}})";
}
std::string dirTarget(const std::string& d, bool shallow) {
  return R"({"target":{"directory":")" + d + (shallow ? R"(","shallow":true}})" : R"("}})");
}

std::string captureText() {
  return ReadFile(std::string(QUELBY_SOURCE_DIR) + "/tests/data/audit_capture.log");
}

bool reportMatches(const std::string& report, const std::map<std::string, long long>& counters) {
  for (const auto& [name, value] : counters) {
    if (JsonInt(report, name) != value) return false;
  }
  return true;
}

// Waits for a telemetry report holding `counters`, then for the report after it. Counters are
// raised as a handler starts; the tick after the one that showed them comes long after those
// handlers have recorded their paths, and the process offers nothing closer to observe.
bool waitUntilHandled(const NoticeSink& sink, const std::map<std::string, long long>& counters) {
  std::size_t seen = 0;
  const bool shown = Eventually([&] {
    const auto reports = sink.requests("Auditd.Telemetry");
    seen = reports.size();
    return !reports.empty() && reportMatches(reports.back(), counters);
  });
  if (!shown) return false;
  return Eventually([&] { return sink.requests("Auditd.Telemetry").size() > seen; });
}

const std::string kWatched = "/srv/quelby-fixture/watched/";

// What the capture leaves pending when no file is covered by its directory: the second write
// to notes.txt finds it pending, the old names of both renames are deletions, the unlinkat is
// a discarded call and the failed execve is not a change.
const std::multiset<std::string> kCaptureDelta = {
    pathTarget(kWatched + "notes.txt"),
    dirTarget(kWatched + "reports", true),
    pathTarget(kWatched + "reports/q3.txt"),
    pathTarget(kWatched + "archive/draft.txt"),
};
const std::multiset<std::string> kCaptureFull = {
    pathTarget(kWatched + "notes-old.txt"),
    dirTarget(kWatched + "archive", false),
};

// Counters once every event of the capture is handled. The daemon-start record and the
// user-space records have no end-of-event record and stay pending.
const std::map<std::string, long long> kCaptureCounters = {
    {"audit_records", 59},      {"file_mutation_events", 8},  {"file_mutation_events_dropped", 1},
    {"process_events", 2},      {"internal_audit_events", 1}, {"external_events", 1},
    {"daemon_start_events", 0}, {"incomplete_events", 0},     {"commands_enqueued", 0},
};

// The capture from the real audit daemon, handled by the real process, its batch written when
// the process ends: by a terminating signal, or by the fatal exit on an over-long input line.
TEST(EventsProcess, CapturedStreamBecomesTwoCommandFilesAndOneNotice) {
  struct Ending {
    const char* name;
    bool overlongLine;  // else SIGTERM
    int status;
  };
  for (const Ending& ending : {Ending{"terminate", false, 0}, Ending{"over-long line", true, 1}}) {
    SCOPED_TRACE(ending.name);
    // No directory cache, so no file hangs on the order its directory's event is handled in;
    // the timer never flushes during the test.
    AgentProcess agent({.extraSettings = R"("directory_buffer":0,"flush_interval_msecs":3600000,)"
                                         R"("telemetry_interval_secs":1)"});
    NoticeSink& sink = agent.sink();
    agent.write(captureText());
    ASSERT_TRUE(waitUntilHandled(sink, kCaptureCounters))
        << (sink.requests("Auditd.Telemetry").empty() ? std::string("no report")
                                                      : sink.requests("Auditd.Telemetry").back());
    EXPECT_TRUE(agent.commandFiles().empty()) << "written before the process ended";

    if (ending.overlongLine) {
      agent.write(std::string(65536, 'y') + "\n");
    } else {
      agent.signal(SIGTERM);
    }
    ASSERT_EQ(agent.waitExit(), ending.status) << agent.log();
    if (ending.overlongLine) {
      EXPECT_EQ(agent.logLines(R"("msg":"Unable to read input")").size(), 1u) << agent.log();
    }
    EXPECT_EQ(agent.logLines("Error enqueuing command").size(), 0u) << agent.log();

    const auto files = readCommandFiles(agent);
    ASSERT_EQ(files.size(), 2u);
    const auto delta = files[0].deltaOnly ? files[0] : files[1];
    const auto full = files[0].deltaOnly ? files[1] : files[0];
    ASSERT_TRUE(delta.deltaOnly);
    ASSERT_FALSE(full.deltaOnly);
    EXPECT_EQ(delta.directives, kCaptureDelta);
    EXPECT_EQ(full.directives, kCaptureFull);
    for (const auto& f : files) EXPECT_EQ(f.mode, 0600u) << f.name;
    // The delta file is written first: its command's time and its file's time come no later.
    EXPECT_LE(delta.timestamp, full.timestamp);
    EXPECT_TRUE(
        delta.mtime.tv_sec < full.mtime.tv_sec ||
        (delta.mtime.tv_sec == full.mtime.tv_sec && delta.mtime.tv_nsec <= full.mtime.tv_nsec));

    // Only the successful execve by uid 1500 is reported; the failed one is not. The capture's
    // daemon-start record never completes, so the one daemon-start notice is the start-up's.
    EXPECT_EQ(
        sink.requests("Auditd.ProcessStart"),
        (std::vector<std::string>{
            R"({"method":"Auditd.ProcessStart","params":[{"pid":6148,"ppid":6142,"uid":1500}],"id":0})"}));
    EXPECT_EQ(
        sink.requests("Auditd.DaemonStart"),
        (std::vector<std::string>{R"({"method":"Auditd.DaemonStart","params":[null],"id":0})"}));
  }
}

// Text an ordinary user chose, recorded from the real audit daemon (scripts/capture-audit-fixture
// --user-text): directories named 2024 and "a b" and one whose name ends in a backslash, files
// named cafe, type=CWD, a UTF-8 name and one ending in a backslash, a file created from within
// the backslash directory, a program named akey=bkey= and one run with the argument
// type=DAEMON_START. Each change is synced by its own name and each program start is reported;
// none of the text makes a record into another.
TEST(EventsProcess, CapturedUserTextIsSyncedAndReportedAsWritten) {
  AgentProcess agent({.extraSettings = R"("directory_buffer":0,"flush_interval_msecs":3600000,)"
                                       R"("telemetry_interval_secs":1)"});
  NoticeSink& sink = agent.sink();
  agent.write(ReadFile(std::string(QUELBY_SOURCE_DIR) + "/tests/data/audit_capture_user_text.log"));
  // Eight changes, six program starts, the ping, and the daemon registering itself; the
  // daemon-start record has no end-of-event record and stays pending.
  const std::map<std::string, long long> counters = {
      {"audit_records", 77},      {"file_mutation_events", 8},  {"file_mutation_events_dropped", 0},
      {"process_events", 6},      {"internal_audit_events", 1}, {"external_events", 1},
      {"daemon_start_events", 0}, {"incomplete_events", 0},     {"commands_enqueued", 0},
  };
  ASSERT_TRUE(waitUntilHandled(sink, counters))
      << (sink.requests("Auditd.Telemetry").empty() ? std::string("no report")
                                                    : sink.requests("Auditd.Telemetry").back());
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.waitExit(), 0) << agent.log();

  const std::string user = kWatched + "user/";
  const auto files = readCommandFiles(agent);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].deltaOnly);
  EXPECT_EQ(files[0].directives, (std::multiset<std::string>{
                                     dirTarget(user + "2024", true),
                                     pathTarget(user + "cafe"),
                                     pathTarget(user + "type=CWD"),
                                     pathTarget(user + "x\\\\"),
                                     dirTarget(user + "a b", true),
                                     pathTarget(user + "\xC3\xA9t\xC3\xA9"),
                                     dirTarget(user + "w\\\\", true),
                                     pathTarget(user + "w\\\\/inside.txt"),
                                 }));

  // The shell, three mkdirs, akey=bkey= and /bin/true, all run by uid 1500; in any order.
  auto notices = sink.requests("Auditd.ProcessStart");
  std::sort(notices.begin(), notices.end());
  auto notice = [](int pid, int ppid) {
    return R"({"method":"Auditd.ProcessStart","params":[{"pid":)" + std::to_string(pid) +
           R"(,"ppid":)" + std::to_string(ppid) + R"(,"uid":1500}],"id":0})";
  };
  std::vector<std::string> want = {notice(27511, 27510), notice(27514, 27511),
                                   notice(27515, 27511), notice(27517, 27511),
                                   notice(27521, 27511), notice(27522, 27511)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(notices, want);
  EXPECT_EQ(
      sink.requests("Auditd.DaemonStart"),
      (std::vector<std::string>{R"({"method":"Auditd.DaemonStart","params":[null],"id":0})"}));
}

// A missing queue directory keeps the batch waiting: one error entry, no file, no count, and the
// path is written with the next batch once the directory is back.
TEST(EventsProcess, MissingQueueDirectoryKeepsTheBatchUntilItIsBack) {
  AgentProcess agent({.extraSettings = R"("cmd_batch_size":1,"flush_interval_msecs":3600000,)"
                                       R"("telemetry_interval_secs":1)"});
  NoticeSink& sink = agent.sink();
  std::filesystem::remove(agent.queueDir());
  agent.write(FileChangeEvent(1, "/srv/w/lost.txt"));
  ASSERT_TRUE(agent.waitForLog("Error enqueuing command"));
  ASSERT_TRUE(waitUntilHandled(sink, {{"file_mutation_events", 1}}));
  for (const auto& r : sink.requests("Auditd.Telemetry"))
    EXPECT_EQ(JsonInt(r, "commands_enqueued"), 0);
  const auto errors = agent.logLines(R"("msg":"Error enqueuing command")");
  ASSERT_EQ(errors.size(), 1u) << agent.log();
  EXPECT_NE(errors[0].find(R"("level":"error")"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("No such file or directory"), std::string::npos) << errors[0];
  EXPECT_FALSE(std::filesystem::exists(agent.queueDir())) << "the writer created the directory";

  // Once the directory is back, the next flush writes the path that waited, then the next one,
  // each in a file of at most a batch (here one path).
  std::filesystem::create_directory(agent.queueDir());
  agent.write(FileChangeEvent(2, "/srv/w/kept.txt"));
  ASSERT_TRUE(Eventually([&] { return agent.commandFiles().size() == 2; }));
  ASSERT_TRUE(Eventually([&] {
    const auto reports = sink.requests("Auditd.Telemetry");
    return !reports.empty() && JsonInt(reports.back(), "commands_enqueued") == 2;
  }));
  const auto files = readCommandFiles(agent);
  ASSERT_EQ(files.size(), 2u);
  std::multiset<std::string> directives;
  for (const auto& f : files) directives.insert(f.directives.begin(), f.directives.end());
  EXPECT_EQ(directives, (std::multiset<std::string>{pathTarget("/srv/w/lost.txt"),
                                                    pathTarget("/srv/w/kept.txt")}));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
  EXPECT_EQ(agent.logLines("Error enqueuing command").size(), 1u) << agent.log();
}

// A queue directory that is a symbolic link is not followed: no command file lands where it
// points, the failure is logged, and the process goes on.
TEST(EventsProcess, QueueDirectoryThatIsALinkIsNotFollowed) {
  AgentProcess agent({.extraSettings = R"("cmd_batch_size":1,"flush_interval_msecs":3600000)"});
  TempDir elsewhere;
  std::filesystem::remove(agent.queueDir());
  std::filesystem::create_directory_symlink(elsewhere.path(), agent.queueDir());
  agent.write(FileChangeEvent(1, "/srv/w/redirected.txt"));
  ASSERT_TRUE(agent.waitForLog("Error enqueuing command")) << agent.log();
  const auto errors = agent.logLines(R"("msg":"Error enqueuing command")");
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors[0].find("is a symbolic link"), std::string::npos) << errors[0];
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path())) << "the terminate flush followed it";
}

// With a batch size of one, each accepted path starts its own flush, the timer far away.
TEST(EventsProcess, BatchSizeOneWritesAFilePerPath) {
  AgentProcess agent({.extraSettings = R"("cmd_batch_size":1,"flush_interval_msecs":3600000)"});
  std::multiset<std::string> expected;
  for (int i = 1; i <= 5; ++i) {
    const std::string path = "/srv/w/f" + std::to_string(i) + ".txt";
    expected.insert(pathTarget(path));
    agent.write(FileChangeEvent(i, path));
    // One event at a time: two paths pending together could share the first flush.
    ASSERT_TRUE(Eventually([&] {
      return agent.commandFiles().size() == static_cast<std::size_t>(i);
    })) << "after "
        << path;
  }
  std::multiset<std::string> written;
  for (const auto& f : readCommandFiles(agent)) {
    EXPECT_TRUE(f.deltaOnly) << f.name;
    EXPECT_EQ(f.directives.size(), 1u) << f.name;
    written.insert(f.directives.begin(), f.directives.end());
  }
  EXPECT_EQ(written, expected);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
  EXPECT_EQ(agent.commandFiles().size(), 5u) << "the terminate flush found something left";
}

}  // namespace
}  // namespace quelby::testing
