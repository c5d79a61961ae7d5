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

namespace quelby {

SelfProcessSlot gSelfProcess;

namespace {

// /proc files report a size of 0, so read until the end rather than by size.
ProcValue<std::string> readFile(const std::string& path) {
  ProcValue<std::string> r;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.error = OsErrorText("open", path, errno);
    return r;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = OsErrorText("read", path, errno);
      r.value.clear();
      break;
    }
    if (n == 0) break;
    r.value.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return r;
}

template <typename T>
bool parseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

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

std::string malformed(std::string_view what, std::string_view detail) {
  std::string e = "malformed ";
  e.append(what).append(": ").append(detail);
  return e;
}

double secondsBetween(SelfProcess::Clock::time_point from, SelfProcess::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

ProcValue<std::int64_t> ParseBootTime(std::string_view statFile, std::string_view what) {
  ProcValue<std::int64_t> r;
  std::size_t pos = 0;
  while (pos < statFile.size()) {
    std::size_t end = statFile.find('\n', pos);
    if (end == std::string_view::npos) end = statFile.size();
    const std::string_view line = statFile.substr(pos, end - pos);
    pos = end + 1;
    const auto fields = splitFields(line);
    if (fields.size() != 2 || fields[0] != "btime") continue;
    if (!parseNumber(fields[1], r.value)) r.error = malformed(what, "bad btime value");
    return r;
  }
  r.error = malformed(what, "no btime line");
  return r;
}

ProcValue<ProcStat> ParseProcStat(std::string_view pidStatFile, std::string_view what) {
  ProcValue<ProcStat> r;
  // The command name sits in parentheses and may itself hold spaces and parentheses; only the
  // last ')' of the line ends it.
  const std::size_t close = pidStatFile.rfind(')');
  if (close == std::string_view::npos) {
    r.error = malformed(what, "no command name");
    return r;
  }
  // fields[0] is the process state, the third field of the line.
  const auto fields = splitFields(pidStatFile.substr(close + 1));
  constexpr std::size_t kUtime = 14 - 3, kStime = 15 - 3, kStart = 22 - 3, kBlkio = 42 - 3;
  if (fields.size() <= kStart) {
    r.error = malformed(what, "too few fields");
    return r;
  }
  if (!parseNumber(fields[kUtime], r.value.utime) || !parseNumber(fields[kStime], r.value.stime) ||
      !parseNumber(fields[kStart], r.value.startTicks) ||
      (fields.size() > kBlkio && !parseNumber(fields[kBlkio], r.value.blkioTicks))) {
    r.value = {};
    r.error = malformed(what, "bad number");
  }
  return r;
}

ProcValue<StatmPages> ParseStatm(std::string_view statmFile, std::string_view what) {
  ProcValue<StatmPages> r;
  const auto fields = splitFields(statmFile);
  if (fields.size() < 2 || !parseNumber(fields[0], r.value.size) ||
      !parseNumber(fields[1], r.value.resident)) {
    r.value = {};
    r.error = malformed(what, "expected two page counts");
  }
  return r;
}

ProcSource::ProcSource() : ProcSource("/proc", ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE)) {}

ProcSource::ProcSource(std::string root, long clockTicks, long pageSize)
    : root_(std::move(root)), clockTicks_(clockTicks), pageSize_(pageSize) {}

std::string ProcSource::checkProcess(pid_t pid) const {
  const std::string path = root_ + "/" + std::to_string(pid);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return OsErrorText("stat", path, errno);
  return {};
}

ProcValue<std::int64_t> ProcSource::bootTime() const {
  const std::string path = root_ + "/stat";
  auto file = readFile(path);
  if (!file.ok()) return {0, std::move(file.error)};
  return ParseBootTime(file.value, path);
}

ProcValue<ProcStat> ProcSource::stat(pid_t pid) const {
  const std::string path = root_ + "/" + std::to_string(pid) + "/stat";
  auto file = readFile(path);
  if (!file.ok()) return {{}, std::move(file.error)};
  return ParseProcStat(file.value, path);
}

ProcValue<StatmPages> ProcSource::statm(pid_t pid) const {
  const std::string path = root_ + "/" + std::to_string(pid) + "/statm";
  auto file = readFile(path);
  if (!file.ok()) return {{}, std::move(file.error)};
  return ParseStatm(file.value, path);
}

ProcValue<std::int64_t> ProcSource::startTimeMs(pid_t pid) const {
  if (clockTicks_ <= 0) return {0, "clock tick rate unavailable"};
  auto boot = bootTime();
  if (!boot.ok()) return boot;
  auto st = stat(pid);
  if (!st.ok()) return {0, std::move(st.error)};
  const auto offset =
      static_cast<std::int64_t>(st.value.startTicks / static_cast<std::uint64_t>(clockTicks_));
  return {(boot.value + offset) * 1000, {}};
}

ProcValue<double> ProcSource::cpuSeconds(pid_t pid) const {
  if (clockTicks_ <= 0) return {0, "clock tick rate unavailable"};
  auto st = stat(pid);
  if (!st.ok()) return {0, std::move(st.error)};
  const double hz = static_cast<double>(clockTicks_);
  return {static_cast<double>(st.value.utime) / hz + static_cast<double>(st.value.stime) / hz +
              static_cast<double>(st.value.blkioTicks) / hz,
          {}};
}

void WriteHealthJson(JsonWriter& w, const Health& h) {
  w.beginObject();
  w.key("start_time").int64(h.StartTime);
  w.key("uptime_sec").int64(h.UptimeSec);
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
  std::lock_guard lock(mu_);
  Health h;

  if (!handle_ || handle_->pid != pid) {
    // Kept even when the process cannot be found, so later snapshots read what they can.
    handle_ = SelfProcess{pid, std::nullopt, std::nullopt};
    if (std::string err = source.checkProcess(pid); !err.empty()) {
      Log(Level::Warning, "Error getting process info", {{"error", err}});
      return h;
    }
  }
  SelfProcess& self = *handle_;
  const std::int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();

  if (!self.startTimeMs) {
    auto start = source.startTimeMs(pid);
    if (start.ok()) {
      self.startTimeMs = start.value;
    } else {
      Log(Level::Warning, "Error getting start time info", {{"error", start.error}});
    }
  }
  if (self.startTimeMs) {
    h.StartTime = *self.startTimeMs;
    h.UptimeSec = (nowMs - *self.startTimeMs) / 1000;
  }

  if (auto pages = source.statm(pid); pages.ok()) {
    const auto pageSize = static_cast<std::uint64_t>(source.pageSize());
    ProcessMemory m;
    m.RSS = pages.value.resident * pageSize;
    m.VMS = pages.value.size * pageSize;
    h.Memory = m;
  } else {
    Log(Level::Warning, "Error getting memory info", {{"error", pages.error}});
  }

  if (auto cpu = source.cpuSeconds(pid); cpu.ok()) {
    if (self.baseline) {
      const double span = secondsBetween(self.baseline->at, now);
      h.CpuPercent = span == 0 ? 0 : 100 * (cpu.value - self.baseline->cpuSeconds) / span;
    }
    self.baseline = SelfProcess::Baseline{cpu.value, now};
  } else {
    Log(Level::Warning, "Error getting CPU", {{"error", cpu.error}});
  }

  // The average reads the start time afresh rather than the one kept in the handle.
  auto start = source.startTimeMs(pid);
  auto cpu = start.ok() ? source.cpuSeconds(pid) : ProcValue<double>{0, std::move(start.error)};
  if (cpu.ok()) {
    const double span =
        secondsBetween(SelfProcess::Clock::time_point(std::chrono::milliseconds(start.value)), now);
    h.CpuAverage = span > 0 ? 100 * cpu.value / span : 0;
  } else {
    Log(Level::Warning, "Error getting CPU", {{"error", cpu.error}});
  }
  return h;
}

void SelfProcessSlot::reset() {
  std::lock_guard lock(mu_);
  handle_.reset();
}

Health getHealth() {
  static const ProcSource kernel;
  return gSelfProcess.snapshot(kernel, ::getpid(), SelfProcess::Clock::now());
}

}  // namespace quelby
