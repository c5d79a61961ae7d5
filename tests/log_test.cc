/*
 * Tests the structured log line and the Logger that writes it. FormatLogLine builds one JSON
 * object per entry, ending in a newline, with the caller's members and the level, msg and time
 * members sorted by name. The time is local with its offset, so FixedZone pins TZ around those
 * checks and restores it afterwards. Other tests cover level names and the file the Logger opens:
 * its permissions, filtering by level, writing after a rename, whole lines from concurrent
 * threads, and fatal ending through an exit hook.
 */
#include "util/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace quelby {
namespace {

using namespace std::chrono_literals;

// Pins the local zone so the time member is predictable.
class FixedZone {
 public:
  // An empty old_ is taken to mean TZ was unset, and the destructor then removes it again.
  explicit FixedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // tzset makes the C library reread TZ; without it, local time conversions could keep the
    // earlier zone.
    tzset();
  }
  ~FixedZone() {
    if (old_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", old_.c_str(), 1);
    // Rereads TZ after the restore so that later tests see the zone from before.
    tzset();
  }

 private:
  std::string old_;
};

TEST(LogLine, MembersSortedRenamedAndEscaped) {
  FixedZone utc("UTC");
  const std::time_t t = 1700000000;  // 2023-11-14T22:13:20Z
  // The caller's error member sorts among the fixed members by name, ahead of level, msg and time.
  EXPECT_EQ(
      FormatLogLine(t, Level::Warning, "Unable to read settings file", {{"error", "boom"}}),
      R"({"error":"boom","level":"warning","msg":"Unable to read settings file","time":"2023-11-14T22:13:20Z"})"
      "\n");
  // Capitalised names sort before the entry's own members; colliding names move aside.
  EXPECT_EQ(
      FormatLogLine(t, Level::Trace, "Agent instructed to in-place upgrade",
                    {{"task", "upgrade"},
                     {"SourceURL", "https://x/<a>&"},
                     {"time", "t"},
                     {"level", 3},
                     {"msg", "m"},
                     {"signal", 1}}),
      R"({"SourceURL":"https://x/\u003ca\u003e\u0026","fields.level":3,"fields.msg":"m","fields.time":"t","level":"trace","msg":"Agent instructed to in-place upgrade","signal":1,"task":"upgrade","time":"2023-11-14T22:13:20Z"})"
      "\n");
  EXPECT_EQ(FormatLogLine(t, Level::Error, "x", {{"error", "\xff\xe2\x80\xa8"}}),
            R"({"error":"\ufffd\u2028","level":"error","msg":"x","time":"2023-11-14T22:13:20Z"})"
            "\n");
}

// The same instant shows up as the UTC clock shifted five hours back in EST5EDT, which is on
// standard time at that instant, and five and a half hours forward in Asia/Kolkata. Only the time
// member is checked, with find.
TEST(LogLine, TimeCarriesTheLocalOffset) {
  const std::time_t t = 1700000000;
  {
    FixedZone z("EST5EDT");
    EXPECT_NE(FormatLogLine(t, Level::Info, "m", {}).find(R"("time":"2023-11-14T17:13:20-05:00")"),
              std::string::npos);
  }
  {
    FixedZone z("Asia/Kolkata");
    EXPECT_NE(FormatLogLine(t, Level::Info, "m", {}).find(R"("time":"2023-11-15T03:43:20+05:30")"),
              std::string::npos);
  }
}

// Both warn and warning give Warning; unknown and empty names give nullopt, and LevelName gives
// the long spelling.
TEST(LogLevels, NamesParseInAnyCase) {
  struct Case {
    const char* in;
    std::optional<Level> want;
  } cases[] = {{"panic", Level::Panic},  {"FATAL", Level::Fatal},     {"Error", Level::Error},
               {"warn", Level::Warning}, {"WARNING", Level::Warning}, {"info", Level::Info},
               {"debug", Level::Debug},  {"trace", Level::Trace},     {"loud", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.in), c.want) << c.in;
  EXPECT_EQ(LevelName(Level::Warning), "warning");
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LoggerFile, CreatesWith0600AndKeepsExistingPermission) {
  TempDir dir;
  // umask 0 lets the permissions Logger asks for show through unchanged; the old mask is restored
  // at the end.
  const mode_t old = umask(0);
  Logger fresh;
  ASSERT_TRUE(fresh.open(dir.path() + "/new.log").ok());
  struct stat st {};
  ASSERT_EQ(stat((dir.path() + "/new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string existing = dir.path() + "/old.log";
  // Creates the file first with 0644, so the next open finds it existing and must leave its mode
  // as it is.
  close(::open(existing.c_str(), O_CREAT | O_WRONLY, 0644));
  Logger again;
  ASSERT_TRUE(again.open(existing).ok());
  ASSERT_EQ(stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  umask(old);

  // Reopening an already open Logger on a path in a missing directory fails, and the status
  // carries the system error text.
  const Status failed = fresh.open(dir.path() + "/missing/dir.log");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.message().find("No such file or directory"), std::string::npos);
}

TEST(LoggerFile, FiltersByLevelAndAppendsAfterTheFileMoved) {
  TempDir dir;
  const std::string path = dir.path() + "/a.log";
  Logger log;
  ASSERT_TRUE(log.open(path).ok());
  log.setLevel(Level::Warning);
  log.log(Level::Info, "hidden");
  log.log(Level::Warning, "shown", {{"error", "e"}});
  // The entry logged after the rename is expected in moved.log, so the logger keeps writing to the
  // file it opened rather than to the path.
  std::filesystem::rename(path, dir.path() + "/moved.log");
  log.log(Level::Error, "after move");
  // The content is read only after flush returns true before the deadline, so every entry logged
  // before it is in the file.
  ASSERT_TRUE(log.flush(std::chrono::steady_clock::now() + 10s));
  const std::string content = readFile(dir.path() + "/moved.log");
  EXPECT_EQ(content.find("hidden"), std::string::npos);
  EXPECT_NE(content.find(R"("msg":"shown")"), std::string::npos);
  EXPECT_NE(content.find(R"("msg":"after move")"), std::string::npos);
}

// Four threads of 200 entries give 800 lines, and the 300-byte payloads make each line long enough
// that mixed writes would be caught.
TEST(LoggerFile, ConcurrentEntriesStayWholeLines) {
  TempDir dir;
  const std::string path = dir.path() + "/c.log";
  Logger log;
  ASSERT_TRUE(log.open(path).ok());
  log.setLevel(Level::Trace);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      const std::string payload(300, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i)
        log.log(Level::Warning, "entry", {{"error", payload}, {"n", i}});
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(log.flush(std::chrono::steady_clock::now() + 10s));
  std::ifstream in(path);
  std::string line;
  int lines = 0;
  // The backreference with {299} requires all 300 payload characters to come from one thread, and
  // the member order must be error, level, msg, n, time.
  const std::regex whole(
      R"(^\{"error":"([a-d])\1{299}","level":"warning","msg":"entry","n":\d+,"time":"[^"]+"\}$)");
  while (std::getline(in, line)) {
    ++lines;
    ASSERT_TRUE(std::regex_match(line, whole)) << line.substr(0, 80);
  }
  EXPECT_EQ(lines, 800);
}

TEST(LoggerFatal, EndsEvenWhenTheLevelHidesTheEntry) {
  TempDir dir;
  const std::string path = dir.path() + "/f.log";
  Logger log;
  ASSERT_TRUE(log.open(path).ok());
  // Panic hides the fatal entry, so the file stays empty, yet the hook still runs with status 1.
  // It throws so that the test itself goes on.
  log.setLevel(Level::Panic);
  int status = -1;
  log.setExitHook([&](int s) {
    status = s;
    throw std::runtime_error("exit");
  });
  EXPECT_THROW(log.fatal("Unable to read input", {{"error", "x"}}), std::runtime_error);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(readFile(path), "");
}

}  // namespace
}  // namespace quelby
