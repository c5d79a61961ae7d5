/*
 * Runs a child program for measurement and ends the whole benchmark on any setup failure. The
 * constructor forks and execs the program with stdin from a pipe and output to a file, and
 * registers its pid for Die. Once exec is confirmed, it starts a sampler thread that polls VmHWM
 * every 10 ms into an atomic peak. usageNow reads /proc figures while the child runs. stop signals
 * the child, waits against a deadline, ends and joins the sampler, and merges the sampled peak
 * with the rusage CPU times. Die and RemoveOnDie share function-local statics with the constructor
 * and stop.
 */
#include "support/measured_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

namespace quelby::bench {
namespace {

// The constructor inserts each child's pid, stop erases it, and Die kills and reaps whatever is
// left.
std::set<pid_t>& running() {
  static std::set<pid_t> pids;  // touched by the benchmark's main thread only
  return pids;
}

std::string& scratch() {
  static std::string dir;
  return dir;
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

void Die(const std::string& why) {
  std::fprintf(stderr, "process-bench: %s\n", why.c_str());
  for (pid_t pid : running()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::error_code ec;
  // Removal errors go into ec, so Die does not throw on its way out.
  if (!scratch().empty()) std::filesystem::remove_all(scratch(), ec);
  std::fflush(stdout);
  std::_Exit(1);  // other threads may still run: no exit handlers
}

void RemoveOnDie(const std::string& dir) {
  scratch() = dir;
}

MeasuredProcess::MeasuredProcess(const std::vector<std::string>& argv,
                                 const std::string& outputPath) {
  int fds[2];
  // O_CLOEXEC keeps the benchmark's pipe ends out of the exec'd program. dup2 does not copy the
  // flag, so the child's new stdin stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) Die("pipe failed");
  const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) Die("cannot create " + outputPath);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // execv needs a null-terminated char* array; these pointers point into argv's strings, which
  // outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Closed by a successful exec: until then the child is a copy of this process, whose memory
  // must not count as its peak.
  int execed[2];
  if (::pipe2(execed, O_CLOEXEC) != 0) Die("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) Die("fork failed");
  if (pid_ == 0) {
    ::dup2(fds[0], STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execv(args[0], args.data());
    // Reached only if execv failed. errno goes to the parent through execed, and _exit skips the
    // exit handlers and stdio buffers copied from the parent.
    const int error = errno;
    (void)!::write(execed[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(fds[0]);
  ::close(out);
  ::close(execed[1]);
  stdin_ = fds[1];
  running().insert(pid_);
  pollfd p{execed[0], POLLIN, 0};
  int error = 0;
  // A successful exec closes the write end, so poll reports readiness and read returns 0, leaving
  // failed false. No answer within 10 s also counts as failure.
  const bool answered = ::poll(&p, 1, 10000) == 1;
  const bool failed = answered && ::read(execed[0], &error, sizeof error) > 0;
  ::close(execed[0]);
  if (!answered || failed) Die("cannot run " + argv[0]);
  // The sampler starts only after exec succeeded, so it never reads the memory of the forked copy.
  sampler_ = std::thread([this] { sample(); });
}

void MeasuredProcess::sample() {
  const std::string status = "/proc/" + std::to_string(pid_) + "/status";
  // mu_ is held except while waiting. wait_for releases it, so stop can set ended_ and notify to
  // end the loop without waiting out the 10 ms.
  std::unique_lock lock(mu_);
  while (!ended_) {
    std::ifstream in(status);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmHWM:", 0) != 0) continue;
      // VmHWM is given in kB: "VmHWM:   204800 kB" gives 200 MiB; strtoll skips the leading
      // spaces.
      const double mib = static_cast<double>(std::strtoll(line.c_str() + 6, nullptr, 10)) / 1024.0;
      // A load followed by a store is enough here, because only this thread stores peakRssMiB_.
      if (mib > peakRssMiB_.load()) peakRssMiB_.store(mib);
    }
    wake_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

MeasuredProcess::~MeasuredProcess() {
  closeStdin();
  // Calling stop kills and reaps a child that still runs and joins the sampler, which a joinable
  // std::thread requires before destruction.
  if (pid_ > 0) (void)stop(SIGKILL, std::chrono::seconds(10));
}

void MeasuredProcess::closeStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

Usage MeasuredProcess::usageNow() const {
  Usage u;
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold spaces or parentheses, so fields are located after the last ')'.
  // close + 2 skips the ") " that follows it.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) Die("cannot read /proc/" + std::to_string(pid_) + "/stat");
  // After the command name: state is field 3; utime and stime are fields 14 and 15.
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // The first token is field 3, so i is each token's field number; utime is the 12th token.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  const auto tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // For example, at 100 ticks per second, 250 utime and 50 stime ticks give 3.0 s of CPU, 0.5 s of
  // it system time.
  u.cpuSeconds = static_cast<double>(utime + stime) / tick;
  u.sysSeconds = static_cast<double>(stime) / tick;
  // The process's CPU clock has nanoseconds where /proc has ticks of 10 ms: better for the short
  // windows of an idle process.
  clockid_t clock{};
  timespec ts{};
  // If the CPU clock cannot be read, cpuSeconds keeps the tick-based value from above.
  if (::clock_getcpuclockid(pid_, &clock) == 0 && ::clock_gettime(clock, &ts) == 0) {
    u.cpuSeconds = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) {
      u.peakRssMiB = static_cast<double>(std::strtoll(line.c_str() + 6, nullptr, 10)) / 1024.0;
    } else if (line.rfind("Threads:", 0) == 0) {
      u.threads = static_cast<int>(std::strtol(line.c_str() + 8, nullptr, 10));
    }
  }
  return u;
}

std::optional<Usage> MeasuredProcess::stop(int sig, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  // The peak is taken before signalling, while /proc still has the process.
  const double peakBefore = std::max(peakRssMiB_.load(), usageNow().peakRssMiB);
  if (sig != 0) ::kill(pid_, sig);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  rusage ru{};
  pid_t done = 0;
  // Polling with WNOHANG every 5 ms, instead of a blocking wait, keeps to the limit.
  while ((done = ::wait4(pid_, &st, WNOHANG, &ru)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool ended = done == pid_;
  // After a timeout the child is killed and reaped so no zombie remains, but no figures are
  // returned.
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::wait4(pid_, &st, 0, &ru);
  }
  {
    std::lock_guard lock(mu_);
    // ended_ is set under mu_, so the sampler cannot miss the notify between its check of ended_
    // and its wait.
    ended_ = true;
  }
  wake_.notify_all();
  sampler_.join();
  running().erase(pid_);
  pid_ = -1;
  if (!ended) return std::nullopt;
  Usage u;
  // CPU times come from wait4's rusage of the reaped child, covering all its threads; ru_maxrss is
  // deliberately not used.
  u.cpuSeconds = seconds(ru.ru_utime) + seconds(ru.ru_stime);
  u.sysSeconds = seconds(ru.ru_stime);
  u.peakRssMiB = std::max(peakBefore, peakRssMiB_.load());
  return u;
}

}  // namespace quelby::bench
