/*
 * Tests the telemetry JSON report and the internal auditd ping. Report tests fill a Telemetry with
 * counters, last-heard stamps and syscall counts, parse what report(health, settings) or
 * get(settings) returns, and check member names, order, values and the embedded health and
 * settings objects. One test builds reports while two threads keep recording, checking that
 * counters never go backwards and stay consistent. Ping tests use a fixture that pins the umask,
 * points initiateInternalAuditdPing at a temporary data directory, and reads the failure stamp it
 * leaves in the shared Telemetry.
 */
#include "telemetry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "settings.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelby {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Reads Telemetry's own clock, so bounds taken here compare directly with the stamps it records,
// in milliseconds since that clock's epoch.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             Telemetry::Clock::now().time_since_epoch())
      .count();
}

// Waits until the wall clock has moved past `ms`, so that a later record gets a later time.
void passMillisecond(std::int64_t ms) {
  // The steady-clock limit stops the spin from hanging if the wall clock does not move; the
  // assertion then fails instead.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (nowMs() <= ms && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_GT(nowMs(), ms);
}

// boost::json::object keeps members in parsed order, so the returned names show the order the
// report wrote them in.
std::vector<std::string> keys(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& m : o) out.emplace_back(m.key());
  return out;
}

// The expected top-level names are sorted by bytes: "health" follows
// "file_mutation_events_dropped" and "last_heard_command_init" precedes
// "last_heard_internal_audit", whatever the order of recording.
TEST(TelemetryReport, MembersInByteOrderWithWhatWasRecorded) {
  AuditdSettings s;
  s.StdinBuffer = 7;  // as after a reload: shown, though the queue keeps its size
  s.LogLevel = Level::Info;
  s.SyscallSampling = true;

  Telemetry t;
  // Each counter gets a different value, so a member showing the wrong counter is caught.
  t.setStdinBufferDepth(1);
  for (int i = 0; i < 2; ++i) t.incrementStdinDropped();
  for (int i = 0; i < 3; ++i) t.incrementIncompleteEvents();
  t.incrementExpiredEventsBy(4);
  for (int i = 0; i < 5; ++i) t.incrementDaemonStartEvents();
  for (int i = 0; i < 6; ++i) t.incrementInternalAuditEvents();
  for (int i = 0; i < 7; ++i) t.incrementProcessAuditEvents();
  for (int i = 0; i < 8; ++i) t.incrementFileMutationEvents();
  for (int i = 0; i < 9; ++i) t.incrementFileMutationEventsDropped();
  for (int i = 0; i < 10; ++i) t.incrementExternalEvents();
  t.incrementAuditRecordsBy(11);
  for (int i = 0; i < 12; ++i) t.incrementCommandsReceived();
  for (int i = 0; i < 13; ++i) t.incrementCommandsEnqueued();
  for (int i = 0; i < 14; ++i) t.incrementRpcPublishErrors();
  // before and after bracket both recordLastHeard calls, so each stamp must fall between them.
  const std::int64_t before = nowMs();
  t.recordLastHeard("internal_audit");
  t.recordLastHeard("command_init");
  const std::int64_t after = nowMs();
  // openat is recorded twice and unknown_450 once, giving the counts 2 and 1 checked below.
  t.recordSyscall("openat");
  t.recordSyscall("unknown_450");
  t.recordSyscall("openat");

  Health h;
  h.StartTime = 1700000002000;
  h.UptimeSec = 10;
  // Fields in order rss, vms, hwm, data, stack, locked, swap, matching the memory object in the
  // expected text.
  h.Memory = ProcessMemory{8192, 40960, 0, 0, 0, 0, 0};
  h.CpuPercent = 12.5;
  h.CpuAverage = 3.25;
  const std::string report = t.report(h, s);

  const json::object r = json::parse(report).as_object();
  EXPECT_THAT(keys(r),
              ElementsAre("audit_records", "commands_enqueued", "commands_received",
                          "daemon_start_events", "expired_events", "external_events",
                          "file_mutation_events", "file_mutation_events_dropped", "health",
                          "incomplete_events", "internal_audit_events", "last_heard_command_init",
                          "last_heard_internal_audit", "process_events", "rpc_publish_errors",
                          "settings", "stdin_buffer", "stdin_dropped", "syscalls", "version"));
  // stdin_buffer is the depth set above, not an increment count; the settings object separately
  // shows 7.
  const std::vector<std::pair<const char*, std::uint64_t>> counters = {
      {"stdin_buffer", 1},       {"stdin_dropped", 2},        {"incomplete_events", 3},
      {"expired_events", 4},     {"daemon_start_events", 5},  {"internal_audit_events", 6},
      {"process_events", 7},     {"file_mutation_events", 8}, {"file_mutation_events_dropped", 9},
      {"external_events", 10},   {"audit_records", 11},       {"commands_received", 12},
      {"commands_enqueued", 13}, {"rpc_publish_errors", 14}};
  for (const auto& [name, value] : counters) {
    EXPECT_EQ(r.at(name).to_number<std::uint64_t>(), value) << name;
  }
  for (const char* name : {"last_heard_internal_audit", "last_heard_command_init"}) {
    EXPECT_GE(r.at(name).as_int64(), before) << name;
    EXPECT_LE(r.at(name).as_int64(), after) << name;
  }
  // Matching the raw text pins member order and integer formatting, which parsing would hide.
  EXPECT_THAT(report, HasSubstr(R"("syscalls":{"openat":2,"unknown_450":1})"));
  EXPECT_EQ(r.at("version").as_string(), QUELBY_AGENT_VERSION);
  // Also pins how the doubles are written: 12.5 and 3.25, with no trailing zeros or exponent.
  EXPECT_THAT(report, HasSubstr(R"("health":{"start_time":1700000002000,"uptime_sec":10,)"
                                R"("memory":{"rss":8192,"vms":40960,"hwm":0,"data":0,"stack":0,)"
                                R"("locked":0,"swap":0},"cpu_percent":12.5,"cpu_average":3.25})"));

  const json::object& st = r.at("settings").as_object();
  // Unlike the top level, settings members follow a fixed order that is not sorted.
  EXPECT_THAT(keys(st),
              ElementsAre("enabled", "log_level", "data_directory", "settings_file", "stdin_buffer",
                          "event_buffer", "flush_interval_msecs", "telemetry_interval_secs",
                          "rpc_inbound_address", "rpc_inbound_port", "rpc_outbound_address",
                          "rpc_outbound_port", "cmd_path", "cmd_batch_size", "directory_ttl_secs",
                          "directory_buffer", "syscall_sampling", "syscall_dis"));
  EXPECT_EQ(st.at("stdin_buffer").as_int64(), 7);
  EXPECT_EQ(st.at("log_level").as_string(), "info");
  EXPECT_EQ(st.at("syscall_sampling").as_bool(), true);
  EXPECT_EQ(st.at("syscall_dis").as_array().size(), 12u);
}

TEST(TelemetryReport, NothingRecordedYet) {
  Telemetry t;
  LogCapture log;
  // get takes only settings and measures health itself, unlike report, which is handed a Health.
  const std::string report = t.get({});

  const json::object r = json::parse(report).as_object();
  // No last_heard_ member appears until something is recorded under that name.
  for (const auto& m : r) EXPECT_NE(m.key().substr(0, 11), "last_heard_") << m.key();
  EXPECT_THAT(report, HasSubstr(R"("syscalls":{})"));
  EXPECT_EQ(r.size(), 18u) << "version, health, settings, 14 counters, syscalls";
  for (const char* name : {"stdin_buffer", "rpc_publish_errors", "audit_records"}) {
    EXPECT_EQ(r.at(name).as_int64(), 0) << name;
  }
  // The health of this very process, not a placeholder.
  const json::object& h = r.at("health").as_object();
  EXPECT_THAT(keys(h),
              ElementsAre("start_time", "uptime_sec", "memory", "cpu_percent", "cpu_average"));
  EXPECT_GT(h.at("start_time").as_int64(), 0);
  EXPECT_GT(h.at("memory").at("rss").to_number<std::uint64_t>(), 0u);
  // Measuring the process's own health must log nothing.
  EXPECT_THAT(log.messages(), IsEmpty());
}

TEST(TelemetryReport, UnreadableMemoryIsNullAndTheRestStays) {
  Telemetry t;
  Health h;
  h.StartTime = 5000;
  const json::object r = json::parse(t.report(h, {})).as_object();
  // A default Health carries no memory reading, written as null, while the other health fields
  // keep their defaults, such as 0 for cpu_percent.
  EXPECT_TRUE(r.at("health").at("memory").is_null());
  EXPECT_EQ(r.at("health").at("start_time").as_int64(), 5000);
  EXPECT_EQ(r.at("health").at("cpu_percent"), 0);
  EXPECT_TRUE(r.contains("settings") && r.contains("syscalls") && r.contains("version"));
}

TEST(TelemetryReport, LastHeardKeepsTheLaterTime) {
  Telemetry t;
  t.recordLastHeard("external");
  const std::int64_t first = json::parse(t.report({}, {})).at("last_heard_external").as_int64();
  // Without this, both stamps could land in the same millisecond and the strict check below would
  // fail.
  passMillisecond(first);
  t.recordLastHeard("external");
  const json::object r = json::parse(t.report({}, {})).as_object();
  EXPECT_GT(r.at("last_heard_external").as_int64(), first);
  EXPECT_FALSE(r.contains("last_heard_internal_audit"));
}

TEST(TelemetryReport, BuiltWhileOtherTasksRecord) {
  Telemetry t;
  {
    // Joined when the block ends, also if a check below throws.
    std::vector<std::jthread> writers;
    writers.reserve(2);
    for (int k = 0; k < 2; ++k) {
      // The jthread destructor requests stop and joins; k offsets the names so both writers hit
      // the same 50 syscall entries in different orders.
      writers.emplace_back([&t, k](const std::stop_token& stop) {
        // Each pass records exactly one syscall and adds one audit record, so after joining the
        // syscall counts must sum to audit_records.
        for (int i = 0; !stop.stop_requested(); ++i) {
          t.recordSyscall("call_" + std::to_string((i + k) % 50));
          t.recordLastHeard(i % 2 ? "external" : "internal_audit");
          t.incrementAuditRecordsBy(1);
        }
      });
    }
    std::uint64_t lastRecords = 0;
    for (int i = 0; i < 50; ++i) {
      const json::object r = json::parse(t.report({}, {})).as_object();
      const auto records = r.at("audit_records").to_number<std::uint64_t>();
      // A report taken mid-write may lag, but the counter must never go backwards between reports.
      EXPECT_GE(records, lastRecords);
      lastRecords = records;
    }
  }
  // The writers are joined by now, so this report is final.
  std::uint64_t counted = 0;
  const json::value last = json::parse(t.report({}, {}));
  for (const auto& m : last.at("syscalls").as_object()) {
    counted += m.value().to_number<std::uint64_t>();
  }
  EXPECT_EQ(counted, t.counter("audit_records"));
}

class PingTest : public ::testing::Test {
 protected:
  // A fixed umask makes created file modes predictable; TearDown restores the previous mask.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }
  void useDataDirectory(const std::string& dir) { dataDirectory_ = dir; }
  void pingNow() { initiateInternalAuditdPing(dataDirectory_, telemetry_); }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // 07777 keeps permission and setuid, setgid and sticky bits, dropping the file type bits.
    return st.st_mode & 07777;
  }
  // Returns -1 when no failure was stamped, else milliseconds since the clock's epoch.
  std::int64_t failureTime() const {
    auto heard = telemetry_.lastHeard();
    auto it = heard.find("internal_audit_failure");
    if (it == heard.end()) return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(it->second.time_since_epoch())
        .count();
  }

  TempDir dir_;
  mode_t oldMask_ = 0;
  std::string dataDirectory_;
  Telemetry telemetry_;
};

TEST_F(PingTest, MissingDataDirectoryIsRecordedAndNeverCreated) {
  LogCapture log;
  // Two missing levels show that neither the directory nor its parent gets created.
  const std::string missing = dir_.file("missing/deeper");
  useDataDirectory(missing);

  const std::int64_t before = nowMs();
  pingNow();
  const std::int64_t first = failureTime();
  EXPECT_GE(first, before);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("missing")));

  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("msg"), "Auditd internal ping failed to write file");
  EXPECT_EQ(entries[0].at("level"), "trace");
  // The error names the full target, the data directory with "/auditd-ping" appended.
  EXPECT_THAT(std::string(entries[0].at("error").as_string()), HasSubstr(missing + "/auditd-ping"));

  // Every failed ping refreshes the time; the report carries it.
  passMillisecond(first);
  pingNow();
  EXPECT_GT(failureTime(), first);
  EXPECT_EQ(
      json::parse(telemetry_.report({}, {})).at("last_heard_internal_audit_failure").as_int64(),
      failureTime());
  // A failed ping is stamped but not counted as an internal audit event.
  EXPECT_EQ(telemetry_.counter("internal_audit_events"), 0u);
}

TEST_F(PingTest, FailureAboveTraceIsOnlyInTheLastHeardTime) {
  // The capture keeps info and above, so the trace-level failure message is dropped, yet the
  // failure time is still stamped.
  LogCapture log(Level::Info);
  useDataDirectory(dir_.file("missing"));
  pingNow();
  EXPECT_THAT(log.messages(), IsEmpty());
  EXPECT_GT(failureTime(), 0);
}

TEST_F(PingTest, ExistingFileIsEmptiedAndKeepsItsPermission) {
  LogCapture log;
  const std::string ping = dir_.file("auditd-ping");
  // The existing file is non-empty and 0600; the ping must truncate it without changing its mode,
  // although a new file under umask 022 would get 0644.
  std::ofstream(ping) << "left over from a previous run";
  ASSERT_EQ(::chmod(ping.c_str(), 0600), 0);
  useDataDirectory(dir_.path());

  pingNow();
  EXPECT_EQ(std::filesystem::file_size(ping), 0u);
  EXPECT_EQ(modeOf(ping), 0600u);
  EXPECT_THAT(log.messages(), IsEmpty());
  // A successful ping stamps nothing, not even a failure time.
  EXPECT_THAT(telemetry_.lastHeard(), IsEmpty());
}

TEST_F(PingTest, NewFileIsCreatedInTheCleanedDirectory) {
  struct Case {
    mode_t umask;
    std::string dataDirectory;  // relative to the test directory
    mode_t wantMode;
  };
  // "gone/.." only works when resolved lexically: "gone" does not exist.
  for (const Case& c : std::vector<Case>{
           {022, "", 0644}, {077, "", 0600}, {022, "gone/..//", 0644}, {0, "./", 0644}}) {
    SCOPED_TRACE(c.dataDirectory + " umask " + std::to_string(c.umask));
    LogCapture log;
    const std::string ping = dir_.file("auditd-ping");
    // Removed so every case creates the file anew rather than truncating the last one.
    std::filesystem::remove(ping);
    ::umask(c.umask);
    // The empty case gives a trailing slash and the others add "./" or "..//", so the path must be
    // normalised before the file name is joined.
    useDataDirectory(dir_.path() + "/" + c.dataDirectory);

    pingNow();
    EXPECT_THAT(log.messages(), IsEmpty());
    ASSERT_TRUE(std::filesystem::exists(ping));
    EXPECT_EQ(std::filesystem::file_size(ping), 0u);
    EXPECT_EQ(modeOf(ping), c.wantMode);
    // Resolving "gone/.." lexically must not create "gone" on the way.
    EXPECT_FALSE(std::filesystem::exists(dir_.file("gone")));
  }
  // Across all cases no failure time was stamped.
  EXPECT_THAT(telemetry_.lastHeard(), IsEmpty());
}

}  // namespace
}  // namespace quelby
