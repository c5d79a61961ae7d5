// Flood of events that never end: feeds the real plug-in (the agent-sandbox entry point) system
// call records of distinct event ids and no EOE record, through a pipe at a fixed rate, and
// reports the lines its reader dropped, the events counted as expired, its peak resident memory
// and its resident memory once the flood is over.
//
//   pending-flood [--agent PATH] [--ids N] [--rate LINES_PER_S]
//
// Defaults: the agent-sandbox beside this program, 500000 ids, 200000 lines/s. Everything runs
// in a temporary directory of its own, with a loopback main agent that keeps the telemetry
// reports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stand_in/main_agent.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "pending-flood: %s\n", why.c_str());
  std::_Exit(1);
}

long long jsonInt(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const std::size_t at = json.find(key);
  if (at == std::string::npos) return -1;
  return std::strtoll(json.c_str() + at + key.size(), nullptr, 10);
}

// The shared stand-in main agent, keeping the latest telemetry report.
class MainAgent {
 public:
  MainAgent()
      : agent_(quelby::standin::MainAgent::Options{
            .onNotice = [this](const quelby::standin::Notice& n) { record(n); }}) {}

  int port() const { return agent_.port(); }
  int reports() const { return reports_.load(); }
  std::string lastReport() const {
    std::lock_guard lock(mu_);
    return lastReport_;
  }

 private:
  void record(const quelby::standin::Notice& n) {
    if (n.method != "Auditd.Telemetry") return;
    std::lock_guard lock(mu_);
    lastReport_ = n.request;
    ++reports_;
  }

  std::atomic<int> reports_{0};
  mutable std::mutex mu_;
  std::string lastReport_;            // guarded by mu_
  quelby::standin::MainAgent agent_;  // last: stopped before what its callback touches
};

// Resident and peak resident memory of `pid`, in KiB.
std::pair<long long, long long> memoryKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long long rss = -1;
  long long hwm = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) rss = std::strtoll(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("VmHWM:")) hwm = std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return {rss, hwm};
}

// Processor seconds the process has used, user and system.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  // After the command name: utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A system call record as the kernel writes one for a file opened by a user's program.
std::string syscallLine(std::uint64_t serial) {
  const std::uint64_t ms = serial / 200;  // 200 ids per millisecond of audit time
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "type=SYSCALL msg=audit(%llu.%03llu:%llu): arch=c000003e syscall=257 success=yes "
                "exit=3 a0=ffffff9c a1=7ffc5e0c1f2a a2=241 a3=1b6 items=2 ppid=2211 pid=%llu "
                "auid=1000 uid=1000 gid=1000 euid=1000 suid=1000 fsuid=1000 egid=1000 sgid=1000 "
                "fsgid=1000 tty=pts0 ses=3 comm=\"touch\" exe=\"/usr/bin/touch\" "
                "subj=unconfined key=(null)\n",
                static_cast<unsigned long long>(1700000000 + ms / 1000),
                static_cast<unsigned long long>(ms % 1000), static_cast<unsigned long long>(serial),
                static_cast<unsigned long long>(3000 + serial % 30000));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::string agent = (std::filesystem::path(argv[0]).parent_path() / "agent-sandbox").string();
  long long ids = 500000;
  long long rate = 200000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--agent") {
      agent = argv[i + 1];
    } else if (flag == "--ids") {
      ids = std::atoll(argv[i + 1]);
    } else if (flag == "--rate") {
      rate = std::atoll(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [--agent PATH] [--ids N] [--rate LINES_PER_S]\n", argv[0]);
      return 64;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);

  char dirTemplate[] = "/tmp/pending-flood-XXXXXX";
  const std::string dir = ::mkdtemp(dirTemplate);
  std::filesystem::create_directories(dir + "/data");
  MainAgent mainAgent;
  std::ofstream(dir + "/data/settings.json")
      << R"({"rpc_inbound_address":"127.0.0.1","rpc_inbound_port":0,)"
      << R"("rpc_outbound_address":"127.0.0.1","rpc_outbound_port":)" << mainAgent.port()
      << R"(,"telemetry_interval_secs":1,"cmd_path":")" << dir << "\"}";

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], STDIN_FILENO);
    const std::string log = dir + "/agent.log";
    const std::string data = dir + "/data";
    ::execl(agent.c_str(), agent.c_str(), log.c_str(), data.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[0]);
  const auto waitReports = [&](int n) {
    const auto deadline = Clock::now() + 30s;
    while (mainAgent.reports() < n && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  };
  waitReports(1);
  const long long rssBefore = memoryKiB(pid).first;
  const double cpuBefore = cpuSeconds(pid);

  // Paced by the clock: every millisecond's share of lines goes out in one write.
  const auto start = Clock::now();
  long long sent = 0;
  std::string chunk;
  while (sent < ids) {
    const auto due = static_cast<long long>(
        std::chrono::duration<double>(Clock::now() - start).count() * static_cast<double>(rate));
    chunk.clear();
    for (; sent < ids && sent < due; ++sent) chunk += syscallLine(static_cast<std::uint64_t>(sent));
    for (std::size_t off = 0; off < chunk.size();) {
      const ssize_t n = ::write(fds[1], chunk.data() + off, chunk.size() - off);
      if (n <= 0) die("the agent stopped reading");
      off += static_cast<std::size_t>(n);
    }
    std::this_thread::sleep_for(1ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long long rssAtEnd = memoryKiB(pid).first;
  // Two more reports: the last one counts every line the reader took.
  const int seen = mainAgent.reports();
  waitReports(seen + 2);
  const std::string report = mainAgent.lastReport();
  const auto [rssAfter, hwmAfter] = memoryKiB(pid);
  const double cpu = cpuSeconds(pid) - cpuBefore;

  std::printf("%s\n", agent.c_str());
  std::printf("%lld distinct ids without end in %.2f s (%.0f lines/s)\n", sent, seconds,
              static_cast<double>(sent) / seconds);
  std::printf("stdin_dropped %lld  expired_events %lld  processor time %.2f s (%.2f us a line)\n",
              jsonInt(report, "stdin_dropped"), jsonInt(report, "expired_events"), cpu,
              cpu * 1e6 / static_cast<double>(sent));
  std::printf(
      "RSS before %.1f MB, at the end of the flood %.1f MB, 2 s later %.1f MB; "
      "peak %.1f MB\n",
      static_cast<double>(rssBefore) / 1024, static_cast<double>(rssAtEnd) / 1024,
      static_cast<double>(rssAfter) / 1024, static_cast<double>(hwmAfter) / 1024);

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(fds[1]);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
