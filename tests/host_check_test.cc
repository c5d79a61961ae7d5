// --check's checks against a host put together in a temporary directory: each thing the
// plug-in needs is broken in turn, and exactly the checks that look at it fail.
#include "host_check.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/agent_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace quelby::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Wall-clock milliseconds since the epoch, the unit of the status file's times; the cases shift it
// by minutes to make the file stale or the ping late.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A listening loopback socket made by `uid`, in a child process so that the test keeps its own
// identity; ended with the host.
struct Listener {
  pid_t pid = -1;
  int port = 0;
};

// Forks a child that listens on a kernel-chosen loopback port and reads that port back through a
// pipe; if the child exits before writing, the read hits end of file and the port stays 0.
Listener listenAs(uid_t uid) {
  int report[2];
  if (::pipe(report) != 0) throw std::runtime_error("pipe");
  Listener l;
  l.pid = ::fork();
  if (l.pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The identity changes before the socket is made, so the socket belongs to `uid`; the "main
    // agent" check looks at whose listener it is.
    if (::setresuid(uid, uid, uid) != 0) ::_exit(1);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 asks the kernel for any free port; getsockname then writes the chosen one back into
    // `a`.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::_exit(1);
    }
    const int port = ntohs(a.sin_port);
    if (::write(report[1], &port, sizeof port) != sizeof port) ::_exit(1);
    // The child only waits for its kill, keeping the socket listening.
    for (;;) ::pause();
  }
  ::close(report[1]);
  if (::read(report[0], &l.port, sizeof l.port) != sizeof l.port) l.port = 0;
  ::close(report[0]);
  return l;
}

class FakeHost {
 public:
  // Builds a host on which every check passes: a program copy, data and queue directories, an
  // empty log, an active entry naming the program, a root listener, settings naming its port, and
  // a fresh status whose ping was heard a second ago.
  FakeHost() {
    program_ = dir_.file("plugin");
    // Any program stands in for the plug-in: the checks look at which file a process runs.
    fs::copy_file("/bin/sleep", program_);
    fs::permissions(program_, fs::perms(0755));
    fs::create_directories(dir_.file("data"));
    fs::create_directories(dir_.file("cmdqueue"));
    WriteFile(dir_.file("agent.log"), "");
    WriteFile(entry(), "active = yes\ndirection = out\npath = " + program_ + "\n");
    // Must come before writeSettings, which writes this listener's port when given none.
    mainAgent_ = listenAs(0);
    writeSettings("");
    writeStatus(nowMs(), nowMs() - 1000);
    places.logFile = dir_.file("agent.log");
    places.dataDirectory = dir_.file("data");
    places.statusDirectory = dir_.file("run");
    places.pluginEntry = entry();
    places.program = program_;
    // The lambda reads `kernel` at call time, so a case may change `kernel` after construction and
    // CheckHost still sees the change.
    places.kernel = [this]() -> Result<KernelAuditState> { return kernel; };
  }
  // Each recorded parent is killed and reaped; its plug-in child then dies of its own parent-death
  // signal. The listener goes last.
  ~FakeHost() {
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    ::kill(mainAgent_.pid, SIGKILL);
    ::waitpid(mainAgent_.pid, nullptr, 0);
  }

  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string entry() const { return dir_.file("plugin.conf"); }
  const std::string& program() const { return program_; }

  // `extra` is pasted just before the closing brace, so it must begin with a comma, e.g.
  // R"(,"log_level":"loud")"; a port of 0 means the current listener's port.
  void writeSettings(const std::string& extra, int port = 0) {
    const std::string path = dir_.file("data/settings.json");
    WriteFile(path, R"({"rpc_outbound_address":"127.0.0.1","rpc_outbound_port":)" +
                        std::to_string(port != 0 ? port : mainAgent_.port) + R"(,"cmd_path":")" +
                        dir_.file("cmdqueue") + "\"" + extra + "}");
    // Owner-only permissions; the "writable by others" case widens them to 0666 so the file is not
    // read.
    fs::permissions(path, fs::perms(0600));
  }

  // `written` becomes the top-level time, `ping` the last-heard time (left out when empty),
  // `started` the health start time, by default an hour ago.
  void writeStatus(std::int64_t written, std::optional<std::int64_t> ping,
                   std::int64_t started = nowMs() - 3600 * 1000) {
    fs::create_directories(dir_.file("run"));
    std::string report = R"({"health":{"start_time":)" + std::to_string(started) + "}";
    if (ping) report += R"(,"last_heard_internal_audit":)" + std::to_string(*ping);
    report += "}";
    WriteFile(dir_.file("run/status.json"), R"({"time":)" + std::to_string(written) +
                                                R"(,"notices_not_delivered":0,"report":)" + report +
                                                "}");
  }

  // Starts the stand-in plug-in under a parent process called `parentName`; returns once it
  // runs the program.
  void startPlugIn(const char* parentName = "auditd") {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // Two forks: the middle process takes the name `parentName`, so the check sees the plug-in's
    // parent under that name, and the grandchild runs the program with argument 60, keeping it
    // alive for a minute.
    const pid_t parent = ::fork();
    if (parent == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::prctl(PR_SET_NAME, parentName);
      const pid_t child = ::fork();
      if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execl(program_.c_str(), "plugin", "60", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      // The grandchild's pid goes back to the test, which watches its /proc entry until the exec
      // has happened.
      if (::write(report[1], &child, sizeof child) != sizeof child) ::_exit(1);
      ::waitpid(child, nullptr, 0);
      ::_exit(0);
    }
    ::close(report[1]);
    pid_t child = -1;
    ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(report[0]);
    // Only the middle process is recorded; killing it in the destructor ends the plug-in through
    // its death signal.
    children_.push_back(parent);
    // Waits for /proc/PID/exe to name the program, so the check never sees the forked copy of the
    // test before the exec.
    ASSERT_TRUE(Eventually([&] {
      std::error_code ec;
      return fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec).string() == program_;
    }));
  }

  // The old listener is killed and reaped before the new one is adopted; settings must then be
  // rewritten to carry the new port.
  void replaceMainAgent(Listener l) {
    ::kill(mainAgent_.pid, SIGKILL);
    ::waitpid(mainAgent_.pid, nullptr, 0);
    mainAgent_ = l;
  }
  int mainAgentPort() const { return mainAgent_.port; }

  HostPlaces places;
  // The answer places.kernel gives: enabled 1 and the rule keys the kernel reports.
  KernelAuditState kernel{1, {"quelby_filemon", "quelby_procmon", "quelby_audit", "other"}};

 private:
  TempDir dir_;
  std::string program_;
  Listener mainAgent_;
  std::vector<pid_t> children_;
};

TEST(HostCheck, EachBrokenPartFailsItsOwnCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the main agent's listener must be root's";
  struct Case {
    const char* what;
    std::function<void(FakeHost&)> breakIt;
    std::set<std::string> failing;  // empty: everything passes
    // False leaves the host without a running plug-in before breakIt runs.
    bool withPlugIn = true;
  };
  const std::vector<Case> cases = {
      {"nothing broken", [](FakeHost&) {}, {}},
      {"kernel audit disabled", [](FakeHost& h) { h.kernel.enabled = 0; }, {"kernel audit"}},
      {"kernel cannot be asked",
       [](FakeHost& h) {
         // Replaces the query itself; with no answer, both the kernel audit and audit rules checks
         // fail.
         h.places.kernel = []() -> Result<KernelAuditState> { return Status::Error("no answer"); };
       },
       {"kernel audit", "audit rules"}},
      {"ping rule missing",
       [](FakeHost& h) {
         h.kernel.keys = {"quelby_filemon", "quelby_procmon"};
       },
       {"audit rules"}},
      {"entry inactive",
       [](FakeHost& h) { WriteFile(h.entry(), "active = no\npath = " + h.program() + "\n"); },
       {"plug-in entry"}},
      {"entry names another program",
       [](FakeHost& h) { WriteFile(h.entry(), "active = yes\npath = /bin/true\n"); },
       {"plug-in entry", "plug-in process"}},
      {"entry missing", [](FakeHost& h) { fs::remove(h.entry()); }, {"plug-in entry"}},
      {"no plug-in running", [](FakeHost&) {}, {"plug-in process"}, false},
      {"two plug-ins running", [](FakeHost& h) { h.startPlugIn(); }, {"plug-in process"}},
      {"plug-in under another parent",
       [](FakeHost& h) { h.startPlugIn("bash"); },
       {"plug-in process"},
       false},
      {"status file stale",
       [](FakeHost& h) { h.writeStatus(nowMs() - 10 * 60 * 1000, nowMs() - 1000); },
       {"status file"}},
      {"status file missing",
       [](FakeHost& h) { fs::remove(h.file("run/status.json")); },
       {"status file", "ping"}},
      {"ping not heard for three periods",
       [](FakeHost& h) { h.writeStatus(nowMs(), nowMs() - 3 * 60 * 1000); },
       {"ping"}},
      {"ping never heard by an old plug-in",
       [](FakeHost& h) { h.writeStatus(nowMs(), std::nullopt); },
       {"ping"}},
      {"main agent down",
       [](FakeHost& h) { h.writeSettings("", FreeLoopbackPort()); },
       {"main agent"}},
      {"main agent's listener not root's",
       [](FakeHost& h) {
         // A listener under uid 65534; rewriting the settings points them at its port, so the
         // endpoint answers but is not root's.
         h.replaceMainAgent(listenAs(65534));
         h.writeSettings("");
       },
       {"main agent"}},
      {"queue directory a link",
       [](FakeHost& h) {
         // The empty directory goes first, since a symlink cannot be made over an existing path.
         fs::remove(h.file("cmdqueue"));
         fs::create_directory_symlink(h.file("data"), h.file("cmdqueue"));
       },
       {"queue directory"}},
      {"queue directory missing",
       [](FakeHost& h) { fs::remove(h.file("cmdqueue")); },
       {"queue directory"}},
      {"queue directory a file",
       [](FakeHost& h) {
         fs::remove(h.file("cmdqueue"));
         WriteFile(h.file("cmdqueue"), "");
       },
       {"queue directory"}},
      {"settings member of the wrong type",
       [](FakeHost& h) { h.writeSettings(R"(,"log_level":"loud","cmd_batch_size":"x")"); },
       {"settings file"}},
      // A file others may write is not read: the built-in endpoint and queue then count.
      {"settings file writable by others",
       [](FakeHost& h) { fs::permissions(h.file("data/settings.json"), fs::perms(0666)); },
       {"settings file", "main agent", "queue directory"}},
      {"log is a directory",
       [](FakeHost& h) {
         fs::remove(h.file("agent.log"));
         fs::create_directory(h.file("agent.log"));
       },
       {"log"}},
      {"log directory missing",
       [](FakeHost& h) { h.places.logFile = h.file("no-such-dir/agent.log"); },
       {"log"}},
  };
  // A fresh host per case, so one case's breakage never reaches the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    if (c.withPlugIn) host.startPlugIn();
    c.breakIt(host);
    const std::vector<CheckResult> results = CheckHost(host.places);
    // Every result not named in `failing` must be Ok, so a Warn also fails its case.
    ASSERT_EQ(results.size(), 10u);
    for (const CheckResult& r : results) {
      // Compared by name so that a mismatch prints readable verdicts.
      const Verdict want = c.failing.count(r.check) != 0 ? Verdict::Fail : Verdict::Ok;
      EXPECT_EQ(VerdictName(r.verdict), VerdictName(want)) << r.check << ": " << r.seen;
    }
    // AnyFailed must agree with the per-check verdicts: true exactly when some check was expected
    // to fail.
    EXPECT_EQ(AnyFailed(results), !c.failing.empty());
  }
}

TEST(HostCheck, AYoungPlugInThatHasNotHeardItsPingYetIsAWarning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the main agent's listener must be root's";
  FakeHost host;
  host.startPlugIn();
  // Started 30 s ago with no ping yet; the "old plug-in" case, started an hour ago, fails instead.
  host.writeStatus(nowMs(), std::nullopt, nowMs() - 30 * 1000);
  const std::vector<CheckResult> results = CheckHost(host.places);
  // The ping result is expected at index 5 in CheckHost's order; this assertion guards the later
  // uses of that index.
  ASSERT_EQ(results.at(5).check, "ping");
  EXPECT_EQ(results.at(5).verdict, Verdict::Warn) << results.at(5).seen;
  EXPECT_FALSE(AnyFailed(results)) << CheckText(results);

  // The same in both forms: a line per check, and one object.
  const std::string text = CheckText(results);
  EXPECT_NE(text.find("warn ping: not heard yet"), std::string::npos) << text;
  // The JSON form carries an overall result, "warn" here, and one entry per check in the same
  // order as the text lines.
  const auto json = boost::json::parse(CheckJson(results)).as_object();
  EXPECT_EQ(json.at("result"), "warn");
  ASSERT_EQ(json.at("checks").as_array().size(), results.size());
  EXPECT_EQ(json.at("checks").as_array().at(5).at("result"), "warn");
}

}  // namespace
}  // namespace quelby::testing
