// The administrator's options through the real process: they answer and end without starting
// the plug-in, and the running plug-in leaves its status where they read it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "support/agent_process.h"
#include "support/eventually.h"

namespace quelby::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The process run with `args` after its places; its exit status and what it printed.
struct Ran {
  std::optional<int> status;
  std::string output;
  bool logTouched;
  std::size_t notices;
};

// Runs `args` to its end (10 s at most) with standard output captured.
std::pair<std::optional<int>, std::string> RunProgram(std::vector<std::string> args) {
  TempDir dir;
  const std::string out = dir.file("out");
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::optional<int> status;
  Eventually(
      [&] {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) != pid) return false;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      10s);
  if (!status) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return {status, ReadFile(out)};
}

Ran runWith(std::vector<std::string> args, std::string extraSettings = "") {
  AgentProcess agent({.extraSettings = std::move(extraSettings),
                      .extraArgs = std::move(args),
                      .waitUntilReady = false});
  // Its standard input stays open: a started plug-in would not end by itself.
  Ran ran{agent.waitExit(10s), "", false, 0};
  ran.output = ReadFile(agent.dir().file("stderr.txt"));
  ran.logTouched = fs::exists(agent.logPath());
  ran.notices = agent.sink().requests("Auditd.DaemonStart").size();
  return ran;
}

TEST(AdminOptions, AnswerAndEndWithoutStartingThePlugIn) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* printed;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "quelby-agent-auditd 1.0.0\n"},
      {{"--help"}, 0, "--check-settings [FILE]"},
      {{"--status"}, 1, "no status at "},
      {{"--check-settings"}, 0, "every member decodes"},
      {{"--check", "--json"}, 1, "\"check\":\"plug-in entry\""},
      {{"--check", "--verbose"}, 64, "usage: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Ran ran = runWith(c.args);
    ASSERT_TRUE(ran.status.has_value()) << "still running";
    EXPECT_EQ(*ran.status, c.status) << ran.output;
    EXPECT_NE(ran.output.find(c.printed), std::string::npos) << ran.output;
    EXPECT_FALSE(ran.logTouched);
    EXPECT_EQ(ran.notices, 0u);
  }
}

TEST(AdminOptions, AnyOtherFirstArgumentStillRunsThePlugIn) {
  // The constructor waits for the start notice and the command server.
  AgentProcess agent({.extraArgs = {"--verbose", "--version"}});
  EXPECT_FALSE(agent.waitExit(200ms).has_value());
  EXPECT_TRUE(fs::exists(agent.logPath()));
}

TEST(AdminOptions, CheckSettingsReportsEveryBadMemberAtOnce) {
  TempDir dir;
  const std::string file = dir.file("settings.json");
  const std::string notADirectory = dir.file("plain");
  WriteFile(notADirectory, "");
  WriteFile(file, R"({"log_level":"loud","stdin_buffer":"big","enabled":3,"syscall_dis":"ls",)"
                  R"("telemetry_interval_secs":0,"cmd_batch_size":12,"cmd_path":")" +
                      dir.file("missing") + R"(","data_directory":")" + notADirectory + "\"}");
  ::chmod(file.c_str(), 0600);
  const Ran ran = runWith({"--check-settings", file});
  ASSERT_EQ(ran.status, 1) << ran.output;
  for (const char* expected :
       {"FAIL log_level = \"loud\"", "FAIL stdin_buffer = \"big\"", "FAIL enabled = 3",
        "FAIL syscall_dis = \"ls\"", "FAIL telemetry_interval_secs = 0", "FAIL cmd_path ",
        "FAIL data_directory ", "ok   "}) {
    EXPECT_NE(ran.output.find(expected), std::string::npos) << expected << "\n" << ran.output;
  }
  EXPECT_EQ(ran.output.find("cmd_batch_size"), std::string::npos) << ran.output;

  // A file others may write is reported as such, whatever it holds.
  ::chmod(file.c_str(), 0666);
  const Ran untrusted = runWith({"--check-settings", file});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.output.find("writable by group or others (mode 0666)"), std::string::npos)
      << untrusted.output;
}

TEST(StatusFile, AppearsAfterOneTelemetryTickWithTheMainAgentDown) {
  AgentProcess agent({.extraSettings = R"("telemetry_interval_secs":1)",
                      .withSink = false,
                      .waitUntilReady = false});
  const std::string dir = agent.dir().file("run");
  const std::string path = dir + "/status.json";
  // The start notice fails at once; the status written after it counts it.
  boost::json::object status;
  ASSERT_TRUE(Eventually([&] {
    if (!fs::exists(path)) return false;
    status = boost::json::parse(ReadFile(path)).as_object();
    return status.at("notices_not_delivered").as_int64() > 0;
  })) << agent.log();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(dir + "/status.json.tmp"));
  const auto& report = status.at("report").as_object();
  EXPECT_EQ(report.at("version").as_string(), "1.0.0");
  EXPECT_EQ(report.at("settings").as_object().at("telemetry_interval_secs").as_int64(), 1);
  const auto& failure = status.at("last_delivery_failure").as_object();
  EXPECT_FALSE(failure.at("error").as_string().empty());
  EXPECT_GT(failure.at("time").as_int64(), 0);

  // --status prints what the running plug-in wrote.
  const auto [code, printed] = RunProgram({std::string(QUELBY_TOOLS_DIR) + "/agent-sandbox",
                                           agent.logPath(), agent.dataDir(), "--status"});
  EXPECT_EQ(code, 0);
  ASSERT_FALSE(printed.empty());
  // A tick may have replaced the file meanwhile: the printed status is whole either way.
  EXPECT_EQ(boost::json::parse(printed).as_object().at("report").as_object().at("version"),
            "1.0.0");
  EXPECT_EQ(printed.back(), '\n');
}

TEST(LogLines, StartNamesVersionAndPidAndAReloadNamesWhatChanged) {
  AgentProcess agent({.extraSettings = R"("log_level":"info")"});
  ASSERT_TRUE(agent.waitForLog("Agent started"));
  const std::string started = agent.logLines("Agent started").at(0);
  EXPECT_NE(started.find("\"version\":\"1.0.0\""), std::string::npos) << started;
  EXPECT_NE(started.find("\"pid\":" + std::to_string(agent.pid())), std::string::npos) << started;
  EXPECT_TRUE(agent.logLines("Settings loaded").empty());

  // A reload that changes nothing says so; the one after a change names what changed.
  agent.signal(SIGHUP);
  ASSERT_TRUE(agent.waitForLog("Settings loaded")) << agent.log();
  EXPECT_NE(agent.logLines("Settings loaded").at(0).find("\"changed\":\"\""), std::string::npos)
      << agent.log();
  std::string settings = ReadFile(agent.settingsPath());
  settings.replace(settings.rfind('}'), 1, R"(,"cmd_batch_size":7,"syscall_dis":["chown"]})");
  WriteFile(agent.settingsPath(), settings);
  agent.signal(SIGHUP);
  ASSERT_TRUE(Eventually([&] { return agent.logLines("Settings loaded").size() >= 2; }))
      << agent.log();
  ASSERT_EQ(agent.logLines("Settings loaded").size(), 2u) << agent.log();
  const std::string loaded = agent.logLines("Settings loaded").at(1);
  EXPECT_NE(loaded.find("\"changed\":\"cmd_batch_size,syscall_dis\""), std::string::npos) << loaded;
}

}  // namespace
}  // namespace quelby::testing
