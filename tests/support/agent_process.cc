/*
 * Starts the agent under test as a child process and gives a test handles on it. The constructor
 * picks ports and writes the settings file, and may start a NoticeSink on the outbound port. It
 * then forks; the child wires standard input to a pipe or socket and its output to stderr.txt,
 * sets the signal mask, an optional inherited descriptor, seccomp filter and /etc/hosts mount, and
 * execs. The parent keeps the write end of standard input. waitExit reaps the process once and
 * caches the status; the destructor checks it before killing.
 */
#include "support/agent_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace quelby::testing {

// Binds port 0 on loopback so the kernel picks a free port, reads the port back and closes the
// socket.
int FreeLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view content) {
  // A new file is 0644 whatever the umask: settings files writable by others are refused.
  const bool existed = std::filesystem::exists(path);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // Only a file this call created gets the mode; an existing file keeps its own.
  if (!existed) ::chmod(path.c_str(), 0644);
}

namespace {

// A filter that fails close_range with ENOSYS and lets every other call through.
struct NoCloseRangeFilter {
  // Loads the system call number. On a match with close_range, the jump offset 0 falls to the
  // ENOSYS return; otherwise offset 1 skips to allow.
  sock_filter code[4] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // program points into code in the same object, so the object must be alive when the filter is
  // installed. The child has its own copy from fork.
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
};

}  // namespace

AgentProcess::AgentProcess(Options options)
    : logFile_(options.logFile),
      inboundPort_(options.inboundPort != 0 ? options.inboundPort : FreeLoopbackPort()),
      outboundPort_(FreeLoopbackPort()) {
  // Both directories must exist before the settings file is written into data and before the
  // process uses cmd_path.
  std::filesystem::create_directories(dataDir());
  std::filesystem::create_directories(queueDir());
  std::string settings = "{\"rpc_inbound_address\":\"127.0.0.1\",\"rpc_inbound_port\":" +
                         std::to_string(inboundPort_) + ",\"rpc_outbound_address\":\"" +
                         options.outboundHost +
                         "\",\"rpc_outbound_port\":" + std::to_string(outboundPort_) +
                         ",\"cmd_path\":\"" + queueDir() + "\"";
  // extraSettings is spliced in as raw member text after a comma, so it must itself be valid
  // members, such as "a":1.
  if (!options.extraSettings.empty()) settings += "," + options.extraSettings;
  settings += "}";
  WriteFile(settingsPath(), settings);

  // A process that ends while the test still writes must not take the test with it.
  std::signal(SIGPIPE, SIG_IGN);
  // The sink serves the same outbound port the settings name, so the process's notices reach it.
  if (options.withSink) sink_ = std::make_unique<NoticeSink>(outboundPort_, options.sinkReplyDelay);
  const std::string program =
      options.program.empty() ? std::string(QUELBY_TOOLS_DIR) + "/agent-sandbox" : options.program;
  // A log path under a directory that is never created, for tests of a log that cannot be opened.
  const std::string logFile =
      options.missingLogDirectory ? dir_.file("no-such-dir/agent.log") : logPath();
  std::vector<std::string> args = {program, logFile, dataDir()};
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  std::vector<char*> argv;
  // argv points into the strings in args, which stay alive in this frame until the child calls
  // execve.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // The child inherits the test's environment, with extraEnv entries added after it.
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (auto& e : options.extraEnv) envp.push_back(e.data());
  envp.push_back(nullptr);
  constexpr int kInheritedFd = 3;
  // The file is opened close-on-exec. The child makes descriptor 3 inheritable by clearing the
  // flag when open already returned 3, or otherwise by dup2, whose copy lacks the flag.
  const int inheritedFd =
      options.inheritedFile.empty()
          ? -1
          : ::open(options.inheritedFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (!options.inheritedFile.empty() && inheritedFd < 0) {
    throw std::runtime_error("cannot open " + options.inheritedFile);
  }

  int fds[2];
  if (options.stdinSocket) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair failed");
  } else if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // The flag belongs to the read end's open file, which only the process uses.
  if (options.nonBlockingStdin && ::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
    throw std::runtime_error("cannot make standard input non-blocking");
  }
  // Built before fork, so the child needs no allocation to install it.
  NoCloseRangeFilter noCloseRange;
  const std::string errPath = dir_.file("stderr.txt");
  const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  sigset_t blocked;
  sigemptyset(&blocked);
  // Applied in the child only with blockSignals. Otherwise the child gets an empty mask rather
  // than inheriting the test's mask.
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&blocked, s);

  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec. A test binary that dies (a ctest
    // time-out) takes its agent with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(fds[0], STDIN_FILENO);
    ::dup2(errFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    sigset_t mask;
    sigemptyset(&mask);
    ::sigprocmask(SIG_SETMASK, options.blockSignals ? &blocked : &mask, nullptr);
    if (inheritedFd == kInheritedFd) {
      ::fcntl(inheritedFd, F_SETFD, 0);
    } else if (inheritedFd >= 0) {
      ::dup2(inheritedFd, kInheritedFd);  // the copy is not close-on-exec
    }
    // No-new-privileges is required before an unprivileged process may install a seccomp filter.
    // Exit 126 marks a failed install.
    if (options.withoutCloseRange &&
        (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &noCloseRange.program) != 0)) {
      ::_exit(126);
    }
    // A new mount namespace with private propagation keeps the bind mount over /etc/hosts from
    // showing outside. Exit 125 marks failure here; 127 marks a failed exec.
    if (!options.hostsFile.empty() &&
        (::unshare(CLONE_NEWNS) != 0 ||
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         ::mount(options.hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)) {
      ::_exit(125);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[0]);
  ::close(errFd);
  // The child holds its own copies, so the parent keeps only the write end of standard input.
  if (inheritedFd >= 0) ::close(inheritedFd);
  stdinFd_ = fds[1];
  // Readiness is waited for only when a sink exists and the log directory is real.
  if (options.withSink && options.waitUntilReady && !options.missingLogDirectory && !waitReady()) {
    throw std::runtime_error("the agent did not start listening");
  }
}

namespace {

// Whether some socket listens on TCP `port`, read from the kernel's tables rather than by
// connecting: a probe connection would reach the command server and show in its log.
bool SomeoneListensOn(int port) {
  // The tables show a local address as hex address, colon and four hex digits of port, so port
  // 8080 matches the suffix :1F90. State 0A is the listening state.
  char local[8];
  std::snprintf(local, sizeof local, ":%04X", static_cast<unsigned>(port));
  // Both the IPv4 and the IPv6 tables are searched.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, localAddress, remoteAddress, state;
      row >> slot >> localAddress >> remoteAddress >> state;
      if (state == "0A" && localAddress.ends_with(local)) return true;
    }
  }
  return false;
}

}  // namespace

bool AgentProcess::waitReady(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The start-up notice is waited for first. What remains of the single deadline goes to the
  // listening check, clamped at zero, so the total stays within timeout.
  if (!Eventually([&] { return !sink_->requests("Auditd.DaemonStart").empty(); }, timeout)) {
    return false;
  }
  // The command server binds on a thread of its own, which may still be starting.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return Eventually([&] { return SomeoneListensOn(inboundPort_); },
                    std::max(left, std::chrono::milliseconds(0)));
}

// Kills only a process waitExit has not already reaped, and reaps it so no zombie is left;
// standard input is closed afterwards.
AgentProcess::~AgentProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  closeStdin();
}

// Loops over partial writes and EINTR. Since SIGPIPE is ignored, a process that has ended shows up
// here as EPIPE instead of ending the test.
void AgentProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(stdinFd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) return;  // the process has ended; the test looks at how
      throw std::runtime_error("write to the agent's stdin failed");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// FIONREAD on the write end reports the bytes still buffered in the pipe. Returns 0 once standard
// input is closed or when the call fails.
std::size_t AgentProcess::unreadInput() const {
  int n = 0;
  if (stdinFd_ < 0 || ::ioctl(stdinFd_, FIONREAD, &n) != 0) return 0;
  return static_cast<std::size_t>(n);
}

// Resetting to -1 makes a second call, such as the destructor's after an explicit close, do
// nothing.
void AgentProcess::closeStdin() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
}

void AgentProcess::signal(int sig) {
  ::kill(pid_, sig);
}

// Returns the cached status once the process is reaped, since a second waitpid would fail. A
// signal death becomes 128 plus the signal, e.g. 137 for SIGKILL; the optional is empty if the
// process is still running at the timeout.
std::optional<int> AgentProcess::waitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  Eventually(
      [&] {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        }
        return false;
      },
      timeout);
  return status_;
}

// Reads the whole log file anew on each call.
std::vector<std::string> AgentProcess::logLines(std::string_view needle) const {
  std::vector<std::string> out;
  std::istringstream in(log());
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

bool AgentProcess::waitForLog(std::string_view needle, std::chrono::milliseconds timeout) {
  return Eventually([&] { return log().find(needle) != std::string::npos; }, timeout);
}

std::vector<std::string> AgentProcess::commandFiles() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(queueDir()))
    names.push_back(e.path().filename().string());
  // Sorted because directory iteration order is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quelby::testing
