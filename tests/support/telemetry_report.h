// Reading the telemetry reports a test's main agent received, and the kernel's own figures for a
// process to hold a report's health against.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quelby::testing {

// The report carried by one "Auditd.Telemetry" request (or stand-in agent) line: the single
// element of "params".
inline boost::json::object ReportOf(const std::string& line) {
  const boost::json::value v = boost::json::parse(line);
  return v.at("params").as_array().at(0).as_object();
}

// Member names in the order they were sent.
inline std::vector<std::string> MemberNames(const boost::json::object& o) {
  std::vector<std::string> out;
  for (const auto& m : o) out.emplace_back(m.key());
  return out;
}

// An integer member, or -1 when it is absent.
inline std::int64_t IntMember(const boost::json::object& o, const char* name) {
  const auto* v = o.if_contains(name);
  return v ? v->to_number<std::int64_t>() : -1;
}

// What the kernel accounts for a process, read independently of the code under test.
struct KernelFigures {
  std::int64_t startMs = 0;  // boot time plus start offset, whole seconds, in ms
  double cpuSeconds = 0;     // utime + stime + delayacct_blkio_ticks
  std::uint64_t rssBytes = 0;
  std::uint64_t vmsBytes = 0;
};

inline KernelFigures ReadKernelFigures(pid_t pid) {
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in) throw std::runtime_error("cannot read " + path);
    return ss.str();
  };
  const std::string stat = slurp("/proc/stat");
  const auto at = stat.find("\nbtime ");
  if (at == std::string::npos) throw std::runtime_error("no btime in /proc/stat");
  const std::int64_t btime = std::stoll(stat.substr(at + 7));

  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const std::string pidStat = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(pidStat.substr(pidStat.rfind(')') + 1));
  std::vector<std::string> f;  // f[0] is field 3 (state)
  for (std::string t; rest >> t;) f.push_back(t);
  if (f.size() < 40) throw std::runtime_error("short /proc/<pid>/stat");
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);

  KernelFigures k;
  k.startMs = (btime + static_cast<std::int64_t>(std::stoull(f[19]) / ticks)) * 1000;
  k.cpuSeconds = static_cast<double>(std::stoull(f[11]) + std::stoull(f[12]) + std::stoull(f[39])) /
                 static_cast<double>(ticks);
  std::istringstream statm(slurp("/proc/" + std::to_string(pid) + "/statm"));
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  k.vmsBytes = size * static_cast<std::uint64_t>(page);
  k.rssBytes = resident * static_cast<std::uint64_t>(page);
  return k;
}

}  // namespace quelby::testing
