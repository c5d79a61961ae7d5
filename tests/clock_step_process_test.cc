// A step of the wall clock while events are pending, through the real process: a preloaded shim
// (tests/support/clock_shim) moves the process's wall clock and leaves its monotonic clock alone.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>

#include "support/agent_process.h"
#include "support/audit_lines.h"
#include "support/notice_sink.h"
#include "support/temp_dir.h"

namespace quelby::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The shared sanitizer runtime this binary runs with, if any. A process built the same way
// wants it first in its preload list, before the shim.
std::string SanitizerRuntime() {
  for (const char* symbol : {"__asan_init", "__tsan_init"}) {
    void* address = ::dlsym(RTLD_DEFAULT, symbol);
    Dl_info info{};
    if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr) continue;
    // A runtime linked into the executable is first already.
    if (std::string(info.dli_fname).find(".so") != std::string::npos) return info.dli_fname;
  }
  return "";
}

// The file the shim reads its offset from, replaced whole at each step.
class WallClockOffset {
 public:
  explicit WallClockOffset(std::string path) : path_(std::move(path)) { set(0s); }
  void set(std::chrono::seconds offset) {
    WriteFile(path_ + ".next", std::to_string(offset.count()));
    std::filesystem::rename(path_ + ".next", path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The opening record of a file change whose end never comes, its header time the real wall
// clock moved by `offset` (what the audit daemon, reading the stepped clock, would write).
std::string OpeningRecord(int serial, std::chrono::seconds offset) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      (std::chrono::system_clock::now() + offset).time_since_epoch())
                      .count();
  char header[64];
  std::snprintf(header, sizeof header,
                "msg=audit(%lld.%03lld:%d):", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000), serial);
  return std::string("type=SYSCALL ") + header +
         " arch=c000003e syscall=257 success=yes exit=3 ppid=1 pid=4242 auid=1000 uid=1000 "
         "comm=\"touch\" exe=\"/usr/bin/touch\" key=\"quelby_filemon\"\n";
}

// The highest value of a counter in the reports received so far.
long long Highest(const NoticeSink& sink, const std::string& member) {
  long long best = -1;
  for (const auto& r : sink.requests("Auditd.Telemetry")) best = std::max(best, JsonInt(r, member));
  return best;
}

// When the reports first showed `expired` expired events, if they did by `deadline`, and the
// most they showed before `notBefore`.
struct Expiry {
  std::optional<SteadyClock::time_point> at;
  long long shownEarly = -1;
};

Expiry WaitForExpiry(const NoticeSink& sink, long long expired, SteadyClock::time_point notBefore,
                     SteadyClock::time_point deadline) {
  Expiry e;
  Eventually(
      [&] {
        const auto now = SteadyClock::now();
        const long long shown = Highest(sink, "expired_events");
        // A report seen now was sent before now: until `notBefore` none may show the expiry.
        if (now < notBefore) e.shownEarly = std::max(e.shownEarly, shown);
        if (shown >= expired) e.at = now;
        return e.at.has_value() || now >= deadline;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now() + 1s));
  return e;
}

std::chrono::milliseconds Millis(SteadyClock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// Incomplete events with current header times, seen before the wall clock steps an hour, expire
// after the pending age on the monotonic clock: a step back does not hold them for the hour, a
// step forward does not end them at once. An event seen after the step, its header on the new
// wall clock, expires after the same age.
TEST(ClockStepProcess, PendingEventsExpireAfterTheirAgeWhicheverWayTheWallClockSteps) {
  constexpr auto kAge = 8s;
  // Well beyond a sweep (100 ms) and a report (1 s) after the age, far short of the step.
  constexpr auto kSlack = 10s;
  constexpr int kBeforeStep = 3;
  for (const auto step : {1h, -1h}) {
    const auto offset = std::chrono::duration_cast<std::chrono::seconds>(step);
    SCOPED_TRACE("wall clock stepped by " + std::to_string(offset.count()) + " s");
    TempDir control;
    WallClockOffset wallOffset(control.file("wall-offset"));
    const std::string runtime = SanitizerRuntime();
    AgentProcess agent(
        {.extraSettings = R"("cmd_batch_size":1,"telemetry_interval_secs":1)",
         .extraArgs = {"--stale-ms", "100", "--pending-age-ms",
                       std::to_string(std::chrono::milliseconds(kAge).count())},
         .extraEnv = {"LD_PRELOAD=" + (runtime.empty() ? "" : runtime + " ") + QUELBY_CLOCK_SHIM,
                      "QUELBY_CLOCK_SHIM_OFFSET=" + wallOffset.path()}});
    NoticeSink& sink = agent.sink();

    // Seen before the step: lines are assembled in the order read, so they are pending once
    // the program start written after them has been reported.
    const auto fed = SteadyClock::now();
    std::string opening;
    for (int i = 1; i <= kBeforeStep; ++i) opening += OpeningRecord(i, 0s);
    agent.write(opening + ProcessStartEvent(50, 5150));
    ASSERT_TRUE(Eventually([&] { return !sink.requests("Auditd.ProcessStart").empty(); }));
    wallOffset.set(offset);
    const auto stepped = SteadyClock::now();
    ASSERT_LT(stepped - fed, kAge) << "the step came after the events could expire";

    // The process reads the stepped clock: the command of a change handled now carries it.
    agent.write(FileChangeEvent(100, "/srv/w/after-step.txt"));
    // The file appears before its bytes do: read until the time is in it.
    std::string command;
    std::smatch m;
    const std::regex timestamp(R"re("@timestamp":(\d+))re");
    ASSERT_TRUE(Eventually([&] {
      const auto files = agent.commandFiles();
      if (files.size() != 1) return false;
      command = ReadFile(agent.queueDir() + "/" + files[0]);
      return std::regex_search(command, m, timestamp);
    })) << command;
    const auto shifted = std::chrono::system_clock::now() + offset;
    const auto commandTime =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(std::stoll(m[1].str())));
    EXPECT_LT(commandTime > shifted ? commandTime - shifted : shifted - commandTime, 60s)
        << "the shim did not move the process's wall clock: " << command;

    // Their headers were current: they expire the age after they were fed, neither held for the
    // length of the step nor ended by it.
    const auto first = WaitForExpiry(sink, kBeforeStep, fed + kAge - 100ms, fed + kAge + kSlack);
    EXPECT_LE(first.shownEarly, 0) << "seen before the step, expired early";
    ASSERT_TRUE(first.at) << "seen before the step, not expired " << Millis(kAge + kSlack).count()
                          << " ms after; expired_events " << Highest(sink, "expired_events");
    const std::string label = offset.count() < 0 ? "back" : "forward";
    ::testing::Test::RecordProperty("expired_ms_seen_before_step_" + label,
                                    std::to_string(Millis(*first.at - fed).count()));

    // Seen after the step, its header on the stepped clock.
    const auto fedAfter = SteadyClock::now();
    agent.write(OpeningRecord(kBeforeStep + 1, offset));
    const auto second =
        WaitForExpiry(sink, kBeforeStep + 1, fedAfter + kAge - 100ms, fedAfter + kAge + kSlack);
    EXPECT_LE(second.shownEarly, kBeforeStep) << "seen after the step, expired early";
    ASSERT_TRUE(second.at) << "seen after the step, not expired " << Millis(kAge + kSlack).count()
                           << " ms after; expired_events " << Highest(sink, "expired_events");
    ::testing::Test::RecordProperty("expired_ms_seen_after_step_" + label,
                                    std::to_string(Millis(*second.at - fedAfter).count()));
    EXPECT_EQ(Highest(sink, "expired_events"), kBeforeStep + 1);
  }
}

}  // namespace
}  // namespace quelby::testing
