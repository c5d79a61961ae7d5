// The plug-in under the system's real audit daemon, the way it runs in production: the daemon
// starts it from a plug-in entry and writes the kernel's records to its standard input; rules with
// the three keys make real file changes, program starts and pings come back as events; a stand-in
// main agent receives the notices and consumes the command queue.
//
// Needs root and a usable kernel audit; elsewhere it is skipped. The kernel audit is one per
// machine, so runs of this test take turns through a lock file.
//
// With QUELBY_E2E_INSTALLED set (by scripts/package-test, which holds the turn itself) the
// plug-in is the installed package's: the daemon starts /usr/sbin/quelby-agent-auditd from a
// copy of the installed plug-in entry, with the installed rules loaded (the example watched tree
// replaced by the test's; the program-start rules filtered to the login range as installed). It
// then writes its fixed log and data directory, so the test refuses to run unless both are scratch
// file systems of a private mount namespace. There the installed program's host check, run while
// all of this works, must pass every check.
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/agent_process.h"
#include "support/telemetry_report.h"
#include "support/temp_dir.h"

namespace quelby::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kSandbox = std::string(QUELBY_SOURCE_DIR) + "/scripts/auditd-sandbox";
const std::string kToolsDir = QUELBY_TOOLS_DIR;
// Shared by every build tree on the machine: normal, ASan and TSan suites never overlap here.
constexpr const char* kLockFile = "/tmp/quelby-kernel-audit.lock";
constexpr int kUser = 1500;  // an ordinary user id; no account is needed
constexpr int kSkip = 77;
constexpr int kBusy = 75;

// The installed package's files.
constexpr const char* kInstalledProgram = "/usr/sbin/quelby-agent-auditd";
constexpr const char* kInstalledEntry = "/etc/audit/plugins.d/quelby-agent-auditd.conf";
constexpr const char* kInstalledRules = "/etc/audit/rules.d/quelby-agent-auditd.rules";
constexpr const char* kInstalledProcmonRules =
    "/etc/audit/rules.d/quelby-agent-auditd-procmon.rules";
constexpr const char* kInstalledDataDir = "/var/cache/quelby-agent-auditd";
constexpr const char* kInstalledLog = "/var/log/quelby-agent-auditd.log";
constexpr const char* kExampleTree = "/srv/www";

bool testingInstalled() {
  return std::getenv("QUELBY_E2E_INSTALLED") != nullptr;  // NOLINT(concurrency-mt-unsafe)
}

bool onTmpfs(const char* path) {
  struct statfs fs {};
  return ::statfs(path, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// Starts a program (no shell) with its output and errors going to `outFile`.
pid_t spawn(const std::vector<std::string>& args, const std::string& outFile) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  argv.reserve(copy.size() + 1);
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  return pid;
}

int waitFor(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

struct Outcome {
  int status;
  std::string output;
};

Outcome run(const std::vector<std::string>& args, const std::string& outFile) {
  const int status = waitFor(spawn(args, outFile));
  return {status, ReadFile(outFile)};
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The host check's verdict per check, in order: (name, verdict).
using Verdicts = std::vector<std::pair<std::string, std::string>>;

// From the text form, one line per check: the verdict, the check's name, ": ", what was seen. A
// line of another shape stays in the list whole, so that it shows in a failure.
Verdicts verdictsOfText(const std::string& text) {
  Verdicts out;
  for (const auto& line : linesOf(text)) {
    const auto space = line.find(' ');
    const auto name = line.find_first_not_of(' ', space);
    const auto colon = line.find(": ", name == std::string::npos ? line.size() : name);
    if (space == std::string::npos || name == std::string::npos || colon == std::string::npos) {
      out.emplace_back(line, "");
      continue;
    }
    out.emplace_back(line.substr(name, colon - name), line.substr(0, space));
  }
  return out;
}

// From the JSON form: {"result":worst,"checks":[{"check":..,"result":..,"seen":..},...]}. The
// worst verdict goes to `overall`; anything else than that object gives an empty list.
Verdicts verdictsOfJson(const std::string& text, std::string& overall) {
  overall.clear();
  boost::system::error_code ec;
  const json::value doc = json::parse(text, ec);
  const json::object* top = ec ? nullptr : doc.if_object();
  const json::value* checks = top != nullptr ? top->if_contains("checks") : nullptr;
  const json::value* result = top != nullptr ? top->if_contains("result") : nullptr;
  if (checks == nullptr || !checks->is_array() || result == nullptr || !result->is_string()) {
    return {};
  }
  overall = std::string(result->get_string());
  Verdicts out;
  for (const json::value& c : checks->get_array()) {
    const json::object* o = c.if_object();
    const json::value* name = o != nullptr ? o->if_contains("check") : nullptr;
    const json::value* verdict = o != nullptr ? o->if_contains("result") : nullptr;
    const json::value* seen = o != nullptr ? o->if_contains("seen") : nullptr;
    if (name == nullptr || !name->is_string() || verdict == nullptr || !verdict->is_string() ||
        seen == nullptr || !seen->is_string()) {
      return {};
    }
    out.emplace_back(std::string(name->get_string()), std::string(verdict->get_string()));
  }
  return out;
}

// Holds the machine-wide turn for the kernel audit while it lives.
class KernelAuditTurn {
 public:
  KernelAuditTurn() : fd_(::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {}
  ~KernelAuditTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  KernelAuditTurn(const KernelAuditTurn&) = delete;
  KernelAuditTurn& operator=(const KernelAuditTurn&) = delete;

  bool take(std::chrono::milliseconds timeout) {
    return fd_ >= 0 && Eventually([&] { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }, timeout);
  }

 private:
  int fd_;
};

class AuditdEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (installed_) {
      for (const char* dir : {"/var/log", kInstalledDataDir}) {
        ASSERT_TRUE(onTmpfs(dir)) << dir
                                  << " is not a scratch file system: run the installed plug-in "
                                     "only through scripts/package-test";
      }
    } else {
      ASSERT_TRUE(turn_.take(240s)) << "another run held " << kLockFile << " for four minutes";
    }
    const Outcome check = run({kSandbox, "check"}, dir_.file("check.out"));
    if (check.status == kSkip) GTEST_SKIP() << "kernel audit unavailable: " << check.output;
    ASSERT_EQ(check.status, 0) << check.output;
    rulesBefore_ = run({"/usr/sbin/auditctl", "-l"}, dir_.file("rules-before.out")).output;
    statusBefore_ = auditEnabled();
  }

  void TearDown() override {
    if (sandboxStarted_ && HasFailure()) printDiagnosis();
    if (sandboxStarted_) {
      const Outcome stop = run({kSandbox, "stop", sandboxDir()}, dir_.file("stop.out"));
      EXPECT_EQ(stop.status, 0) << stop.output;
      // The kernel is left as it was found: same rules, same enabled flag.
      EXPECT_EQ(run({"/usr/sbin/auditctl", "-l"}, dir_.file("rules-after.out")).output,
                rulesBefore_);
      EXPECT_EQ(auditEnabled(), statusBefore_);
    }
    if (mainAgent_ > 0) {
      ::kill(mainAgent_, SIGTERM);
      waitFor(mainAgent_);
    }
  }

  // What a failure needs to be understood, taken while the daemon and the rules are still there:
  // the stream the daemon wrote to the plug-in, the daemon's own output and log, the kernel's
  // rules and audit status, and the plug-in's log.
  void printDiagnosis() {
    auto bounded = [](const std::string& text) {
      constexpr std::size_t kHead = 96 * 1024, kTail = 32 * 1024;
      if (text.size() <= kHead + kTail) return text;
      return text.substr(0, kHead) + "\n[... " + std::to_string(text.size() - kHead - kTail) +
             " bytes left out ...]\n" + text.substr(text.size() - kTail);
    };
    const std::string rules = run({"/usr/sbin/auditctl", "-l"}, dir_.file("diag-rules.out")).output;
    const std::string status =
        run({"/usr/sbin/auditctl", "-s"}, dir_.file("diag-status.out")).output;
    const std::pair<std::string, std::string> parts[] = {
        {"audit rules now", rules},
        {"audit status now", status},
        {"stream written to the plug-in", ReadFile(path("plugin-input.log"))},
        {"auditd standard error", ReadFile(sandboxDir() + "/auditd.err")},
        {"auditd log", ReadFile(sandboxDir() + "/audit.log")},
        {"plug-in log", ReadFile(pluginLog())},
        {"main agent received", ReadFile(path("main-agent.out"))},
        {"file changes", ReadFile(path("changes.out"))},
    };
    for (const auto& [title, text] : parts) {
      std::cout << "===== " << title << " =====\n" << bounded(text) << "\n";
    }
  }

  std::string auditEnabled() {
    for (const auto& line : linesOf(run({"/usr/sbin/auditctl", "-s"}, dir_.file("s.out")).output)) {
      if (line.rfind("enabled ", 0) == 0) return line;
    }
    return "";
  }

  std::string path(const std::string& name) const { return root_ + "/" + name; }
  std::string sandboxDir() const { return path("sandbox"); }
  std::string pluginLog() const { return installed_ ? kInstalledLog : path("agent.log"); }

  // The stand-in main agent's output: notices and consumed command files, one per line. A line
  // it is still writing is left for the next look.
  std::vector<std::string> received() const {
    std::string text = ReadFile(path("main-agent.out"));
    text.erase(text.find_last_of('\n') + 1);  // npos + 1 is 0: no whole line yet
    return linesOf(text);
  }

  std::optional<std::string> waitReceived(const std::function<bool(const std::string&)>& pred,
                                          std::chrono::milliseconds timeout = 30s) const {
    std::optional<std::string> found;
    Eventually(
        [&] {
          for (const auto& line : received()) {
            if (pred(line)) {
              found = line;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  std::vector<json::object> reports() const {
    std::vector<json::object> out;
    for (const auto& line : received()) {
      if (line.rfind(R"({"method":"Auditd.Telemetry")", 0) == 0) out.push_back(ReportOf(line));
    }
    return out;
  }

  const bool installed_ = testingInstalled();
  KernelAuditTurn turn_;
  TempDir dir_;
  std::string root_ = fs::canonical(dir_.path()).string();
  std::string rulesBefore_;
  std::string statusBefore_;
  bool sandboxStarted_ = false;
  pid_t mainAgent_ = -1;
};

TEST_F(AuditdEndToEnd, FileChangesProgramStartsAndPingsReachTheMainAgent) {
  const std::string watched = path("watched");
  const std::string data = installed_ ? kInstalledDataDir : path("data");
  const std::string queue = path("cmdqueue");
  for (const auto& d : {watched, data, queue}) fs::create_directories(d);
  const int inbound = FreeLoopbackPort();
  const int outbound = FreeLoopbackPort();
  WriteFile(data + "/settings.json",
            R"({"rpc_inbound_address":"127.0.0.1","rpc_inbound_port":)" + std::to_string(inbound) +
                R"(,"rpc_outbound_address":"127.0.0.1","rpc_outbound_port":)" +
                std::to_string(outbound) + R"(,"cmd_path":")" + queue +
                R"(","flush_interval_msecs":50,"telemetry_interval_secs":1})");
  const std::string pingFile = data + "/auditd-ping";
  WriteFile(pingFile, "");

  // The daemon passes a plug-in at most two arguments: a wrapper carries the sandbox's four. It
  // also keeps a copy of what the daemon writes, for the diagnosis of a failure; the plug-in then
  // reads a pipe instead of the daemon's socket, with the same bytes in it.
  const std::string plugin = path("plugin");
  WriteFile(plugin, "#!/bin/bash\nexec '" + kToolsDir + "/agent-sandbox' '" + pluginLog() + "' '" +
                        data + "' --ping-ms 500 < <(exec tee -a '" + path("plugin-input.log") +
                        "')\n");
  ASSERT_EQ(::chmod(plugin.c_str(), 0755), 0);

  mainAgent_ =
      spawn({kToolsDir + "/stand-in-agent", "--listen", std::to_string(outbound), "--queue", queue},
            path("main-agent.out"));
  ASSERT_TRUE(waitReceived([&](const std::string& l) {
    return l == R"({"listening":)" + std::to_string(outbound) + "}";
  })) << ReadFile(path("main-agent.out"));

  const Outcome start =
      installed_ ? run({kSandbox, "start-entry", sandboxDir(), kInstalledEntry}, path("start.out"))
                 : run({kSandbox, "start", sandboxDir(), plugin}, path("start.out"));
  if (start.status == kSkip) GTEST_SKIP() << "kernel audit unavailable: " << start.output;
  if (start.status == kBusy) GTEST_SKIP() << "another audit daemon is running: " << start.output;
  sandboxStarted_ = true;
  ASSERT_EQ(start.status, 0) << start.output;
  // The plug-in's own start-up notice: the daemon started it and it is serving.
  ASSERT_TRUE(waitReceived([](const std::string& l) {
    return l == R"({"method":"Auditd.DaemonStart","params":[null]})";
  })) << ReadFile(pluginLog());

  if (installed_) {
    // The installed rules as an administrator sets them up: the example tree becomes the
    // test's watched tree; everything else, the program-start rules made at the install among
    // it, is loaded as installed.
    std::string rules = ReadFile(kInstalledRules) + ReadFile(kInstalledProcmonRules);
    const std::string example = std::string("-w ") + kExampleTree + " ";
    const auto at = rules.find(example);
    ASSERT_NE(at, std::string::npos) << "no watch of " << kExampleTree << " in " << rules;
    rules.replace(at, example.size(), "-w " + watched + " ");
    WriteFile(path("rules"), rules);
  } else {
    WriteFile(path("rules"), "-w " + watched +
                                 " -p wa -k quelby_filemon\n"
                                 "-a always,exit -F arch=b64 -S execve,execveat -F uid=" +
                                 std::to_string(kUser) + " -k quelby_procmon\n-w " + pingFile +
                                 " -p wa -k quelby_audit\n");
  }
  const Outcome rules =
      run({kSandbox, "rules-add", sandboxDir(), path("rules")}, path("rules.out"));
  ASSERT_EQ(rules.status, 0) << rules.output;

  // The changes come from a process started now. A process that already ran when the kernel
  // audit was first enabled after boot (this test, on a fresh machine) has no audit context:
  // none of its calls is ever audited, whatever the rules say.
  const std::string changes = path("changes.sh");
  WriteFile(changes, "set -e\ncd '" + watched +
                         "'\necho hello >alpha.txt\nmkdir fresh\nmv alpha.txt beta.txt\n");
  const Outcome changed = run({"/bin/sh", changes}, path("changes.out"));
  ASSERT_EQ(changed.status, 0) << changed.output;
  const pid_t user = spawn({"/usr/bin/setpriv", "--reuid=" + std::to_string(kUser),
                            "--regid=" + std::to_string(kUser), "--clear-groups", "/bin/true"},
                           path("setpriv.out"));
  ASSERT_EQ(waitFor(user), 0) << ReadFile(path("setpriv.out"));

  // setpriv changes its user and then executes /bin/true in the same process: that execution
  // is the one the rule sees.
  const std::string notice = R"({"method":"Auditd.ProcessStart","params":[{"pid":)" +
                             std::to_string(user) + R"(,"ppid":)" + std::to_string(::getpid()) +
                             R"(,"uid":)" + std::to_string(kUser) + "}]}";
  EXPECT_TRUE(waitReceived([&](const std::string& l) { return l == notice; }))
      << notice << "\n"
      << ReadFile(path("main-agent.out"));

  // Each change became a directive in a command file of the right kind: created files and
  // directories as delta syncs, the renamed file's new name as a full one.
  struct Directive {
    std::string target;
    std::string settingsEnd;
  };
  const std::vector<Directive> directives = {
      {R"({"target":{"path":")" + watched + R"(/alpha.txt"}})",
       R"("settings":{"delta_only":true}}]})"},
      {R"({"target":{"directory":")" + watched + R"(/fresh","shallow":true}})",
       R"("settings":{"delta_only":true}}]})"},
      {R"({"target":{"path":")" + watched + R"(/beta.txt"}})", R"("settings":{}}]})"}};
  for (const auto& d : directives) {
    EXPECT_TRUE(waitReceived([&](const std::string& l) {
      return l.rfind(R"({"commands":[{"@timestamp":)", 0) == 0 &&
             l.find(d.target) != std::string::npos && l.ends_with(d.settingsEnd);
    })) << d.target
        << "\n"
        << ReadFile(path("main-agent.out"));
  }

  // Pings come back through the daemon: the last-heard time moves from one report to a later.
  // The installed program pings once a minute, its first a minute after its start: there one
  // ping heard is the proof.
  const int pingsToHear = installed_ ? 1 : 2;
  std::int64_t firstHeard = -1;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& r : reports()) {
          const std::int64_t heard = IntMember(r, "last_heard_internal_audit");
          if (heard < 0) continue;
          if (firstHeard < 0) firstHeard = heard;
          if (pingsToHear == 1 || heard > firstHeard) return true;
        }
        return false;
      },
      installed_ ? 100s : 30s))
      << ReadFile(path("main-agent.out"));

  if (installed_) {
    // The administrator's health check on this host, where everything works: the daemon runs the
    // installed entry's program, the installed rules are loaded, a ping has been heard, the main
    // agent listens as root. Every check passes, and the JSON form says the same. The status file
    // is rewritten at each tick, so a check that meets it a moment late is asked again.
    Verdicts allOk;
    for (const char* name :
         {"kernel audit", "audit rules", "plug-in entry", "plug-in process", "status file", "ping",
          "main agent", "queue directory", "settings file", "log"}) {
      allOk.emplace_back(name, "ok");
    }
    Outcome text{-1, ""};
    Outcome asJson{-1, ""};
    std::string overall;
    Eventually(
        [&] {
          text = run({kInstalledProgram, "--check"}, path("check.txt"));
          asJson = run({kInstalledProgram, "--check", "--json"}, path("check.json"));
          if (text.status == 0 && verdictsOfText(text.output) == allOk && asJson.status == 0 &&
              verdictsOfJson(asJson.output, overall) == allOk && overall == "ok") {
            return true;
          }
          std::this_thread::sleep_for(250ms);
          return false;
        },
        30s);
    std::cout << "===== " << kInstalledProgram << " --check =====\n" << text.output;
    EXPECT_EQ(text.status, 0) << text.output;
    EXPECT_EQ(verdictsOfText(text.output), allOk) << text.output;
    EXPECT_EQ(asJson.status, 0) << asJson.output;
    EXPECT_EQ(verdictsOfJson(asJson.output, overall), allOk) << asJson.output;
    EXPECT_EQ(overall, "ok") << asJson.output;
  }

  const json::object last = reports().back();
  EXPECT_EQ(std::string(last.at("version").as_string()), QUELBY_AGENT_VERSION);
  EXPECT_GE(IntMember(last, "internal_audit_events"), pingsToHear);
  EXPECT_GE(IntMember(last, "process_events"), 1);
  EXPECT_GE(IntMember(last, "file_mutation_events"), 3);
  EXPECT_GE(IntMember(last, "commands_enqueued"), 2);
  EXPECT_EQ(IntMember(last, "stdin_dropped"), 0);
  EXPECT_EQ(IntMember(last, "rpc_publish_errors"), 0);
  EXPECT_FALSE(last.contains("last_heard_internal_audit_failure"));
  // Command files are consumed by the main agent as they come.
  EXPECT_TRUE(Eventually([&] { return fs::is_empty(queue); }));

  const std::string log = ReadFile(pluginLog());
  for (const char* bad : {R"("level":"error")", R"("level":"fatal")", "Recovered from panic"}) {
    EXPECT_THAT(log, ::testing::Not(HasSubstr(bad))) << log;
  }
}

}  // namespace
}  // namespace quelby::testing
