// Whole-process benchmark: feeds the real plug-in (the agent-sandbox entry point) the synthetic
// audit stream through a pipe at fixed rates and reports, per rate, the process's CPU seconds per
// million lines, its peak resident memory and the lines its reader dropped.
//
//   process-bench [--agent PATH] [--lines N] [--rates R1,R2,...] [--seed S] [--sampling]
//
// Defaults: the agent-sandbox beside this program, 2000000 lines, rates 250000,500000,1000000
// lines/s, seed 1. Everything runs in a temporary directory of its own, with a loopback main
// agent that answers every notice and keeps the telemetry reports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "stand_in/main_agent.h"
#include "support/audit_stream.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The agent under measurement and the temporary directory, cleaned up on a failed run too.
pid_t gChild = -1;
std::string gRoot;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "process-bench: %s\n", why.c_str());
  if (gChild > 0) {
    ::kill(gChild, SIGKILL);
    ::waitpid(gChild, nullptr, 0);
  }
  std::error_code ec;
  if (!gRoot.empty()) std::filesystem::remove_all(gRoot, ec);
  std::fflush(stdout);
  std::_Exit(1);  // other threads may still run: no exit handlers
}

void pause(std::chrono::microseconds d) {
  struct timespec ts {
    static_cast<time_t>(d.count() / 1000000), static_cast<long>(d.count() % 1000000) * 1000
  };
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The integer after `"name":` in a JSON text, or -1.
long long jsonInt(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const std::size_t at = json.find(key);
  if (at == std::string::npos) return -1;
  return std::strtoll(json.c_str() + at + key.size(), nullptr, 10);
}

int listenLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 512) != 0) {
    die("cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// The main agent's side: the stand-in answering every notice at once, counting them and keeping
// the latest telemetry report. Two threads serve, so a burst of notices does not queue behind one
// reply.
class MainAgent {
 public:
  MainAgent() : agent_(options()) {}

  int port() const { return agent_.port(); }
  bool started() const { return daemonStarts_.load() > 0; }
  long long notices() const { return notices_.load(); }
  int reports() const { return reports_.load(); }
  std::string lastReport() const {
    std::lock_guard lock(mu_);
    return lastReport_;
  }

 private:
  quelby::standin::MainAgent::Options options() {
    quelby::standin::MainAgent::Options o;
    o.threads = 2;
    o.onNotice = [this](const quelby::standin::Notice& n) {
      ++notices_;
      if (n.method == "Auditd.Telemetry") {
        std::lock_guard lock(mu_);
        lastReport_ = n.request;
        ++reports_;
      } else if (n.method == "Auditd.DaemonStart") {
        ++daemonStarts_;
      }
    };
    return o;
  }

  std::atomic<int> daemonStarts_{0};
  std::atomic<int> reports_{0};
  std::atomic<long long> notices_{0};
  mutable std::mutex mu_;
  std::string lastReport_;            // guarded by mu_
  quelby::standin::MainAgent agent_;  // last: stopped before what it writes into
};

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= deadline) return pred();
    pause(5ms);
  }
  return true;
}

struct ProcStat {
  double cpuSeconds = 0;
  double sysSeconds = 0;
  long long hwmKiB = -1;
};

ProcStat readProc(pid_t pid) {
  ProcStat out;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) die("cannot read /proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(text.substr(close + 2));
  // After the command name: state is field 3; utime and stime are fields 14 and 15.
  std::string f;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  const auto tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  out.cpuSeconds = static_cast<double>(utime + stime) / tick;
  out.sysSeconds = static_cast<double>(stime) / tick;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) out.hwmKiB = std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return out;
}

// The stream as one mapped file, with the byte offset of every `kChunk`-th line start.
struct Stream {
  static constexpr std::size_t kChunk = 256;  // lines per write, about 48 KB: under a pipe's 64 KB
  const char* data = nullptr;
  std::size_t size = 0;
  std::size_t lines = 0;
  std::vector<std::size_t> chunkStarts;  // chunkStarts[i] = offset of line i * kChunk; then size
};

Stream mapStream(const std::string& path, std::size_t lines, std::uint64_t seed) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || !quelby::bench::WriteAuditStream(f, lines, seed) || std::fclose(f) != 0)
    die("cannot write the stream to " + path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) die("cannot open " + path);
  Stream s;
  s.size = static_cast<std::size_t>(st.st_size);
  void* m = ::mmap(nullptr, s.size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (m == MAP_FAILED) die("cannot map " + path);
  s.data = static_cast<const char*>(m);
  s.chunkStarts.push_back(0);
  for (std::size_t off = 0; off < s.size; ++off) {
    if (s.data[off] == '\n' && ++s.lines % Stream::kChunk == 0) s.chunkStarts.push_back(off + 1);
  }
  if (s.chunkStarts.back() != s.size) s.chunkStarts.push_back(s.size);
  return s;
}

struct Result {
  double rate = 0;
  double achieved = 0;
  double cpuSeconds = 0;
  double sysSeconds = 0;
  long long hwmKiB = 0;
  long long dropped = -1;
  long long records = -1;
  long long notices = 0;
};

Result runOnce(const std::string& agent, const std::string& dir, const Stream& stream, double rate,
               bool sampling) {
  std::filesystem::create_directories(dir + "/data");
  std::filesystem::create_directories(dir + "/cmdqueue");
  MainAgent main;
  int inboundPort = 0;
  ::close(listenLoopback(inboundPort));
  {
    std::ofstream settings(dir + "/data/settings.json");
    settings << "{\"rpc_inbound_address\":\"127.0.0.1\",\"rpc_inbound_port\":" << inboundPort
             << ",\"rpc_outbound_address\":\"127.0.0.1\",\"rpc_outbound_port\":" << main.port()
             << ",\"cmd_path\":\"" << dir << "/cmdqueue\",\"telemetry_interval_secs\":1"
             << (sampling ? ",\"syscall_sampling\":true" : "") << "}";
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe failed");
  const std::string logFile = dir + "/agent.log";
  const std::string dataDir = dir + "/data";
  std::vector<char*> argv = {const_cast<char*>(agent.c_str()), const_cast<char*>(logFile.c_str()),
                             const_cast<char*>(dataDir.c_str()), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], STDIN_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  gChild = pid;
  ::close(fds[0]);
  const int in = fds[1];
  if (!waitFor([&] { return main.started(); }, 20s)) die("the agent did not start");

  // Write chunk i once the clock says its first line is due.
  const auto start = Clock::now();
  for (std::size_t i = 0; i + 1 < stream.chunkStarts.size(); ++i) {
    const auto due =
        start + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(i * Stream::kChunk) / rate));
    while (Clock::now() < due) pause(100us);
    const char* p = stream.data + stream.chunkStarts[i];
    std::size_t left = stream.chunkStarts[i + 1] - stream.chunkStarts[i];
    while (left > 0) {
      const ssize_t n = ::write(in, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("write to the agent failed");
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(in);

  // Handled when two reports in a row show the same record count.
  long long last = -2;
  int lastReports = main.reports();
  waitFor(
      [&] {
        if (main.reports() == lastReports) return false;
        lastReports = main.reports();
        const long long now = jsonInt(main.lastReport(), "audit_records");
        const bool still = now == last;
        last = now;
        return still;
      },
      120s);

  Result r;
  const ProcStat ps = readProc(pid);
  r.rate = rate;
  r.achieved = static_cast<double>(stream.lines) / seconds;
  r.cpuSeconds = ps.cpuSeconds;
  r.sysSeconds = ps.sysSeconds;
  r.hwmKiB = ps.hwmKiB;
  r.dropped = jsonInt(main.lastReport(), "stdin_dropped");
  r.records = jsonInt(main.lastReport(), "audit_records");
  r.notices = main.notices();
  ::kill(pid, SIGTERM);
  int st = 0;
  if (!waitFor([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 20s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  gChild = -1;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string agent = (std::filesystem::path(argv[0]).parent_path() / "agent-sandbox").string();
  std::size_t lines = 2000000;
  std::uint64_t seed = 1;
  std::vector<double> rates = {250000, 500000, 1000000};
  bool sampling = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--agent" && hasValue) {
      agent = argv[++i];
    } else if (a == "--lines" && hasValue) {
      lines = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--seed" && hasValue) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--rates" && hasValue) {
      rates.clear();
      std::stringstream list(argv[++i]);
      for (std::string r; std::getline(list, r, ',');)
        rates.push_back(std::strtod(r.c_str(), nullptr));
    } else if (a == "--sampling") {
      sampling = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--agent PATH] [--lines N] [--rates R1,R2,...] [--seed S] "
                   "[--sampling]\n",
                   argv[0]);
      return 64;
    }
  }
  if (lines == 0 || rates.empty()) die("nothing to run");
  ::signal(SIGPIPE, SIG_IGN);

  std::string tmpl =
      (std::filesystem::temp_directory_path() / "quelby-process-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  const std::string root = tmpl;
  gRoot = root;
  const Stream stream = mapStream(root + "/stream.log", lines, seed);
  std::printf("stream: %zu lines, %.1f MB, seed %llu; agent %s%s\n", stream.lines,
              static_cast<double>(stream.size) / 1e6, static_cast<unsigned long long>(seed),
              agent.c_str(), sampling ? ", system-call sampling on" : "");
  std::printf("%10s %10s %14s %10s %12s %14s %14s %10s\n", "rate", "achieved", "cpu s/M lines",
              "of it sys", "peak RSS MB", "stdin_dropped", "audit_records", "notices");
  int run = 0;
  for (double rate : rates) {
    const Result r = runOnce(agent, root + "/run" + std::to_string(run++), stream, rate, sampling);
    const double millions = static_cast<double>(stream.lines) / 1e6;
    std::printf("%10.0f %10.0f %14.3f %10.3f %12.1f %14lld %14lld %10lld\n", r.rate, r.achieved,
                r.cpuSeconds / millions, r.sysSeconds / millions,
                static_cast<double>(r.hwmKiB) / 1024.0, r.dropped, r.records, r.notices);
    std::fflush(stdout);
  }
  ::munmap(const_cast<char*>(stream.data), stream.size);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
