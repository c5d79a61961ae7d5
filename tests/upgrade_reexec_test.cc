// A verified build taking over the running process: the upgrade command on the command port,
// the shutdown flush, the exec of the installed file and the new image starting up; and the
// exec that fails. The process's main thread, which runs the main loop and so the exec, is
// followed with ptrace so that the moment of the exec can be looked at, and a file can vanish
// exactly between the hand-off and the exec.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/agent_process.h"
#include "support/audit_lines.h"
#include "support/notice_sink.h"
#include "support/temp_dir.h"
#include "upgrade.h"

namespace quelby::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

const std::string kSandbox = std::string(QUELBY_TOOLS_DIR) + "/agent-sandbox";

std::string sourceUrl() {
  return "https://repository." + std::string(gUpgradeRepositoryDomain) + "/agent/build";
}

std::string digestOf(const std::string& path) {
  const Result<Sha256Digest> hash = getFileHash(path);
  EXPECT_TRUE(hash.ok()) << hash.message();
  return hash.ok() ? Sha256Hex(*hash) : std::string();
}

struct Installed {
  std::string path;
  std::string digest;
};

// Puts `content` (or a copy of `copyOf`) where an upgrade to its digest looks for an installed
// build, readable but not executable: only the reuse path's chmod can make it runnable.
Installed preinstall(const AgentProcess& agent, const std::string& copyOf,
                     const std::string& content = "") {
  const std::string staged = agent.dir().file("staged");
  if (copyOf.empty()) {
    WriteFile(staged, content);
  } else {
    fs::copy_file(copyOf, staged);
  }
  Installed installed;
  installed.digest = digestOf(staged);
  installed.path =
      agent.dataDir() + "/quelby-agent-auditd" + installed.digest + "/quelby-agent-auditd";
  fs::create_directories(fs::path(installed.path).parent_path());
  fs::rename(staged, installed.path);
  fs::permissions(installed.path, fs::perms::owner_read | fs::perms::owner_write);
  return installed;
}

// Settings that keep a handled path waiting in the pending set (the flush timer is an hour
// away) and report telemetry every second, so the test can see the path was handled.
const char* const kPendingSettings =
    R"("log_level":"trace","flush_interval_msecs":3600000,"telemetry_interval_secs":1)";

// Feeds one file change and waits until it sits in the pending set, not yet written.
void leavePendingSync(AgentProcess& agent, const std::string& path) {
  agent.write(FileChangeEvent(77, path));
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : agent.sink().requests("Auditd.Telemetry")) {
      if (JsonInt(r, "file_mutation_events") >= 1) return true;
    }
    return false;
  }));
  ASSERT_THAT(agent.commandFiles(), ::testing::IsEmpty());
}

// A main agent's connection to the command port carrying one upgrade command. Whether the
// reply comes before the exec is open, so none is awaited; the connection stays open until
// the test has seen the outcome.
class UpgradeCommand {
 public:
  UpgradeCommand(int port, const std::string& url, const std::string& sha256) {
    // The command server may still be binding its port.
    const bool connected = Eventually([&] {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
      ::close(fd_);
      fd_ = -1;
      return false;
    });
    EXPECT_TRUE(connected) << "command port " << port << " never accepted";
    std::string line = R"({"method":"CommandAndControl.Upgrade","params":[{"source_url":)" +
                       json::serialize(json::string(url)) + R"(,"source_sha256":)" +
                       json::serialize(json::string(sha256)) + R"(}],"id":0})" + "\n";
    std::string_view rest = line;
    while (fd_ >= 0 && !rest.empty()) {
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(rest.empty()) << "the command was not sent whole";
  }
  ~UpgradeCommand() {
    if (fd_ >= 0) ::close(fd_);
  }
  UpgradeCommand(const UpgradeCommand&) = delete;
  UpgradeCommand& operator=(const UpgradeCommand&) = delete;

 private:
  int fd_ = -1;
};

// Follows the main thread of a child process with ptrace. Stops that the test does not want
// are resumed at once, and signals meant for the process are passed on. Never reaps the
// process: its end stays for AgentProcess::waitExit.
class MainThreadTracer {
 public:
  MainThreadTracer(pid_t pid, unsigned long options, bool syscalls)
      : pid_(pid), resume_(syscalls ? PTRACE_SYSCALL : PTRACE_CONT) {
    attached_ = ::ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(options)) == 0;
    EXPECT_TRUE(attached_) << "ptrace: " << std::generic_category().message(errno);
    // Syscall stops only begin once the thread is resumed from a stop with PTRACE_SYSCALL.
    if (attached_ && syscalls) ::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr);
  }
  ~MainThreadTracer() { detach(); }
  MainThreadTracer(const MainThreadTracer&) = delete;
  MainThreadTracer& operator=(const MainThreadTracer&) = delete;

  // Runs the thread until `wanted` accepts a stop (its wait status); the thread then stays
  // stopped. False when the process ends or the deadline passes first.
  bool runUntil(const std::function<bool(int status)>& wanted,
                std::chrono::milliseconds timeout = 20s) {
    if (!attached_) return false;
    bool found = false;
    bool ended = false;
    Eventually(
        [&] {
          siginfo_t info{};
          if (::waitid(P_PID, static_cast<id_t>(pid_), &info,
                       WEXITED | WSTOPPED | WNOHANG | WNOWAIT) != 0 ||
              info.si_pid == 0) {
            return false;
          }
          if (info.si_code != CLD_TRAPPED) {
            ended = true;
            return true;
          }
          int status = 0;
          ::waitpid(pid_, &status, 0);
          if (wanted(status)) {
            found = true;
            return true;
          }
          const int sig = WSTOPSIG(status);
          const bool signalDelivery = (status >> 16) == 0 && sig != (SIGTRAP | 0x80);
          ::ptrace(resume_, pid_, nullptr, reinterpret_cast<void*>(signalDelivery ? sig : 0));
          return false;
        },
        timeout);
    if (ended) attached_ = false;
    return found;
  }

  // Lets the stopped thread go on untraced.
  void detach() {
    if (attached_) ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
    attached_ = false;
  }

 private:
  pid_t pid_;
  __ptrace_request resume_;
  bool attached_ = false;
};

bool isExecStop(int status) {
  return WIFSTOPPED(status) && (status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXEC << 8));
}

std::string procFile(pid_t pid, const std::string& name) {
  return ReadFile("/proc/" + std::to_string(pid) + "/" + name);
}

// The NUL-terminated strings of /proc/PID/cmdline or /proc/PID/environ.
std::vector<std::string> nulTerminated(const std::string& bytes) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  for (std::string::size_type end; (end = bytes.find('\0', start)) != std::string::npos;
       start = end + 1) {
    out.push_back(bytes.substr(start, end - start));
  }
  return out;
}

std::string fdTarget(pid_t pid, int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec)
      .string();
}

std::vector<int> openFds(pid_t pid) {
  std::vector<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.push_back(std::stoi(e.path().filename().string()));
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Descriptors of the process that an exec would hand on (no close-on-exec), with what they
// refer to; those numbered in `except` it was given by its parent.
std::vector<std::string> inheritableFds(pid_t pid, const std::vector<int>& except = {}) {
  std::vector<std::string> found;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir + "/fdinfo", ec)) {
    const std::string name = e.path().filename().string();
    const int fd = std::stoi(name);
    if (fd < 3 || std::find(except.begin(), except.end(), fd) != except.end()) continue;
    // A descriptor closed since the listing has no flags left to look at.
    std::istringstream info(ReadFile(e.path().string()));
    std::string line;
    while (std::getline(info, line)) {
      if (!line.starts_with("flags:")) continue;
      const unsigned long flags = std::stoul(line.substr(6), nullptr, 8);
      if ((flags & O_CLOEXEC) == 0) found.push_back(name + " -> " + fdTarget(pid, fd));
    }
  }
  return found;
}

// Program starts fed to the process without pause, each of which it reports to the main agent
// on a connection of its own: descriptors come and go all the time.
class NoticeLoad {
 public:
  explicit NoticeLoad(AgentProcess& agent)
      : thread_([this, &agent] {
          for (int serial = 1; !stop_.load(); ++serial) {
            std::string burst;
            for (int i = 0; i < 20; ++i, ++serial) burst += ProcessStartEvent(serial, 5000 + i);
            agent.write(burst);
            // Paced, not waiting for anything: a few thousand notices a second.
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  ~NoticeLoad() {
    stop_.store(true);
    thread_.join();
  }
  NoticeLoad(const NoticeLoad&) = delete;
  NoticeLoad& operator=(const NoticeLoad&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string lastLine(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::string last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

std::string member(const json::object& o, const char* name) {
  const json::value* v = o.if_contains(name);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "<missing>";
}

TEST(UpgradeReexec, InstalledBuildTakesOverTheProcessKeepingPidArgumentsAndEnvironment) {
  TempDir outside;
  const std::string leaked = outside.file("leaked-descriptor");
  // Every proxy points at a closed loopback port: a download, which this path must not start,
  // could not leave the machine. The variables double as the environment to be kept.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  AgentProcess agent({.extraSettings = kPendingSettings,
                      .extraArgs = {"alpha", "two words", ""},
                      .extraEnv = {"https_proxy=" + proxy, "HTTPS_PROXY=" + proxy,
                                   "QUELBY_REEXEC_MARK=kept as=is"},
                      .inheritedFile = leaked});
  const pid_t pid = agent.pid();
  const auto [installPath, digest] = preinstall(agent, kSandbox);
  ASSERT_NO_FATAL_FAILURE(leavePendingSync(agent, "/srv/w/before-upgrade.txt"));

  // What the running image looks like: its own descriptors and the inherited one exist, so
  // that only 0-2 being left after the exec means something.
  const std::string oldEnviron = procFile(pid, "environ");
  const std::string stdinTarget = fdTarget(pid, 0);
  ASSERT_THAT(nulTerminated(oldEnviron),
              IsSupersetOf(std::vector<std::string>{"https_proxy=" + proxy,
                                                    "QUELBY_REEXEC_MARK=kept as=is"}));
  ASSERT_EQ(fdTarget(pid, 3), fs::canonical(leaked).string());
  ASSERT_GT(openFds(pid).size(), 5u);

  MainThreadTracer tracer(pid, PTRACE_O_TRACEEXEC, /*syscalls=*/false);
  UpgradeCommand command(agent.inboundPort(), sourceUrl(), digest);
  ASSERT_TRUE(tracer.runUntil(isExecStop)) << agent.log();

  // The exec has happened and the new image has not run a single instruction yet.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), fs::canonical(installPath));
  EXPECT_THAT(nulTerminated(procFile(pid, "cmdline")),
              ElementsAre(installPath, agent.logPath(), agent.dataDir(), "alpha", "two words", ""));
  EXPECT_EQ(procFile(pid, "environ"), oldEnviron);
  EXPECT_THAT(openFds(pid), ElementsAre(0, 1, 2));
  EXPECT_EQ(fdTarget(pid, 0), stdinTarget);
  // The shutdown sequence wrote the pending sync before the exec.
  EXPECT_TRUE(AnyCommandMentions(agent, "/srv/w/before-upgrade.txt"));
  tracer.detach();

  ASSERT_TRUE(Eventually([&] { return agent.sink().requests("Auditd.DaemonStart").size() >= 2; }))
      << agent.log();
  const std::string log = agent.log();
  EXPECT_THAT(log, HasSubstr(R"("msg":"Local agent version file exists.")"));
  EXPECT_THAT(log, Not(HasSubstr("Downloading new agent version")));
  EXPECT_THAT(log, Not(HasSubstr("Agent upgrade failed")));
  // The new image is the whole process now: it serves signals like the old one did.
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0) << agent.log();
}

TEST(UpgradeReexec, OnlyTheStandardStreamsReachTheNewImageUnderNoticeLoad) {
  const struct {
    const char* name;
    bool withoutCloseRange;
  } cases[] = {
      {"close_range available", false},
      {"close_range refused, as before Linux 5.11", true},
  };
  constexpr int kUpgrades = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir outside;
    // What this test process would hand any child (its own launcher's leftovers), and the
    // descriptor 3 given on purpose: the process did not make those.
    std::vector<int> given = {3};
    for (const std::string& entry : inheritableFds(::getpid())) {
      given.push_back(std::stoi(entry));
    }
    AgentProcess agent({.inheritedFile = outside.file("leaked-descriptor"),
                        .withoutCloseRange = c.withoutCloseRange});
    const pid_t pid = agent.pid();
    const auto [installPath, digest] = preinstall(agent, kSandbox);
    NoticeLoad load(agent);

    for (int round = 1; round <= kUpgrades; ++round) {
      SCOPED_TRACE("upgrade " + std::to_string(round));
      // While notices flow, every descriptor the process makes is close-on-exec from the start:
      // the sweep before the exec cannot catch one made after it by another thread.
      const std::size_t noticesBefore = agent.sink().requests("Auditd.ProcessStart").size();
      std::vector<std::string> inheritable;
      const bool flowing = Eventually([&] {
        if (inheritable.empty()) inheritable = inheritableFds(pid, given);
        return agent.sink().requests("Auditd.ProcessStart").size() >= noticesBefore + 200;
      });
      ASSERT_TRUE(flowing) << agent.log();
      EXPECT_THAT(inheritable, ::testing::IsEmpty());

      MainThreadTracer tracer(pid, PTRACE_O_TRACEEXEC, /*syscalls=*/false);
      UpgradeCommand command(agent.inboundPort(), sourceUrl(), digest);
      ASSERT_TRUE(tracer.runUntil(isExecStop)) << agent.log();
      EXPECT_THAT(openFds(pid), ElementsAre(0, 1, 2));
      tracer.detach();
      ASSERT_TRUE(Eventually([&] {
        return agent.sink().requests("Auditd.DaemonStart").size() >=
               static_cast<std::size_t>(round) + 1;
      })) << agent.log();
    }
    EXPECT_THAT(agent.log(), Not(HasSubstr("Descriptors may be inherited")));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitExit(), 0) << agent.log();
  }
}

// A proxy that takes connections and never answers: a download through it stalls until its
// time limit, with its temporary file made and open.
class StalledProxy {
 public:
  StalledProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~StalledProxy() {
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  StalledProxy(const StalledProxy&) = delete;
  StalledProxy& operator=(const StalledProxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // True once some client has connected.
  bool connected() {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) accepted_.push_back(fd);
    return !accepted_.empty();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

TEST(UpgradeDownload, TerminateDuringAStalledDownloadLeavesNoTemporaryFile) {
  TempDir tmp;
  StalledProxy proxy;
  AgentProcess agent({.extraEnv = {"TMPDIR=" + tmp.path(), "https_proxy=" + proxy.url(),
                                   "HTTPS_PROXY=" + proxy.url()}});
  const pid_t pid = agent.pid();
  const std::string digest(64, 'a');  // nothing installed under it: a download starts
  UpgradeCommand command(agent.inboundPort(), sourceUrl(), digest);

  // Mid-download: the request went out and the process holds its temporary file open.
  ASSERT_TRUE(Eventually([&] { return proxy.connected(); })) << agent.log();
  std::string held;
  ASSERT_TRUE(Eventually([&] {
    for (int fd : openFds(pid)) {
      const std::string target = fdTarget(pid, fd);
      if (target.starts_with(tmp.path() + "/quelby-agent-upgrade-")) held = target;
    }
    return !held.empty();
  })) << agent.log();

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0) << agent.log();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().string());
  EXPECT_THAT(left, ::testing::IsEmpty()) << "held " << held;
}

struct FailedExec {
  const char* name;
  // Install a copy of the real build and remove it while the main loop is entering the exec;
  // otherwise install `content`, which verifies but is no program.
  bool removeAtExec;
  const char* content;
  int error;
};

TEST(UpgradeReexec, FailedExecEndsTheProcessWithAFatalEntry) {
  const FailedExec cases[] = {
      {"install path removed between hand-off and exec", true, "", ENOENT},
      {"installed file is no program", false, "echo this text has no interpreter line\n", ENOEXEC},
  };
  for (const FailedExec& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProcess agent({.extraSettings = kPendingSettings});
    const pid_t pid = agent.pid();
    const auto [installPath, digest] =
        c.removeAtExec ? preinstall(agent, kSandbox) : preinstall(agent, "", c.content);
    ASSERT_NO_FATAL_FAILURE(leavePendingSync(agent, "/srv/w/kept.txt"));

    std::optional<MainThreadTracer> tracer;
    if (c.removeAtExec) tracer.emplace(pid, PTRACE_O_TRACESYSGOOD, /*syscalls=*/true);
    UpgradeCommand command(agent.inboundPort(), sourceUrl(), digest);
    if (tracer) {
      const bool enteringExec = tracer->runUntil([pid](int status) {
        if (!WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) return false;
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <=
            0) {
          return false;
        }
        return info.op == PTRACE_SYSCALL_INFO_ENTRY &&
               (info.entry.nr == SYS_execve || info.entry.nr == SYS_execveat);
      });
      ASSERT_TRUE(enteringExec) << agent.log();
      // The file was there for the verification and the hand-off.
      ASSERT_TRUE(fs::remove(installPath));
      tracer->detach();
    }

    EXPECT_EQ(agent.waitExit(), 1) << agent.log();
    const std::string last = lastLine(agent.log());
    const json::value entry = json::parse(last);
    ASSERT_TRUE(entry.is_object()) << last;
    const json::object& o = entry.get_object();
    EXPECT_EQ(member(o, "level"), "fatal") << last;
    EXPECT_EQ(member(o, "msg"), "Agent upgrade failed") << last;
    EXPECT_EQ(member(o, "upgrade"), "failure") << last;
    EXPECT_EQ(member(o, "filename"), installPath) << last;
    EXPECT_EQ(member(o, "error"), std::generic_category().message(c.error)) << last;
    EXPECT_THAT(agent.log(), HasSubstr(R"("msg":"Local agent version file exists.")"));
    // No second image started, and the syncs accepted before were not lost with the process.
    EXPECT_EQ(agent.sink().requests("Auditd.DaemonStart").size(), 1u);
    EXPECT_TRUE(AnyCommandMentions(agent, "/srv/w/kept.txt"));
  }
}

}  // namespace
}  // namespace quelby::testing
