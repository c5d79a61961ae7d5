// The health of the agent's own process (start time, memory, processor use) as the kernel
// accounts it, read from a /proc tree. The tree's root is a parameter so that tests can fake the
// kernel's files and their failures.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/mutex.h"
#include "util/status.h"

namespace quelby {

class JsonWriter;

// The fields of <pid>/stat that the health snapshot needs, in clock ticks.
struct ProcStat {
  std::uint64_t startTicks = 0;  // from boot to the process's start
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  std::uint64_t blkioTicks = 0;  // 0 when the kernel does not report it
};

// The first two numbers of <pid>/statm, in pages.
struct StatmPages {
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
};

// Pure parsers of the three files' contents. `what` names the file in error texts.
Result<std::int64_t> ParseBootTime(std::string_view statFile, std::string_view what);
Result<ProcStat> ParseProcStat(std::string_view pidStatFile, std::string_view what);
Result<StatmPages> ParseStatm(std::string_view statmFile, std::string_view what);

// Reads the kernel's per-process figures below `root` ("/proc" for the real kernel).
class ProcSource {
 public:
  // The running kernel, with its clock-tick rate and page size.
  ProcSource();
  ProcSource(std::string root, long clockTicks, long pageSize);

  // Whether the process exists.
  Status checkProcess(pid_t pid) const;
  // System boot time, whole seconds since the epoch.
  Result<std::int64_t> bootTime() const;
  Result<ProcStat> stat(pid_t pid) const;
  Result<StatmPages> statm(pid_t pid) const;

  // Boot time plus start offset, both in whole seconds, as milliseconds since the epoch.
  Result<std::int64_t> startTimeMs(pid_t pid) const;
  // User, system and block-I/O wait time together, in seconds.
  Result<double> cpuSeconds(pid_t pid) const;

  long clockTicks() const { return clockTicks_; }
  long pageSize() const { return pageSize_; }

 private:
  std::string root_;
  long clockTicks_;
  long pageSize_;
};

// Memory use in bytes. Only the first two are measured; the rest are always 0.
struct ProcessMemory {
  std::uint64_t RSS = 0;
  std::uint64_t VMS = 0;
  std::uint64_t HWM = 0;
  std::uint64_t Data = 0;
  std::uint64_t Stack = 0;
  std::uint64_t Locked = 0;
  std::uint64_t Swap = 0;
};

// One health snapshot. Whatever could not be read stays 0, or null for the memory.
struct Health {
  std::int64_t StartTime = 0;  // ms since the epoch, a multiple of 1000
  std::int64_t UptimeSec = 0;
  std::optional<ProcessMemory> Memory;
  double CpuPercent = 0;  // since the previous snapshot
  double CpuAverage = 0;  // over the life of the process
};

// Writes the record as the telemetry report shows it, members in record order.
void WriteHealthJson(JsonWriter& w, const Health& h);

// The cached handle on the agent's own process: its id, its start time once read and the
// processor-use baseline of the previous snapshot.
struct SelfProcess {
  using Clock = std::chrono::system_clock;
  struct Baseline {
    double cpuSeconds = 0;
    Clock::time_point at;
  };

  pid_t pid = 0;
  std::optional<std::int64_t> startTimeMs;
  std::optional<Baseline> baseline;
};

// Holds the handle. Snapshots run one at a time so that each reads and replaces the baseline in
// one step; the lock is the only way to the handle.
class SelfProcessSlot {
 public:
  // Takes a snapshot of process `pid` at instant `now`; failures are logged as warnings.
  Health snapshot(const ProcSource& source, pid_t pid, SelfProcess::Clock::time_point now)
      EXCLUDES(mu_);
  // Forgets the handle, so the next snapshot starts without a baseline.
  void reset() EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::optional<SelfProcess> handle_ GUARDED_BY(mu_);
};

extern SelfProcessSlot gSelfProcess;

// A snapshot of the running process from the real kernel. Never fails.
Health getHealth();

}  // namespace quelby
