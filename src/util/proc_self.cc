/*
 * Turns the kernel's /proc text into a Health record. ProcSource builds each file's path under its
 * root, reads the file whole and hands the text to a pure Parse function, while startTimeMs and
 * cpuSeconds combine those results with the clock-tick rate. SelfProcessSlot::snapshot calls the
 * source under the slot's lock and keeps the start time and the last processor reading in the
 * handle between calls. It logs each figure it cannot read instead of failing, and getHealth
 * drives it with the real kernel and the running process.
 */
#include "util/proc_self.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

#include "util/json_writer.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/unique_fd.h"

namespace quelby {

// The single slot behind getHealth, so all of its callers share one handle and one processor
// baseline.
SelfProcessSlot gSelfProcess;

namespace {

// /proc files report a size of 0, so read until the end rather than by size.
Result<std::string> readFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Status::Error(OsErrorText("open", path, errno));
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Error(OsErrorText("read", path, errno));
    }
    if (n == 0) return content;
    content.append(buf, static_cast<std::size_t>(n));
  }
}

// True only when the whole text is one number that fits T: "", "12x", an overflowing value and,
// for an unsigned T, "-1" all fail.
template <typename T>
bool parseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

// Splits on runs of spaces, tabs and newlines, so blanks at either end or in a row give no empty
// field.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\n' && s[i] != '\t') ++i;
    if (i > start) fields.push_back(s.substr(start, i - start));
  }
  return fields;
}

Status malformed(std::string_view what, std::string_view detail) {
  std::string e = "malformed ";
  e.append(what).append(": ").append(detail);
  return Status::Error(std::move(e));
}

double secondsBetween(SelfProcess::Clock::time_point from, SelfProcess::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// The first line made of exactly "btime" and one more field decides. A bad number there fails
// instead of searching further, and a text without such a line fails too.
Result<std::int64_t> ParseBootTime(std::string_view statFile, std::string_view what) {
  std::size_t pos = 0;
  while (pos < statFile.size()) {
    std::size_t end = statFile.find('\n', pos);
    if (end == std::string_view::npos) end = statFile.size();
    const std::string_view line = statFile.substr(pos, end - pos);
    pos = end + 1;
    const auto fields = splitFields(line);
    if (fields.size() != 2 || fields[0] != "btime") continue;
    std::int64_t btime = 0;
    if (!parseNumber(fields[1], btime)) return malformed(what, "bad btime value");
    return btime;
  }
  return malformed(what, "no btime line");
}

Result<ProcStat> ParseProcStat(std::string_view pidStatFile, std::string_view what) {
  // The command name sits in parentheses and may itself hold spaces and parentheses; only the
  // last ')' of the line ends it.
  const std::size_t close = pidStatFile.rfind(')');
  if (close == std::string_view::npos) return malformed(what, "no command name");
  // fields[0] is the process state, the third field of the line.
  const auto fields = splitFields(pidStatFile.substr(close + 1));
  // Counting the pid as field 1 and the name as field 2, field n of the line is fields[n - 3], so
  // utime is 14, stime 15, the start 22 and block-I/O 42.
  constexpr std::size_t kUtime = 14 - 3, kStime = 15 - 3, kStart = 22 - 3, kBlkio = 42 - 3;
  // Fields through the start time are required, and a line too short for the block-I/O field
  // leaves that field at 0.
  if (fields.size() <= kStart) return malformed(what, "too few fields");
  ProcStat st;
  if (!parseNumber(fields[kUtime], st.utime) || !parseNumber(fields[kStime], st.stime) ||
      !parseNumber(fields[kStart], st.startTicks) ||
      (fields.size() > kBlkio && !parseNumber(fields[kBlkio], st.blkioTicks))) {
    return malformed(what, "bad number");
  }
  return st;
}

Result<StatmPages> ParseStatm(std::string_view statmFile, std::string_view what) {
  const auto fields = splitFields(statmFile);
  StatmPages pages;
  if (fields.size() < 2 || !parseNumber(fields[0], pages.size) ||
      !parseNumber(fields[1], pages.resident)) {
    return malformed(what, "expected two page counts");
  }
  return pages;
}

// sysconf answers -1 when it has no value, which startTimeMs and cpuSeconds catch through their
// clockTicks_ <= 0 check.
ProcSource::ProcSource() : ProcSource("/proc", ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE)) {}

ProcSource::ProcSource(std::string root, long clockTicks, long pageSize)
    : root_(std::move(root)), clockTicks_(clockTicks), pageSize_(pageSize) {}

Status ProcSource::checkProcess(pid_t pid) const {
  const std::string path = root_ + "/" + std::to_string(pid);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Status::Error(OsErrorText("stat", path, errno));
  return Status::Ok();
}

Result<std::int64_t> ProcSource::bootTime() const {
  const std::string path = root_ + "/stat";
  auto file = readFile(path);
  if (!file.ok()) return file.status();
  return ParseBootTime(*file, path);
}

Result<ProcStat> ProcSource::stat(pid_t pid) const {
  const std::string path = root_ + "/" + std::to_string(pid) + "/stat";
  auto file = readFile(path);
  if (!file.ok()) return file.status();
  return ParseProcStat(*file, path);
}

Result<StatmPages> ProcSource::statm(pid_t pid) const {
  const std::string path = root_ + "/" + std::to_string(pid) + "/statm";
  auto file = readFile(path);
  if (!file.ok()) return file.status();
  return ParseStatm(*file, path);
}

// Example: a boot time of 1,000,000 s and a start of 250 ticks at 100 Hz give an offset of 2 s,
// with the half second dropped by the integer division, so the result is 1,000,002,000 ms.
Result<std::int64_t> ProcSource::startTimeMs(pid_t pid) const {
  if (clockTicks_ <= 0) return Status::Error("clock tick rate unavailable");
  auto boot = bootTime();
  if (!boot.ok()) return boot;
  auto st = stat(pid);
  if (!st.ok()) return st.status();
  const auto offset =
      static_cast<std::int64_t>(st->startTicks / static_cast<std::uint64_t>(clockTicks_));
  return (*boot + offset) * 1000;
}

// Example: utime 300, stime 100 and block-I/O 50 ticks at 100 Hz give 4.5 seconds.
Result<double> ProcSource::cpuSeconds(pid_t pid) const {
  if (clockTicks_ <= 0) return Status::Error("clock tick rate unavailable");
  auto st = stat(pid);
  if (!st.ok()) return st.status();
  const double hz = static_cast<double>(clockTicks_);
  return static_cast<double>(st->utime) / hz + static_cast<double>(st->stime) / hz +
         static_cast<double>(st->blkioTicks) / hz;
}

void WriteHealthJson(JsonWriter& w, const Health& h) {
  w.beginObject();
  w.key("start_time").int64(h.StartTime);
  w.key("uptime_sec").int64(h.UptimeSec);
  // The key is written before the branch, so "memory" is always present, either as an object or as
  // null.
  w.key("memory");
  if (h.Memory) {
    const ProcessMemory& m = *h.Memory;
    w.beginObject();
    w.key("rss").uint64(m.RSS);
    w.key("vms").uint64(m.VMS);
    w.key("hwm").uint64(m.HWM);
    w.key("data").uint64(m.Data);
    w.key("stack").uint64(m.Stack);
    w.key("locked").uint64(m.Locked);
    w.key("swap").uint64(m.Swap);
    w.endObject();
  } else {
    w.null();
  }
  // Both figures are finite by construction: every division is by a span checked to be
  // non-zero.
  w.key("cpu_percent").number(h.CpuPercent);
  w.key("cpu_average").number(h.CpuAverage);
  w.endObject();
}

Health SelfProcessSlot::snapshot(const ProcSource& source, pid_t pid,
                                 SelfProcess::Clock::time_point now) {
  MutexLock lock(mu_);
  Health h;

  // A new pid replaces the whole handle, which drops the old start time and baseline.
  if (!handle_ || handle_->pid != pid) {
    // Kept even when the process cannot be found, so later snapshots read what they can.
    handle_ = SelfProcess{pid, std::nullopt, std::nullopt};
    if (const Status found = source.checkProcess(pid); !found.ok()) {
      Log(Level::Warning, "Error getting process info", {{"error", found.message()}});
      return h;
    }
  }
  SelfProcess& self = *handle_;
  const std::int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();

  // Cached once read; a failed read is tried again on each snapshot until it succeeds.
  if (!self.startTimeMs) {
    auto start = source.startTimeMs(pid);
    if (start.ok()) {
      self.startTimeMs = *start;
    } else {
      Log(Level::Warning, "Error getting start time info", {{"error", start.message()}});
    }
  }
  if (self.startTimeMs) {
    h.StartTime = *self.startTimeMs;
    h.UptimeSec = (nowMs - *self.startTimeMs) / 1000;
  }

  if (auto pages = source.statm(pid); pages.ok()) {
    const auto pageSize = static_cast<std::uint64_t>(source.pageSize());
    ProcessMemory m;
    m.RSS = pages->resident * pageSize;
    m.VMS = pages->size * pageSize;
    h.Memory = m;
  } else {
    Log(Level::Warning, "Error getting memory info", {{"error", pages.message()}});
  }

  if (auto cpu = source.cpuSeconds(pid); cpu.ok()) {
    // The first snapshot only records the baseline and reports 0. Example: readings of 4.5 s and
    // then 5.0 s ten seconds later give 100 * 0.5 / 10 = 5 percent.
    if (self.baseline) {
      const double span = secondsBetween(self.baseline->at, now);
      h.CpuPercent = span == 0 ? 0 : 100 * (*cpu - self.baseline->cpuSeconds) / span;
    }
    self.baseline = SelfProcess::Baseline{*cpu, now};
  } else {
    // The baseline stays as it was, so the next percentage covers both intervals.
    Log(Level::Warning, "Error getting CPU", {{"error", cpu.message()}});
  }

  // The average reads the start time afresh rather than the one kept in the handle.
  auto start = source.startTimeMs(pid);
  // The processor time is read only when the start time was read; otherwise the result carries the
  // start time's error, so one warning names whichever read failed.
  auto cpu = start.ok() ? source.cpuSeconds(pid) : Result<double>(start.status());
  if (cpu.ok()) {
    const double span =
        secondsBetween(SelfProcess::Clock::time_point(std::chrono::milliseconds(*start)), now);
    // Example: 4.5 s of processor time over 90 s since the start gives 5 percent, and a span of
    // zero or less gives 0.
    h.CpuAverage = span > 0 ? 100 * *cpu / span : 0;
  } else {
    Log(Level::Warning, "Error getting CPU", {{"error", cpu.message()}});
  }
  return h;
}

// After this the next snapshot rereads the start time and reports a CpuPercent of 0.
void SelfProcessSlot::reset() {
  MutexLock lock(mu_);
  handle_.reset();
}

Health getHealth() {
  // Built on the first call, so the tick rate and page size are asked of the kernel only once.
  static const ProcSource kernel;
  return gSelfProcess.snapshot(kernel, ::getpid(), SelfProcess::Clock::now());
}

}  // namespace quelby
