// The telemetry report and the ping as the running process produces them: the report's members
// and values as the main agent receives them, held against what was fed on standard input and
// against the kernel's own figures for the process.
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/agent_process.h"
#include "support/notice_sink.h"
#include "support/telemetry_report.h"
#include "telemetry.h"

namespace quelby::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Wall-clock milliseconds since the epoch, on the same scale as the start_time and last_heard_
// members the report carries.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An audit header with a fixed timestamp. Records sharing a serial form one event, so each event
// below uses its own serial.
std::string hdr(int serial) {
  return "msg=audit(1700000000.100:" + std::to_string(serial) + "):";
}

// One event of each kind the dispatcher tells apart: 20 records in all, since EXECVE and
// PROCTITLE lines are not record types the parser keeps.
const std::string kFileCreated =
    "type=SYSCALL " + hdr(101) +
    " arch=c000003e syscall=257 success=yes exit=3 ppid=1 pid=4242 auid=1000 uid=1000 "
    "comm=\"touch\" exe=\"/usr/bin/touch\" key=\"quelby_filemon\"\n"
    "type=CWD " +
    hdr(101) +
    " cwd=\"/srv/w\"\n"
    "type=PATH " +
    hdr(101) +
    " item=0 name=\"/srv/w/\" inode=1 dev=08:01 mode=040755 nametype=PARENT\n"
    "type=PATH " +
    hdr(101) +
    " item=1 name=\"/srv/w/new.txt\" inode=2 dev=08:01 mode=0100644 nametype=CREATE\n"
    "type=EOE " +
    hdr(101) + "\n";
// unlink is discarded by default: counted, sampled, dropped.
const std::string kFileUnlinked =
    "type=SYSCALL " + hdr(102) +
    " arch=c000003e syscall=87 success=yes exit=0 ppid=1 pid=4243 auid=1000 uid=1000 "
    "comm=\"rm\" exe=\"/usr/bin/rm\" key=\"quelby_filemon\"\n"
    "type=CWD " +
    hdr(102) +
    " cwd=\"/srv/w\"\n"
    "type=PATH " +
    hdr(102) +
    " item=0 name=\"/srv/w/\" inode=1 dev=08:01 mode=040755 nametype=PARENT\n"
    "type=PATH " +
    hdr(102) +
    " item=1 name=\"/srv/w/old.txt\" inode=3 dev=08:01 mode=0100644 nametype=DELETE\n"
    "type=EOE " +
    hdr(102) + "\n";
// An execve by user 1500. The test expects it as the only ProcessStart sent to the main agent and
// as the one process event.
const std::string kExecByUser =
    "type=SYSCALL " + hdr(103) +
    " arch=c000003e syscall=59 success=yes exit=0 ppid=5149 pid=5150 auid=1500 uid=1500 "
    "comm=\"true\" exe=\"/usr/bin/true\" key=\"quelby_procmon\"\n"
    "type=EXECVE " +
    hdr(103) +
    " argc=1 a0=\"/bin/true\"\n"
    "type=CWD " +
    hdr(103) +
    " cwd=\"/\"\n"
    "type=PATH " +
    hdr(103) +
    " item=0 name=\"/bin/true\" inode=4 dev=08:01 mode=0100755 nametype=NORMAL\n"
    "type=EOE " +
    hdr(103) + "\n";
// An event whose key is (null). The test counts it as the one external event, which also sets
// last_heard_external.
const std::string kWithoutKey =
    "type=SYSCALL " + hdr(104) +
    " arch=c000003e syscall=44 success=yes exit=60 ppid=1 pid=600 auid=4294967295 uid=0 "
    "comm=\"auditd\" exe=\"/usr/sbin/auditd\" key=(null)\n"
    "type=PROCTITLE " +
    hdr(104) +
    " proctitle=617564697464\n"
    "type=EOE " +
    hdr(104) + "\n";
// An open of the ping file under the internal audit key. The test counts it as the one internal
// audit event, which sets last_heard_internal_audit.
const std::string kPingCameBack =
    "type=SYSCALL " + hdr(105) +
    " arch=c000003e syscall=257 success=yes exit=3 ppid=1 pid=777 auid=4294967295 uid=0 "
    "comm=\"agent-sandbox\" exe=\"/opt/agent-sandbox\" key=\"quelby_audit\"\n"
    "type=CWD " +
    hdr(105) +
    " cwd=\"/\"\n"
    "type=PATH " +
    hdr(105) +
    " item=0 name=\"/var/cache/q/auditd-ping\" inode=5 dev=08:01 mode=0100644 nametype=NORMAL\n"
    "type=EOE " +
    hdr(105) + "\n";
// Kept records per event, in feeding order: 5 for the create, 5 for the unlink, 4 for the exec
// without its EXECVE line, 2 for the keyless event without PROCTITLE, and 4 for the ping.
constexpr std::int64_t kFedRecords = 5 + 5 + 4 + 2 + 4;

// Keeps the raw line beside the parsed object, since some checks compare exact bytes such as
// member order and the syscalls text.
struct Received {
  std::string line;
  json::object report;
};

// The first report, from the `from`-th on, that satisfies `pred`.
std::optional<Received> waitReport(const NoticeSink& sink,
                                   const std::function<bool(const json::object&)>& pred,
                                   std::size_t from = 0) {
  // Filled inside the predicate given to Eventually. If Eventually gives up, it stays empty and
  // callers assert on that.
  std::optional<Received> found;
  Eventually([&] {
    const auto lines = sink.requests("Auditd.Telemetry");
    // Starting at `from` skips reports already received, so a caller can demand a report sent
    // after some point.
    for (std::size_t i = from; i < lines.size(); ++i) {
      json::object r = ReportOf(lines[i]);
      if (pred(r)) {
        found = Received{lines[i], std::move(r)};
        return true;
      }
    }
    return false;
  });
  return found;
}

// Passed as `from` to waitReport to wait for a report newer than any seen so far.
std::size_t reportCount(const NoticeSink& sink) {
  return sink.requests("Auditd.Telemetry").size();
}

// The fourteen counters every report carries, present and zero even before any input.
const std::vector<std::string> kCounterNames = {
    "stdin_buffer",      "stdin_dropped",        "expired_events",
    "incomplete_events", "daemon_start_events",  "internal_audit_events",
    "process_events",    "file_mutation_events", "file_mutation_events_dropped",
    "external_events",   "audit_records",        "commands_received",
    "commands_enqueued", "rpc_publish_errors"};

// The report's members by name; a member sent twice would show as a repeated name.
std::vector<std::string> expectedMembers(const std::vector<std::string>& lastHeard) {
  std::vector<std::string> names = kCounterNames;
  for (const auto& n : {"version", "health", "settings", "syscalls"}) names.push_back(n);
  for (const auto& n : lastHeard) names.push_back("last_heard_" + n);
  // Sorted, which matches the report's own order: the first report's line begins with
  // audit_records and ends with version.
  std::sort(names.begin(), names.end());
  return names;
}

// The health snapshot against the kernel's figures for the process, read after the report
// arrived at `receivedMs`.
void expectHealthAgreesWithKernel(const json::object& health, pid_t pid, std::int64_t receivedMs) {
  // Read after the report arrived, so these figures are no earlier than the agent's snapshot.
  const KernelFigures k = ReadKernelFigures(pid);
  EXPECT_THAT(MemberNames(health),
              ElementsAre("start_time", "uptime_sec", "memory", "cpu_percent", "cpu_average"));
  const std::int64_t start = IntMember(health, "start_time");
  EXPECT_EQ(start, k.startMs);
  // A multiple of 1000 means the start time is given in whole seconds, expressed in milliseconds.
  EXPECT_EQ(start % 1000, 0);
  const std::int64_t uptime = IntMember(health, "uptime_sec");
  EXPECT_GE(uptime, 0);
  // Uptime cannot exceed the time from start to receipt. For example, a start of 1000 ms and
  // receipt at 5600 ms allows at most 4 s.
  EXPECT_LE(uptime, (receivedMs - start) / 1000);

  ASSERT_TRUE(health.at("memory").is_object()) << json::serialize(health);
  const json::object& mem = health.at("memory").as_object();
  EXPECT_THAT(MemberNames(mem),
              ElementsAre("rss", "vms", "hwm", "data", "stack", "locked", "swap"));
  const auto page = static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
  const std::int64_t rss = IntMember(mem, "rss");
  const std::int64_t vms = IntMember(mem, "vms");
  // Whole pages expressed in bytes.
  EXPECT_EQ(rss % page, 0);
  EXPECT_EQ(vms % page, 0);
  EXPECT_LE(rss, vms);
  // Memory moves between the snapshot and our reading; the figures must still be the same
  // quantities (bytes, not pages or kilobytes).
  EXPECT_GE(rss, static_cast<std::int64_t>(k.rssBytes / 2));
  EXPECT_LE(rss, static_cast<std::int64_t>(k.rssBytes * 2));
  EXPECT_GE(vms, static_cast<std::int64_t>(k.vmsBytes / 2));
  EXPECT_LE(vms, static_cast<std::int64_t>(k.vmsBytes * 2));
  // The remaining memory members are expected to be reported as zero.
  for (const char* zero : {"hwm", "data", "stack", "locked", "swap"}) {
    EXPECT_EQ(IntMember(mem, zero), 0) << zero;
  }

  const double percent = health.at("cpu_percent").to_number<double>();
  const double average = health.at("cpu_average").to_number<double>();
  EXPECT_GE(percent, 0);
  EXPECT_GE(average, 0);
  // The average covers at least `uptime` seconds, and the CPU time behind it was accounted by
  // the kernel no later than our reading.
  EXPECT_LE(average * static_cast<double>(uptime) / 100, k.cpuSeconds + 1e-9)
      << "cpu_average " << average << " over " << uptime << " s, kernel " << k.cpuSeconds << " s";
}

void expectSettingsInForce(const json::object& settings, const AgentProcess& agent, bool sampling) {
  // Unlike the report's sorted members, the settings members are checked in this exact order.
  EXPECT_THAT(MemberNames(settings),
              ElementsAre("enabled", "log_level", "data_directory", "settings_file", "stdin_buffer",
                          "event_buffer", "flush_interval_msecs", "telemetry_interval_secs",
                          "rpc_inbound_address", "rpc_inbound_port", "rpc_outbound_address",
                          "rpc_outbound_port", "cmd_path", "cmd_batch_size", "directory_ttl_secs",
                          "directory_buffer", "syscall_sampling", "syscall_dis"));
  // The test's own settings (telemetry every 1 s, flush every 20 ms, sampling) plus values it
  // leaves alone. "info" here against "INFO" in the settings shows the level is reported in lower
  // case.
  json::object expected = {{"enabled", true},
                           {"log_level", "info"},
                           {"data_directory", agent.dataDir()},
                           {"settings_file", "settings.json"},
                           {"stdin_buffer", 32768},
                           {"event_buffer", 10000},
                           {"flush_interval_msecs", 20},
                           {"telemetry_interval_secs", 1},
                           {"rpc_inbound_address", "127.0.0.1"},
                           {"rpc_inbound_port", agent.inboundPort()},
                           {"rpc_outbound_address", "127.0.0.1"},
                           {"rpc_outbound_port", agent.outboundPort()},
                           {"cmd_path", agent.queueDir()},
                           {"cmd_batch_size", 1000},
                           {"directory_ttl_secs", 30},
                           {"directory_buffer", 150},
                           {"syscall_sampling", sampling}};
  // Only the listed members are compared by value. syscall_dis is checked separately because its
  // order is not fixed.
  for (const auto& m : expected) {
    EXPECT_EQ(settings.at(m.key()), m.value()) << m.key();
  }
  std::set<std::string> discarded;
  for (const auto& n : settings.at("syscall_dis").as_array()) {
    discarded.emplace(n.as_string());
  }
  EXPECT_EQ(discarded, (std::set<std::string>{"link", "linkat", "symlink", "symlinkat", "unlink",
                                              "unlinkat", "chmod", "fchmod", "rmdir", "setxattr",
                                              "lsetxattr", "fsetxattr"}));
  // The size check catches duplicates, which the set would collapse.
  EXPECT_EQ(settings.at("syscall_dis").as_array().size(), 12u);
}

struct SamplingCase {
  const char* name;
  bool sampling;
  const char* syscalls;  // the member's exact bytes after the events
};

// gtest uses this to name the parameter in failure messages.
void PrintTo(const SamplingCase& c, std::ostream* os) {
  *os << "sampling " << c.name;
}

class ReportThroughProcess : public ::testing::TestWithParam<SamplingCase> {};

TEST_P(ReportThroughProcess, MembersCountersLastHeardAndHealth) {
  const SamplingCase& c = GetParam();
  // The pieces join into JSON members added to the agent's settings; sampling is the only value
  // that varies between the two cases.
  AgentProcess agent({.extraSettings = std::string(R"("telemetry_interval_secs":1,)") +
                                       R"("flush_interval_msecs":20,"log_level":"INFO",)" +
                                       R"("syscall_sampling":)" + (c.sampling ? "true" : "false")});
  NoticeSink& sink = agent.sink();

  // The first report, before anything was fed: all zero, nothing heard, no baseline yet.
  const auto first = waitReport(sink, [](const json::object&) { return true; });
  ASSERT_TRUE(first);
  // Taken after receipt, so it bounds the first report's uptime from above.
  const std::int64_t firstAt = nowMs();
  const std::string version(gAgentVersion);
  // The exact prefix and suffix pin the envelope: method, one params object, id 0, and members in
  // order from audit_records to version.
  EXPECT_THAT(first->line, ::testing::StartsWith(
                               R"({"method":"Auditd.Telemetry","params":[{"audit_records":0,)"));
  EXPECT_THAT(first->line, ::testing::EndsWith(R"("version":")" + version + R"("}],"id":0})"));
  EXPECT_EQ(MemberNames(first->report), expectedMembers({}));
  for (const auto& n : kCounterNames) EXPECT_EQ(IntMember(first->report, n.c_str()), 0) << n;
  EXPECT_THAT(first->line, HasSubstr(R"("syscalls":{})"));
  // Zero on the first report, before any earlier CPU reading exists to compare against.
  EXPECT_EQ(first->report.at("health").at("cpu_percent").to_number<double>(), 0.0);
  expectHealthAgreesWithKernel(first->report.at("health").as_object(), agent.pid(), firstAt);
  expectSettingsInForce(first->report.at("settings").as_object(), agent, c.sampling);

  const std::int64_t fedAt = nowMs();
  // All five events arrive in one write.
  agent.write(kFileCreated + kFileUnlinked + kExecByUser + kWithoutKey + kPingCameBack);
  // Counters only grow: once the records are counted and the command file written, the report
  // must show exactly what was fed.
  const auto after = waitReport(sink, [](const json::object& r) {
    // Waits on both counters because the records and the command file can be counted in different
    // reports.
    return IntMember(r, "audit_records") >= kFedRecords && IntMember(r, "commands_enqueued") >= 1;
  });
  // On timeout, the last report received is printed to help diagnose the failure.
  ASSERT_TRUE(after) << sink.requests("Auditd.Telemetry").back();
  const std::int64_t receivedAt = nowMs();
  const json::object& r = after->report;
  // Only external and internal_audit gain last_heard_ members; file and process events add none.
  EXPECT_EQ(MemberNames(r), expectedMembers({"external", "internal_audit"}));
  // The create and the unlink make two file mutation events, and the unlink is also counted as
  // dropped. One command is enqueued for the created file, and nothing came in over RPC.
  const std::map<std::string, std::int64_t> counts = {
      {"stdin_buffer", 0},      {"stdin_dropped", 0},           {"expired_events", 0},
      {"incomplete_events", 0}, {"daemon_start_events", 0},     {"internal_audit_events", 1},
      {"process_events", 1},    {"file_mutation_events", 2},    {"file_mutation_events_dropped", 1},
      {"external_events", 1},   {"audit_records", kFedRecords}, {"commands_received", 0},
      {"commands_enqueued", 1}, {"rpc_publish_errors", 0}};
  for (const auto& [name, value] : counts) EXPECT_EQ(IntMember(r, name.c_str()), value) << name;
  // Each last_heard_ time lies between feeding and receipt.
  for (const char* heard : {"last_heard_external", "last_heard_internal_audit"}) {
    EXPECT_GE(IntMember(r, heard), fedAt) << heard;
    EXPECT_LE(IntMember(r, heard), receivedAt) << heard;
  }
  // Matching the raw bytes up to the next comma checks the whole syscalls object, including its
  // key order, and shows that another member follows it.
  EXPECT_THAT(after->line, HasSubstr(std::string(R"("syscalls":)") + c.syscalls + ","));
  expectHealthAgreesWithKernel(r.at("health").as_object(), agent.pid(), receivedAt);
  // Uptime never goes backwards from one report to the next.
  EXPECT_GE(IntMember(r.at("health").as_object(), "uptime_sec"),
            IntMember(first->report.at("health").as_object(), "uptime_sec"));

  // What the counters stand for reached the main agent.
  EXPECT_THAT(
      sink.requests("Auditd.ProcessStart"),
      ElementsAre(
          R"({"method":"Auditd.ProcessStart","params":[{"pid":5150,"ppid":5149,"uid":1500}],"id":0})"));
  // Exactly one command file, naming the created path; the dropped unlink leaves no trace in it.
  const auto files = agent.commandFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string command = ReadFile(agent.queueDir() + "/" + files[0]);
  EXPECT_THAT(command, HasSubstr(R"("directives":[{"target":{"path":"/srv/w/new.txt"}}])"));
  EXPECT_THAT(command, Not(HasSubstr("old.txt")));
}

// The name generator uses each case's name, so the two runs end in /On and /Off.
INSTANTIATE_TEST_SUITE_P(Sampling, ReportThroughProcess,
                         ::testing::Values(SamplingCase{"On", true,
                                                        R"({"execve":1,"openat":1,"unlink":1})"},
                                           SamplingCase{"Off", false, "{}"}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(TelemetryProcess, ReloadShowsNewStdinBufferWhileQueueKeepsItsSize) {
  // Starts with a stdin queue of size 2; the test then reloads with a far larger size.
  AgentProcess agent({.extraSettings = R"("telemetry_interval_secs":1,"stdin_buffer":2)"});
  NoticeSink& sink = agent.sink();
  auto stdinBufferIs = [](std::int64_t n) {
    return [n](const json::object& r) {
      return IntMember(r.at("settings").as_object(), "stdin_buffer") == n;
    };
  };
  ASSERT_TRUE(waitReport(sink, stdinBufferIs(2)));

  std::string settings = ReadFile(agent.settingsPath());
  const std::string from = R"("stdin_buffer":2)";
  ASSERT_NE(settings.find(from), std::string::npos) << settings;
  // Edits the settings text in place so every other setting stays as written.
  settings.replace(settings.find(from), from.size(), R"("stdin_buffer":100000)");
  WriteFile(agent.settingsPath(), settings);
  // SIGHUP makes the agent reread its settings; the next report shows the new value.
  agent.signal(SIGHUP);
  const auto reloaded = waitReport(sink, stdinBufferIs(100000));
  ASSERT_TRUE(reloaded);
  const std::int64_t droppedBefore = IntMember(reloaded->report, "stdin_dropped");
  // No line has been dropped yet, so any later drop comes from the burst below.
  EXPECT_EQ(droppedBefore, 0);

  // Fewer lines than the new size: a queue that had grown would take them all. Lines that are
  // no record keep the assembler's work trivial.
  std::string burst;
  // 50000 lines against a new size of 100000: any drop shows the queue still has the capacity it
  // started with.
  for (int i = 0; i < 50000; ++i) burst += "not a record " + std::to_string(i) + "\n";
  agent.write(burst);
  const auto dropped = waitReport(
      sink, [&](const json::object& r) { return IntMember(r, "stdin_dropped") > droppedBefore; });
  ASSERT_TRUE(dropped) << sink.requests("Auditd.Telemetry").back();
  EXPECT_EQ(IntMember(dropped->report.at("settings").as_object(), "stdin_buffer"), 100000);
  // It cannot drop more lines than were fed.
  EXPECT_LE(IntMember(dropped->report, "stdin_dropped"), 50000);
  agent.signal(SIGTERM);
  // Exit status 0 after SIGTERM shows the overflowing queue did not stop a clean shutdown.
  EXPECT_EQ(agent.waitExit(), 0);
}

TEST(PingProcess, MissingDataDirectoryIsNeverCreatedAndFailureTimeMoves) {
  TempDir elsewhere;
  const std::string missing = elsewhere.file("gone/data");
  // The data directory lies beneath a directory that does not exist, and a ping is attempted every
  // 100 ms.
  AgentProcess agent({.extraSettings = R"("telemetry_interval_secs":1,"log_level":"trace",)"
                                       R"("data_directory":")" +
                                       missing + "\"",
                      .extraArgs = {"--ping-ms", "100"}});
  NoticeSink& sink = agent.sink();
  // A failed ping adds last_heard_internal_audit_failure to the report.
  const auto failed = waitReport(
      sink, [](const json::object& r) { return r.contains("last_heard_internal_audit_failure"); });
  ASSERT_TRUE(failed);
  const std::int64_t firstFailure = IntMember(failed->report, "last_heard_internal_audit_failure");
  const auto later = waitReport(
      sink,
      [&](const json::object& r) {
        return IntMember(r, "last_heard_internal_audit_failure") > firstFailure;
      },
      reportCount(sink));
  ASSERT_TRUE(later);
  EXPECT_LE(IntMember(later->report, "last_heard_internal_audit_failure"), nowMs());
  // No ping ever succeeded, so the success member is absent.
  EXPECT_FALSE(later->report.contains("last_heard_internal_audit"));

  // Neither the missing directory nor its parent is created by the agent.
  EXPECT_FALSE(std::filesystem::exists(elsewhere.file("gone")));
  EXPECT_FALSE(std::filesystem::exists(agent.dataDir() + "/auditd-ping"));
  const auto lines = agent.logLines("Auditd internal ping failed to write file");
  ASSERT_FALSE(lines.empty()) << agent.log();
  // The failure is logged at trace level with the ping path and the system's error text.
  EXPECT_THAT(lines[0], HasSubstr(R"("level":"trace")"));
  EXPECT_THAT(lines[0], HasSubstr(missing + "/auditd-ping"));
  EXPECT_THAT(lines[0], HasSubstr("No such file or directory"));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

// A reload that moves the data directory moves the ping with it.
TEST(PingProcess, FollowsTheDataDirectoryOfAReload) {
  AgentProcess agent({.extraArgs = {"--ping-ms", "100"}});
  namespace fs = std::filesystem;
  const std::string first = agent.dataDir() + "/auditd-ping";
  // Pings first land in the data directory the agent started with.
  ASSERT_TRUE(Eventually([&] { return fs::exists(first); }));

  TempDir moved;
  std::string settings = ReadFile(agent.settingsPath());
  ASSERT_EQ(settings.front(), '{') << settings;
  // Inserted right after the opening brace, ahead of the existing members.
  settings.insert(1, R"("data_directory":")" + moved.path() + "\",");
  WriteFile(agent.settingsPath(), settings);
  agent.signal(SIGHUP);
  ASSERT_TRUE(Eventually([&] { return fs::exists(moved.file("auditd-ping")); }));
  // Once pings land in the new directory, none lands in the old one.
  ASSERT_TRUE(fs::remove(first));
  ASSERT_TRUE(fs::remove(moved.file("auditd-ping")));
  ASSERT_TRUE(Eventually([&] { return fs::exists(moved.file("auditd-ping")); }));
  EXPECT_FALSE(fs::exists(first));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

TEST(PingProcess, EmptiesAnExistingFileKeepingItsModeAndRecreatesAMissingOne) {
  AgentProcess agent(
      {.extraSettings = R"("telemetry_interval_secs":1)", .extraArgs = {"--ping-ms", "100"}});
  const std::string ping = agent.dataDir() + "/auditd-ping";
  namespace fs = std::filesystem;
  // Put in place whole, so that only a ping can have emptied it.
  const std::string staged = agent.dataDir() + "/staged";
  WriteFile(staged, "left over from an earlier run\n");
  // Mode 0600 differs from the mode a fresh file gets below, so a kept mode can be told apart from
  // a recreated file.
  ASSERT_EQ(::chmod(staged.c_str(), 0600), 0);
  // The rename puts the full file in place in one step.
  fs::rename(staged, ping);
  ASSERT_TRUE(Eventually([&] { return fs::file_size(ping) == 0; })) << fs::file_size(ping);
  struct stat st {};
  ASSERT_EQ(::stat(ping.c_str(), &st), 0);
  // The file was emptied in place, not replaced, since its mode is unchanged.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_TRUE(fs::remove(ping));
  ASSERT_TRUE(Eventually([&] { return fs::exists(ping); }));
  // The umask can only be read by setting it, so it is set and restored at once. A recreated file
  // gets 0644 less this mask: 0644 with mask 022, or 0600 with mask 077.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_EQ(::stat(ping.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u & ~mask);
  EXPECT_EQ(st.st_size, 0);

  // Successful pings leave no trace in the report.
  NoticeSink& sink = agent.sink();
  // A report sent after the successful pings above.
  const auto report = waitReport(
      sink, [](const json::object&) { return true; }, reportCount(sink));
  ASSERT_TRUE(report);
  for (const auto& name : MemberNames(report->report)) {
    EXPECT_THAT(name, Not(HasSubstr("last_heard_"))) << name;
  }
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

// Whatever is put in the ping file's place, the ping neither follows a link nor waits on a FIFO
// or a device: each is a failed ping, and the thing planted is left as it was.
TEST(PingProcess, PlantedLinkFifoOrDeviceIsAFailureNotFollowedNorWaitedOn) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const std::string& at, const TempDir& outside)> plant;
    const char* error;
  };
  // The expected texts are the system messages for ELOOP and ENXIO, plus the agent's own message
  // for a file of the wrong type.
  const std::vector<Case> cases = {
      {"link to a file of someone else's",
       [](const std::string& at, const TempDir& outside) {
         fs::create_symlink(outside.file("precious"), at);
       },
       "Too many levels of symbolic links"},
      {"dangling link",
       [](const std::string& at, const TempDir& outside) {
         fs::create_symlink(outside.file("new"), at);
       },
       "Too many levels of symbolic links"},
      // Opened for writing with no reader, a FIFO would block the ping for good.
      {"FIFO",
       [](const std::string& at, const TempDir&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
       "No such device or address"},
      {"device",
       [](const std::string& at, const TempDir&) {
         ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);  // a null device
       },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Creating a device node requires root privileges, so this case is skipped for other users.
    if (std::string_view(c.name) == "device" && ::geteuid() != 0) continue;  // mknod needs root
    // A fresh outside directory and agent for each case, so no case sees files from another.
    TempDir outside;
    WriteFile(outside.file("precious"), "keep me\n");
    AgentProcess agent({.extraSettings = R"("telemetry_interval_secs":1,"log_level":"trace")",
                        .extraArgs = {"--ping-ms", "100"}});
    const std::string ping = agent.dataDir() + "/auditd-ping";
    // Swapped in whole over whatever the pings made meanwhile.
    const std::string staged = agent.dataDir() + "/staged";
    c.plant(staged, outside);
    // The rename replaces whatever ping file exists at that moment.
    fs::rename(staged, ping);
    // Waits until the agent has logged this case's error text.
    ASSERT_TRUE(agent.waitForLog(c.error)) << agent.log();
    const auto lines = agent.logLines("Auditd internal ping failed to write file");
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr(ping));

    // A report newer than those already received must show the failure.
    const auto report = waitReport(
        agent.sink(),
        [](const json::object& r) { return r.contains("last_heard_internal_audit_failure"); },
        reportCount(agent.sink()));
    EXPECT_TRUE(report);
    // The planted link's target keeps its content.
    EXPECT_EQ(ReadFile(outside.file("precious")), "keep me\n");
    // A dangling link's target is never created.
    EXPECT_FALSE(fs::exists(outside.file("new")));
    // symlink_status does not follow links, so this checks that the planted entry itself is still
    // in place rather than a regular file.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(ping)));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitExit(), 0);
  }
}

}  // namespace
}  // namespace quelby::testing
