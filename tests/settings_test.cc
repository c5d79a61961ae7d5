/*
 * Tests how the settings store loads its JSON file: the decoding rules, which files are trusted
 * enough to read, how discarded syscall names merge, how `settings_file` moves the next load, the
 * apply hook, snapshots, and the writer's member order. The fixture points the global logger at a
 * log file in a temporary directory and resets the store to built-in values rooted there. Each
 * test writes a settings file, calls `initSettings`, and reads only the log text added since,
 * after a flush. Most tests are tables of cases, each with a check lambda run against the record
 * that `get()` returns.
 */
#include "settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"
#include "util/json_writer.h"

namespace quelby {
namespace {

// A new file is 0644 whatever the umask: a settings file others can write is refused.
void writeFile(const std::string& path, const std::string& content) {
  // Checked before the stream creates the file, so only a new file has its mode forced to 0644 and
  // the umask cannot change the result. A rewritten file keeps the mode a case gave it.
  const bool existed = std::filesystem::exists(path);
  {
    // Truncation matters when a shorter content follows a longer one, e.g. the empty-file case
    // written over an earlier case's JSON.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  if (!existed) std::filesystem::permissions(path, std::filesystem::perms(0644));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A store, a log file and a settings file in a temporary directory.
class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `gLogger` is global and outlives each test, so every test reopens it on its own file and
    // sets Warning, the level at which the load failures checked below are written.
    ASSERT_TRUE(gLogger.open(dir_.file("agent.log")).ok());
    gLogger.setLevel(Level::Warning);
    AuditdSettings s;
    // The relative settings path resolves under `DataDirectory`, which is why the tests write
    // `dir_.file("settings.json")`.
    s.DataDirectory = dir_.path();
    store_.reset(s);
  }
  // A test can leave the logger at another level through a load (see the apply-hook test), so the
  // level is reset for the next test.
  void TearDown() override { gLogger.setLevel(Level::Warning); }

  // What the log file holds once the lines logged so far are written.
  std::string logText() {
    // Lines reach the file from the logger's own thread, so the flush with a deadline must finish
    // before the file is read. A timeout fails the test but the text is still returned.
    EXPECT_TRUE(gLogger.flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    return readFile(dir_.file("agent.log"));
  }

  // Loads `content` as the settings file and returns the log written by the load.
  std::string load(const std::string& content) {
    writeFile(dir_.file("settings.json"), content);
    // The log file grows across the loads of one test; the size taken here lets `substr(before)`
    // keep only this load's lines.
    const std::size_t before = logText().size();
    store_.initSettings();
    // For example, `{"log_level":"error"}` in one case would otherwise hide the next case's
    // warnings.
    gLogger.setLevel(Level::Warning);  // keep later loads' messages visible
    return logText().substr(before);
  }

  TempDir dir_;
  SettingsStore store_;
};

// `logsParseFailure` says whether "Unable to parse settings file" must appear, and `check`
// inspects the record that results.
struct DecodeCase {
  const char* what;
  const char* json;
  bool logsParseFailure;
  std::function<void(const AuditdSettings&)> check;
};

TEST_F(SettingsFileTest, DecodingRules) {
  // Decoding runs member by member in file order. A bad level name or a non-array `syscall_dis`
  // stops it and keeps the members before it. A scalar of the wrong type skips only that member.
  // The built-in values seen here (32768, 10000, 1000, 65528) match the writer test below.
  const DecodeCase cases[] = {
      {"empty file changes nothing", "", true,
       [](const AuditdSettings& s) { EXPECT_TRUE(s.Enabled); }},
      {"top-level null is no failure", "null", false,
       [](const AuditdSettings& s) { EXPECT_EQ(s.StdinBuffer, 32768); }},
      {"top-level array fails", "[1]", true,
       [](const AuditdSettings& s) { EXPECT_EQ(s.StdinBuffer, 32768); }},
      {"capitalised level name", R"({"log_level":"INFO"})", false,
       [](const AuditdSettings& s) { EXPECT_EQ(s.LogLevel, Level::Info); }},
      {"warn means warning", R"({"log_level":"warn"})", false,
       [](const AuditdSettings& s) { EXPECT_EQ(LevelName(s.LogLevel), "warning"); }},
      {"bad level stops decoding before later members", R"({"log_level":"loud","enabled":false})",
       true, [](const AuditdSettings& s) { EXPECT_TRUE(s.Enabled); }},
      {"members before a bad level stay applied", R"({"enabled":false,"log_level":"loud"})", true,
       [](const AuditdSettings& s) { EXPECT_FALSE(s.Enabled); }},
      {"wrong type is skipped and decoding goes on", R"({"stdin_buffer":"big","enabled":false})",
       true,
       [](const AuditdSettings& s) {
         EXPECT_EQ(s.StdinBuffer, 32768);
         EXPECT_FALSE(s.Enabled);
       }},
      {"fraction or exponent is no integer", R"({"event_buffer":1.5,"cmd_batch_size":1e3})", true,
       [](const AuditdSettings& s) {
         // 1.5 is refused, so `event_buffer` keeps its built-in 10000.
         EXPECT_EQ(s.EventBuffer, 10000);
         EXPECT_EQ(s.CommandBatchSize, 1000);
       }},
      {"integer beyond 64 bits", R"({"rpc_inbound_port":18446744073709551615})", true,
       [](const AuditdSettings& s) { EXPECT_EQ(s.RpcInboundPort, 65528); }},
      {"duplicate applied twice, later wins", R"({"cmd_path":"/a","cmd_path":"/b"})", false,
       [](const AuditdSettings& s) { EXPECT_EQ(s.CommandPath, "/b"); }},
      {"case-insensitive names, unknown ignored",
       R"({"Log_Level":"trace","ENABLED":false,"loglevel":"error","other":1})", false,
       [](const AuditdSettings& s) {
         // "Log_Level" matches by case, but "loglevel" has no underscore, so it is unknown and its
         // "error" never applies.
         EXPECT_EQ(s.LogLevel, Level::Trace);
         EXPECT_FALSE(s.Enabled);
       }},
      {"null leaves a member", R"({"cmd_path":null,"log_level":null,"syscall_dis":null})", false,
       [](const AuditdSettings& s) {
         EXPECT_EQ(s.CommandPath, "/var/cache/quelby-agent/cmdqueue");
         // 12 is the size of the built-in set; null leaves it unchanged.
         EXPECT_EQ(s.DiscardedSyscalls.size(), 12u);
       }},
      {"syscall_dis adds names", R"({"syscall_dis":["open","unlink"]})", false,
       [](const AuditdSettings& s) {
         // 12 built-in names plus "open" make 13, so "unlink" must already be one of the built-ins
         // and adds nothing.
         EXPECT_EQ(s.DiscardedSyscalls.size(), 13u);
         EXPECT_TRUE(s.DiscardedSyscalls.Contains("open"));
       }},
      {"syscall_dis as a string stops decoding", R"({"syscall_dis":"open","enabled":false})", true,
       [](const AuditdSettings& s) {
         EXPECT_TRUE(s.Enabled);
         EXPECT_FALSE(s.DiscardedSyscalls.Contains("open"));
       }},
      {"syscall_dis with a non-string adds nothing", R"({"syscall_dis":["open",3]})", true,
       [](const AuditdSettings& s) { EXPECT_FALSE(s.DiscardedSyscalls.Contains("open")); }},
      {"level as a number is a wrong type", R"({"log_level":3,"enabled":false})", true,
       [](const AuditdSettings& s) {
         // Warning is the built-in level; the number 3 is skipped rather than taken as a level.
         EXPECT_EQ(s.LogLevel, Level::Warning);
         EXPECT_FALSE(s.Enabled);
       }},
      {"not JSON at all", R"({"enabled":false)", true,
       [](const AuditdSettings& s) { EXPECT_TRUE(s.Enabled); }},
      {"every member", R"({"enabled":false,"log_level":"error","stdin_buffer":5,"event_buffer":6,
         "flush_interval_msecs":7,"telemetry_interval_secs":8,"rpc_inbound_address":"127.0.0.1",
         "rpc_inbound_port":9,"rpc_outbound_address":"::1","rpc_outbound_port":10,"cmd_path":"/q",
         "cmd_batch_size":11,"directory_ttl_secs":12,"directory_buffer":13,
         "syscall_sampling":true})",
       false,
       [](const AuditdSettings& s) {
         EXPECT_FALSE(s.Enabled);
         EXPECT_EQ(s.LogLevel, Level::Error);
         EXPECT_EQ(s.StdinBuffer, 5);
         EXPECT_EQ(s.EventBuffer, 6);
         EXPECT_EQ(s.FlushIntervalMsecs, 7);
         EXPECT_EQ(s.TelemetryIntervalSecs, 8);
         EXPECT_EQ(s.RpcInboundAddress, "127.0.0.1");
         EXPECT_EQ(s.RpcInboundPort, 9);
         EXPECT_EQ(s.RpcOutboundAddress, "::1");
         EXPECT_EQ(s.RpcOutboundPort, 10);
         EXPECT_EQ(s.CommandPath, "/q");
         EXPECT_EQ(s.CommandBatchSize, 11);
         EXPECT_EQ(s.DirectoryCreationTTLSecs, 12);
         EXPECT_EQ(s.DirectoryCreationLRUSize, 13);
         EXPECT_TRUE(s.SyscallSampling);
       }},
  };
  // Each case starts from a store reset to built-in values, so no case sees members left by an
  // earlier one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AuditdSettings base;
    base.DataDirectory = dir_.path();
    store_.reset(base);
    const std::string log = load(c.json);
    // Compared both ways, so a case marked false also proves that no parse failure was logged.
    EXPECT_EQ(log.find("Unable to parse settings file") != std::string::npos, c.logsParseFailure)
        << log;
    c.check(*store_.get());
  }
}

TEST_F(SettingsFileTest, BadLevelNameIsQuotedInTheError) {
  const std::string log = load(R"({"log_level":"loud"})");
  // The name appears with backslash-escaped quotes, so the test searches for `\"loud\"` as it is
  // written in the log line.
  EXPECT_NE(log.find(R"(\"loud\")"), std::string::npos) << log;
}

TEST_F(SettingsFileTest, MissingFileIsSilentAndUnreadableFileWarns) {
  std::filesystem::remove(dir_.file("settings.json"));
  store_.initSettings();
  // An absent file is a normal state and logs nothing at all.
  EXPECT_EQ(logText(), "");
  // A directory at the path exists but cannot be read as a file, so this load gives a read
  // warning.
  std::filesystem::create_directory(dir_.file("settings.json"));
  store_.initSettings();
  EXPECT_NE(logText().find("Unable to read settings file"), std::string::npos);
}

// Only a regular file of root's or our own, that no one else can write, of a size a settings
// file can have, is read; anything else is a read failure that leaves the values in force.
TEST_F(SettingsFileTest, OnlyATrustedRegularFileOfBoundedSizeIsRead) {
  namespace fs = std::filesystem;
  // 7 differs from the built-in 1000, so the batch size shows whether the file was read.
  const std::string good = R"({"cmd_batch_size":7})";
  struct Case {
    const char* what;
    // Changing a file's owner needs root; such cases are skipped otherwise.
    bool needsRoot;
    std::function<void(const std::string& path, const TempDir& other)> make;
    const char* error;  // empty when the file is read
  };
  const std::vector<Case> cases = {
      {"mode 0666", false,
       [&](const std::string& p, const TempDir&) {
         writeFile(p, good);
         fs::permissions(p, fs::perms(0666));
       },
       "writable by group or others (mode 0666)"},
      {"mode 0620", false,
       [&](const std::string& p, const TempDir&) {
         writeFile(p, good);
         // The group write bit alone is enough for a refusal, whatever the owner's bits are.
         fs::permissions(p, fs::perms(0620));
       },
       "writable by group or others (mode 0620)"},
      {"owned by another user", true,
       [&](const std::string& p, const TempDir&) {
         writeFile(p, good);
         // 65534 is used as a uid that is neither root nor the test's own.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "owned by uid 65534"},
      {"link to /dev/zero", false,
       [](const std::string& p, const TempDir&) { fs::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"FIFO", false,
       [](const std::string& p, const TempDir&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"2 MiB", false,
       [](const std::string& p, const TempDir&) {
         // `2 << 20` is 2097152 bytes of padding, beyond the 1048576-byte limit named in the
         // error.
         writeFile(p, R"({"cmd_batch_size":7,"pad":")" + std::string(2 << 20, 'x') + "\"}");
       },
       "larger than 1048576 bytes"},
      {"link to a file owned by another user", true,
       [&](const std::string& p, const TempDir& other) {
         writeFile(other.file("theirs.json"), good);
         ASSERT_EQ(::chown(other.file("theirs.json").c_str(), 65534, 65534), 0);
         // The error names the target's owner, so the check follows the link instead of judging
         // the link itself.
         fs::create_symlink(other.file("theirs.json"), p);
       },
       "owned by uid 65534"},
      {"link to a good file of ours", false,
       [&](const std::string& p, const TempDir& other) {
         writeFile(other.file("ours.json"), good);
         // A link is accepted when its target passes every check.
         fs::create_symlink(other.file("ours.json"), p);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;
    // A fresh directory for each case, so no link target is left over from an earlier case.
    TempDir other;
    // `create_symlink` and `mkfifo` fail on an existing path, and `writeFile` would keep an old
    // file's mode.
    fs::remove(dir_.file("settings.json"));
    c.make(dir_.file("settings.json"), other);
    AuditdSettings s;
    s.DataDirectory = dir_.path();
    // Resetting puts the batch size back to 1000, so a refused file shows as 1000 after the load.
    store_.reset(s);
    const std::size_t before = logText().size();
    store_.initSettings();
    const std::string log = logText().substr(before);
    if (std::string_view(c.error).empty()) {
      EXPECT_EQ(log, "");
      EXPECT_EQ(store_.get()->CommandBatchSize, 7);
      continue;
    }
    EXPECT_NE(log.find("Unable to read settings file"), std::string::npos) << log;
    EXPECT_NE(log.find(c.error), std::string::npos) << log;
    // The message names the configured path, not the target of a link.
    EXPECT_NE(log.find(dir_.file("settings.json")), std::string::npos) << log;
    EXPECT_EQ(store_.get()->CommandBatchSize, 1000);
  }
}

TEST_F(SettingsFileTest, DiscardedNamesAreNeverRemoved) {
  load(R"({"syscall_dis":["open"]})");
  // The 12 built-in names plus "open".
  EXPECT_EQ(store_.get()->DiscardedSyscalls.size(), 13u);
  load(R"({"syscall_dis":[]})");
  // An empty array, or no member at all, removes nothing: across loads the set only grows.
  EXPECT_EQ(store_.get()->DiscardedSyscalls.size(), 13u);
  load(R"({})");
  EXPECT_EQ(store_.get()->DiscardedSyscalls.size(), 13u);
}

TEST_F(SettingsFileTest, SettingsFileMovesTheNextLoad) {
  // This load reads `settings.json` and records the new path. The absolute "/etc/x.json" is then
  // found under `DataDirectory`.
  load(R"({"settings_file":"/etc/x.json"})");
  std::filesystem::create_directories(dir_.file("etc"));
  writeFile(dir_.file("etc/x.json"), R"({"cmd_batch_size":7})");
  // This load reads `dir_/etc/x.json`, not `settings.json`.
  store_.initSettings();
  EXPECT_EQ(store_.get()->CommandBatchSize, 7);
}

TEST_F(SettingsFileTest, ApplyHookRunsAfterEveryLoadAndLevelIsStored) {
  int applied = 0;
  store_.setApplyHook([&](const AuditdSettings& s) {
    ++applied;
    // Both calls expect 250, because the second load finds no file and keeps the values already in
    // force.
    EXPECT_EQ(s.FlushIntervalMsecs, 250);
  });
  load(R"({"flush_interval_msecs":250,"log_level":"trace"})");
  EXPECT_EQ(gLogger.level(), Level::Warning);  // load() restores it; check the stored record
  EXPECT_EQ(store_.get()->LogLevel, Level::Trace);
  std::filesystem::remove(dir_.file("settings.json"));
  store_.initSettings();  // a missing file still applies
  // `load()` forced Warning after the first load. This bare `initSettings` does not, so the logger
  // now shows the stored Trace.
  EXPECT_EQ(gLogger.level(), Level::Trace);
  EXPECT_EQ(applied, 2);
  // The hook holds a reference to the local `applied`, so it is cleared before this function
  // returns.
  store_.setApplyHook(nullptr);
}

TEST_F(SettingsFileTest, SnapshotsTakenBeforeALoadStayWhole) {
  // `get()` hands out a snapshot. A load installs a new record instead of changing this one, so
  // `before` keeps every old value.
  auto before = store_.get();
  load(R"({"cmd_path":"/changed","syscall_dis":["open"]})");
  EXPECT_EQ(before->CommandPath, "/var/cache/quelby-agent/cmdqueue");
  EXPECT_FALSE(before->DiscardedSyscalls.Contains("open"));
  EXPECT_EQ(store_.get()->CommandPath, "/changed");
}

TEST(SettingsJson, WritesEveryMemberInRecordOrder) {
  AuditdSettings s;
  // This replaces the built-in set, so the output lists "unlink" alone.
  s.DiscardedSyscalls = NewStringArrayMap({"unlink"});
  s.LogLevel = Level::Info;
  std::string out;
  JsonWriter w(out);
  WriteSettingsJson(w, s);
  // The expected text fixes both the member order and each built-in value. The settings example
  // test compares the shipped example against this writer's output.
  EXPECT_EQ(
      out,
      R"({"enabled":true,"log_level":"info","data_directory":"/var/cache/quelby-agent-auditd","settings_file":"settings.json","stdin_buffer":32768,"event_buffer":10000,"flush_interval_msecs":500,"telemetry_interval_secs":60,"rpc_inbound_address":"localhost","rpc_inbound_port":65528,"rpc_outbound_address":"localhost","rpc_outbound_port":65529,"cmd_path":"/var/cache/quelby-agent/cmdqueue","cmd_batch_size":1000,"directory_ttl_secs":30,"directory_buffer":150,"syscall_sampling":false,"syscall_dis":["unlink"]})");
}

}  // namespace
}  // namespace quelby
