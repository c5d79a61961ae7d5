/*
 * Tests the parsers for a process's stat and statm files and the system stat file on crafted text,
 * then the health snapshots of SelfProcessSlot over a fake /proc tree with fixed tick rate and
 * page size, and last getHealth on this very process. A slot keeps, per process id, the start time
 * once read and the CPU figures of the last good snapshot, which the next snapshot measures
 * against. Each unreadable figure is logged as a warning and left empty while the rest are still
 * filled in.
 */
#include "util/proc_self.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelby {
namespace {

using Clock = SelfProcess::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Taken while the test binary starts, so after this process was created.
const Clock::time_point kBinaryLoaded = Clock::now();

// A <pid>/stat line with the given figures; every other field holds a number that must not be
// mistaken for them.
std::string statLine(std::string_view comm, std::uint64_t utime, std::uint64_t stime,
                     std::uint64_t start, std::optional<std::uint64_t> blkio) {
  // Index 0 is unused so that indexes match the 1-based field numbers of the stat line: 14 and 15
  // are utime and stime, 22 the start time and 42 the block I/O delay ticks.
  std::vector<std::string> f(53, "7");
  f[1] = "4242";
  f[2] = "(" + std::string(comm) + ")";
  f[3] = "S";
  f[14] = std::to_string(utime);
  f[15] = std::to_string(stime);
  f[22] = std::to_string(start);
  f[42] = blkio ? std::to_string(*blkio) : "";
  // Without blkio the line ends at field 41, before the block I/O field, so f[42] is never written
  // out.
  const std::size_t last = blkio ? 52 : 41;
  std::string line;
  for (std::size_t i = 1; i <= last; ++i) line.append(f[i]).append(i == last ? "\n" : " ");
  return line;
}

TEST(ProcParsers, StatSplitsAfterTheLastParenthesis) {
  struct Case {
    std::string comm;
    std::optional<std::uint64_t> blkio;
    std::uint64_t wantBlkio;
  };
  // The names with spaces and parentheses would shift every later field if the parser split at the
  // first ")"; the last case has no field 42 and must read as 0.
  for (const Case& c : std::vector<Case>{{"quelby", 9, 9},
                                         {"a b", 9, 9},
                                         {"x) S 1 2 (y", 9, 9},
                                         {")) 99 ((", 3, 3},
                                         {"old kernel", std::nullopt, 0}}) {
    SCOPED_TRACE(c.comm);
    auto r = ParseProcStat(statLine(c.comm, 11, 22, 33, c.blkio), "stat");
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->utime, 11u);
    EXPECT_EQ(r->stime, 22u);
    EXPECT_EQ(r->startTicks, 33u);
    EXPECT_EQ(r->blkioTicks, c.wantBlkio);
  }
}

TEST(ProcParsers, MalformedFilesAreErrors) {
  // Twenty fields, ending before field 22.
  std::string shortLine = "1 (a) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n";  // no starttime
  std::string badNumber = statLine("a", 11, 22, 33, 4);
  // Only stime holds " 22 " with spaces on both sides, so this makes that one field non-numeric.
  badNumber.replace(badNumber.find(" 22 "), 4, " 2x ");
  for (const std::string& text :
       {std::string(), std::string("1 a S 1 2 3"), shortLine, badNumber}) {
    SCOPED_TRACE(text);
    auto r = ParseProcStat(text, "/p/1/stat");
    EXPECT_FALSE(r.ok());
    // Each error must name the path it was given, here "/p/1/stat".
    EXPECT_THAT(r.message(), HasSubstr("/p/1/stat"));
  }
  // Statm needs at least two fields, both non-negative numbers: none, one, a non-number and a
  // negative each fail.
  for (std::string_view text : {"", "12", "12 x", "-1 3"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseStatm(text, "statm").ok());
  }
  // The boot time is the number on a line whose first word is exactly "btime"; a missing line, a
  // missing or bad number, or a longer key each fail.
  for (std::string_view text : {"", "cpu 1 2 3\n", "btime\n", "btime x\n", "xbtime 5\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseBootTime(text, "stat").ok());
  }
}

TEST(ProcParsers, WellFormedFiles) {
  auto m = ParseStatm("2511 812 640 40 0 280 0\n", "statm");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->size, 2511u);
  EXPECT_EQ(m->resident, 812u);
  // The btime line is found among the other lines of the file.
  auto b = ParseBootTime("cpu  1 2 3\nintr 5 6\nbtime 1700000000\nprocesses 9\n", "stat");
  ASSERT_TRUE(b.ok()) << b.message();
  EXPECT_EQ(*b, 1700000000);
}

// A /proc tree with one process, 100 clock ticks per second and 4096-byte pages.
class FakeProc {
 public:
  static constexpr pid_t kPid = 4242;

  FakeProc() {
    std::filesystem::create_directory(pidDir());
    setBootTime(1700000000);
    // The five CPU seconds count utime, stime and block I/O ticks together: (300 + 100 + 100) /
    // 100.
    setStat(300, 100, 250, 100);  // 5 CPU seconds; started 2.5 s after boot
    setStatm("10 2 1 1 0 1 0\n");
  }

  // 100 clock ticks per second and 4096-byte pages, over the temporary tree in place of /proc.
  ProcSource source() const { return ProcSource(dir_.path(), 100, 4096); }
  std::string pidDir() const { return dir_.file(std::to_string(kPid)); }

  void setBootTime(std::int64_t btime) {
    write(dir_.file("stat"), "cpu  1 2 3 4\nbtime " + std::to_string(btime) + "\nprocesses 1\n");
  }
  void setStat(std::uint64_t utime, std::uint64_t stime, std::uint64_t start, std::uint64_t blkio) {
    // The command name holds a space and parentheses, so every snapshot also exercises the split
    // after the last ")".
    write(pidDir() + "/stat", statLine("fake (agent) x", utime, stime, start, blkio));
  }
  void setStatm(const std::string& text) { write(pidDir() + "/statm", text); }
  void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  void remove(const std::string& path) { std::filesystem::remove_all(path); }
  std::string root() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Boot at 1700000000 s, start offset 2 s (250 ticks, fraction dropped).
constexpr std::int64_t kFakeStartMs = 1700000002000;
// A time point the given number of milliseconds after the Clock's epoch.
Clock::time_point at(std::int64_t ms) {
  return Clock::time_point(milliseconds(ms));
}

TEST(Health, FiguresFromTheKernelFiles) {
  FakeProc proc;
  LogCapture log;
  SelfProcessSlot slot;

  // 10.5 s after the start: uptime drops the fraction; 5 CPU seconds over 10.5 s of life.
  Health h = slot.snapshot(proc.source(), FakeProc::kPid, at(kFakeStartMs + 10500));
  EXPECT_EQ(h.StartTime, kFakeStartMs);
  // 10.5 s of life is reported as 10 whole seconds.
  EXPECT_EQ(h.UptimeSec, 10);
  ASSERT_TRUE(h.Memory.has_value());
  // statm counts pages: 10 and 2 pages of 4096 bytes.
  EXPECT_EQ(h.Memory->VMS, 10u * 4096);
  EXPECT_EQ(h.Memory->RSS, 2u * 4096);
  // statm fills only the two sizes above, so every other memory figure is expected to stay 0.
  EXPECT_EQ(h.Memory->HWM + h.Memory->Data + h.Memory->Stack + h.Memory->Locked + h.Memory->Swap,
            0u);
  EXPECT_EQ(h.CpuPercent, 0) << "no baseline on the first snapshot";
  // The average is over the whole life: 5 CPU s over 10.5 s, about 47.6 percent.
  EXPECT_DOUBLE_EQ(h.CpuAverage, 100 * 5 / 10.5);

  // 2 more CPU seconds (block I/O wait included) over 4 s since the previous snapshot.
  proc.setStat(400, 150, 250, 150);
  h = slot.snapshot(proc.source(), FakeProc::kPid, at(kFakeStartMs + 14500));
  // (400 + 150 + 150) - 500 = 200 ticks, 2 CPU s over 4 s: 50 percent.
  EXPECT_DOUBLE_EQ(h.CpuPercent, 50);
  // 700 ticks, 7 CPU s, over 14.5 s since the start.
  EXPECT_DOUBLE_EQ(h.CpuAverage, 100 * 7 / 14.5);
  EXPECT_EQ(h.UptimeSec, 14);

  // A snapshot at the same instant as the baseline reports 0 rather than dividing by zero.
  h = slot.snapshot(proc.source(), FakeProc::kPid, at(kFakeStartMs + 14500));
  EXPECT_EQ(h.CpuPercent, 0);
  EXPECT_THAT(log.messages(), IsEmpty());
}

TEST(Health, FailedCpuReadKeepsTheBaseline) {
  FakeProc proc;
  LogCapture log;
  SelfProcessSlot slot;
  slot.snapshot(proc.source(), FakeProc::kPid, at(kFakeStartMs + 10000));  // 5 CPU s at 10 s

  proc.write(proc.pidDir() + "/stat", "garbage");
  // The stat file is unreadable, so both CPU figures fail while the start time comes from the
  // handle.
  Health h = slot.snapshot(proc.source(), FakeProc::kPid, at(kFakeStartMs + 20000));
  EXPECT_EQ(h.CpuPercent, 0);
  EXPECT_EQ(h.CpuAverage, 0);
  EXPECT_EQ(h.StartTime, kFakeStartMs) << "the start time once read is kept in the handle";
  // Two CPU errors are expected from this one snapshot, and both CPU figures are 0.
  EXPECT_THAT(log.messages(), ElementsAre("Error getting CPU", "Error getting CPU"));

  // Measured against the snapshot at 10 s, not the failed one: 3 CPU s over 20 s.
  proc.setStat(600, 200, 250, 0);
  h = slot.snapshot(proc.source(), FakeProc::kPid, at(kFakeStartMs + 30000));
  // (600 + 200 + 0) - (300 + 100 + 100) = 300 ticks, 3 CPU s over the 20 s since the good
  // snapshot: 15 percent.
  EXPECT_DOUBLE_EQ(h.CpuPercent, 15);
}

TEST(Health, StartTimeIsReadOnceButTheAverageRereadsIt) {
  FakeProc proc;
  LogCapture log;
  SelfProcessSlot slot;
  slot.snapshot(proc.source(), FakeProc::kPid, at(kFakeStartMs + 10000));

  proc.write(proc.root() + "/stat", "cpu 1 2 3\n");  // boot time gone
  Health h = slot.snapshot(proc.source(), FakeProc::kPid, at(kFakeStartMs + 12000));
  // The start time cached by the first snapshot still gives the uptime, 12 s.
  EXPECT_EQ(h.StartTime, kFakeStartMs);
  EXPECT_EQ(h.UptimeSec, 12);
  // The lifetime average needs the boot time again, so it alone fails and is 0.
  EXPECT_EQ(h.CpuAverage, 0);
  EXPECT_THAT(log.messages(), ElementsAre("Error getting CPU"));
}

TEST(Health, NewProcessIdGetsANewHandle) {
  FakeProc proc;
  SelfProcessSlot slot;
  slot.snapshot(proc.source(), FakeProc::kPid, at(kFakeStartMs + 10000));

  // Same figures under another id, as after a fork: no baseline, start time read afresh.
  const pid_t other = FakeProc::kPid + 1;
  // The new id gets the same stat and statm files.
  std::filesystem::copy(proc.pidDir(), proc.root() + "/" + std::to_string(other));
  // Moving the boot time by 100 s moves the expected start to 1700000102000 ms, which shows the
  // start time was read afresh for the new id rather than reused.
  proc.setBootTime(1700000100);
  proc.setStat(900, 100, 250, 0);
  Health h = slot.snapshot(proc.source(), other, at(kFakeStartMs + 200000));
  // No earlier snapshot exists for this id, so there is no baseline.
  EXPECT_EQ(h.CpuPercent, 0);
  EXPECT_EQ(h.StartTime, 1700000102000);
}

TEST(Health, EachUnreadableFigureIsLoggedAndLeftEmpty) {
  struct Case {
    const char* name;
    std::function<void(FakeProc&)> breakIt;
    std::vector<std::string> warnings;
    std::string errorMentions;
    bool startTime;
    bool memory;
  };
  // Each case breaks one file, lists the warnings expected in order, a fragment each error must
  // contain, and which of start time and memory survive.
  const std::vector<Case> cases = {
      {"boot time missing",
       [](FakeProc& p) { p.write(p.root() + "/stat", "cpu 1\n"); },
       {"Error getting start time info", "Error getting CPU"},
       "stat",
       false,
       true},
      {"statm missing",
       [](FakeProc& p) { p.remove(p.pidDir() + "/statm"); },
       {"Error getting memory info"},
       "statm",
       true,
       false},
      {"statm with one number",
       [](FakeProc& p) { p.setStatm("10\n"); },
       {"Error getting memory info"},
       "statm",
       true,
       false},
      {"stat missing",
       [](FakeProc& p) { p.remove(p.pidDir() + "/stat"); },
       {"Error getting start time info", "Error getting CPU", "Error getting CPU"},
       "/stat",
       false,
       true},
      {"stat truncated",
       [](FakeProc& p) { p.write(p.pidDir() + "/stat", "4242 (a) S 1 2\n"); },
       {"Error getting start time info", "Error getting CPU", "Error getting CPU"},
       "/stat",
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree and slot for each case, so no case sees another's damage or cached start time.
    FakeProc proc;
    c.breakIt(proc);
    LogCapture log;
    SelfProcessSlot slot;
    Health h = slot.snapshot(proc.source(), FakeProc::kPid, at(kFakeStartMs + 10000));

    EXPECT_EQ(log.messages(), c.warnings);
    for (const auto& e : log.entries()) {
      EXPECT_EQ(e.at("level"), "warning");
      EXPECT_THAT(std::string(e.at("error").as_string()), HasSubstr(c.errorMentions));
    }
    // Without a start time the uptime is 0 as well.
    EXPECT_EQ(h.StartTime, c.startTime ? kFakeStartMs : 0);
    EXPECT_EQ(h.UptimeSec, c.startTime ? 10 : 0);
    EXPECT_EQ(h.Memory.has_value(), c.memory);
    EXPECT_EQ(h.CpuPercent, 0);
  }
}

TEST(Health, MissingProcessGivesAnEmptySnapshotAndKeepsTheHandle) {
  FakeProc proc;
  proc.remove(proc.pidDir());
  LogCapture log;
  SelfProcessSlot slot;

  // Without the process directory only one warning is logged, and its error names the pid.
  Health h = slot.snapshot(proc.source(), FakeProc::kPid, at(kFakeStartMs + 10000));
  EXPECT_EQ(h.StartTime, 0);
  EXPECT_EQ(h.UptimeSec, 0);
  EXPECT_FALSE(h.Memory.has_value());
  EXPECT_EQ(h.CpuPercent, 0);
  EXPECT_EQ(h.CpuAverage, 0);
  ASSERT_THAT(log.messages(), ElementsAre("Error getting process info"));
  EXPECT_THAT(std::string(log.entries()[0].at("error").as_string()),
              HasSubstr(std::to_string(FakeProc::kPid)));

  // The failed handle is kept: the next snapshot goes on to read each figure.
  slot.snapshot(proc.source(), FakeProc::kPid, at(kFakeStartMs + 20000));
  // The capture holds both snapshots' messages: the first entry comes from the first snapshot, and
  // the rest come from the second, where each figure fails on its own.
  EXPECT_THAT(log.messages(),
              ElementsAre("Error getting process info", "Error getting start time info",
                          "Error getting memory info", "Error getting CPU", "Error getting CPU"));
}

// VmSize or VmRSS of /proc/self/status, in bytes.
std::uint64_t statusBytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // A starts-with test: only the line whose key followed by ":" begins the line is read, such as
    // "VmRSS:    812 kB".
    if (line.rfind(key + ":", 0) != 0) continue;
    std::istringstream fields(line.substr(key.size() + 1));
    std::uint64_t kb = 0;
    fields >> kb;
    // The file gives kB; a key that is absent gives 0.
    return kb * 1024;
  }
  return 0;
}

double processCpuSeconds() {
  timespec ts{};
  // The CPU time used by this process so far, as seconds with a fraction.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(Health, ThisProcessAsTheKernelReportsIt) {
  LogCapture log;
  // Clears what earlier tests left in the global, so that the first getHealth below has no
  // baseline and its CpuPercent is expected to be 0.
  gSelfProcess.reset();

  const auto before = Clock::now();
  Health h = getHealth();
  const auto after = Clock::now();
  EXPECT_THAT(log.messages(), IsEmpty());

  // The start time is a whole number of seconds in milliseconds.
  EXPECT_EQ(h.StartTime % 1000, 0);
  // The start time is truncated to whole seconds twice (boot time and offset).
  EXPECT_LE(at(h.StartTime), kBinaryLoaded);
  // The start time can fall at most 5 s before this binary was loaded.
  EXPECT_GT(at(h.StartTime), kBinaryLoaded - seconds(5));
  const auto ms = [](Clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
  };
  // The uptime must lie between the whole seconds elapsed at the two clock readings around the
  // call.
  EXPECT_GE(h.UptimeSec, (ms(before) - h.StartTime) / 1000);
  EXPECT_LE(h.UptimeSec, (ms(after) - h.StartTime) / 1000);

  ASSERT_TRUE(h.Memory.has_value());
  const auto near = [](std::uint64_t got, std::uint64_t want) {
    const double diff = static_cast<double>(got) - static_cast<double>(want);
    // Memory moves between the two readings, so a 4 MiB plus 5 percent margin is allowed.
    return std::abs(diff) <= 4.0 * 1024 * 1024 + 0.05 * static_cast<double>(want);
  };
  EXPECT_PRED2(near, h.Memory->VMS, statusBytes("VmSize"));
  EXPECT_PRED2(near, h.Memory->RSS, statusBytes("VmRSS"));
  EXPECT_GT(h.Memory->RSS, 0u);
  EXPECT_EQ(h.Memory->Swap, 0u);
  EXPECT_EQ(h.CpuPercent, 0);

  // Burn a few clock ticks of CPU, then the next snapshot sees it.
  const double cpuStart = processCpuSeconds();
  const auto deadline = Clock::now() + seconds(20);
  // The volatile sink keeps the loop from being removed, so it really uses CPU time.
  volatile std::uint64_t sink = 0;
  // Runs until at least 0.1 CPU second is used, bounded by 20 s of wall-clock time.
  while (processCpuSeconds() - cpuStart < 0.1 && Clock::now() < deadline) {
    for (int i = 0; i < 100000; ++i) sink = sink + static_cast<std::uint64_t>(i);
  }
  ASSERT_GE(processCpuSeconds() - cpuStart, 0.1) << "could not get CPU time before the deadline";
  h = getHealth();
  // The second call has the first as its baseline, so the time burned between them must show.
  EXPECT_GT(h.CpuPercent, 0);
  EXPECT_GT(h.CpuAverage, 0);
  EXPECT_THAT(log.messages(), IsEmpty());
}

}  // namespace
}  // namespace quelby
