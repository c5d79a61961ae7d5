// The settings file as the running process judges it on a reload: a file that others could have
// written, or that is no settings file at all, is refused, and the process keeps the values it
// had and goes on serving.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/agent_process.h"
#include "support/notice_sink.h"
#include "support/rpc_loopback.h"
#include "support/telemetry_report.h"

namespace quelby::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The "settings" member of the newest report that arrived after the first `from` reports.
std::optional<boost::json::object> reportedSettingsAfter(const NoticeSink& sink, std::size_t from) {
  std::optional<boost::json::object> found;
  Eventually([&] {
    const auto reports = sink.requests("Auditd.Telemetry");
    if (reports.size() <= from) return false;
    found = ReportOf(reports.back()).at("settings").as_object();
    return true;
  });
  return found;
}

TEST(SettingsProcess, UntrustedOrOddFilesAreRefusedAndTheValuesInForceKept) {
  AgentProcess agent({.extraSettings = R"("telemetry_interval_secs":1)"});
  NoticeSink& sink = agent.sink();
  const std::string path = agent.settingsPath();
  const std::string original = ReadFile(path);
  // What a hostile file would do: take the notices to a listener of its own, change a batch size.
  std::string hostile = original;
  hostile.replace(
      hostile.rfind('}'), 1,
      ",\"rpc_outbound_port\":" + std::to_string(FreeLoopbackPort()) + ",\"cmd_batch_size\":7}");
  std::string good = original;
  good.replace(good.rfind('}'), 1, ",\"cmd_batch_size\":8}");

  TempDir other;
  struct Case {
    const char* what;
    bool needsRoot;
    std::function<void(const std::string& at)> make;
    const char* error;  // empty when the file is read
  };
  const std::vector<Case> cases = {
      {"mode 0666", false,
       [&](const std::string& at) {
         WriteFile(at, hostile);
         fs::permissions(at, fs::perms(0666));
       },
       "writable by group or others (mode 0666)"},
      {"owned by another user", true,
       [&](const std::string& at) {
         WriteFile(at, hostile);
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       },
       "owned by uid 65534"},
      {"link to /dev/zero", false,
       [](const std::string& at) { fs::create_symlink("/dev/zero", at); }, "not a regular file"},
      {"FIFO no one writes", false,
       [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "not a regular file"},
      {"2 MiB", false,
       [&](const std::string& at) {
         WriteFile(at, hostile.substr(0, hostile.size() - 1) + ",\"pad\":\"" +
                           std::string(2 << 20, ' ') + "\"}");
       },
       "larger than 1048576 bytes"},
      {"link to a good file of root's", false,
       [&](const std::string& at) {
         WriteFile(other.file("good.json"), good);
         fs::create_symlink(other.file("good.json"), at);
       },
       ""},
  };
  std::size_t refusals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;
    const std::string staged = agent.dataDir() + "/staged";
    fs::remove(staged);
    c.make(staged);
    fs::rename(staged, path);  // swapped in whole

    // A hang-up reload, in the main loop; its daemon-start notice follows the load.
    const std::size_t notices = sink.requests("Auditd.DaemonStart").size();
    agent.signal(SIGHUP);
    ASSERT_TRUE(
        Eventually([&] { return sink.requests("Auditd.DaemonStart").size() > notices; }, 20s));
    // And a reload by the command server, whose reply follows the load.
    rpctest::Client client(static_cast<std::uint16_t>(agent.inboundPort()));
    ASSERT_TRUE(client.send(R"({"method":"CommandAndControl.Init","params":[null],"id":1})"
                            "\n"));
    EXPECT_EQ(client.readLine(20s), R"({"id":1,"result":200,"error":null})");

    // The log's own thread writes the lines a moment after the loads: wait for as many as are due.
    const bool isRefused = !std::string_view(c.error).empty();
    const std::size_t due = refusals + (isRefused ? 2 : 0);
    Eventually([&] { return agent.logLines("Unable to read settings file").size() >= due; }, 10s);
    const auto refused = agent.logLines("Unable to read settings file");
    const std::size_t reports = sink.requests("Auditd.Telemetry").size();
    const auto settings = reportedSettingsAfter(sink, reports);
    ASSERT_TRUE(settings) << "no report reached the main agent";
    if (!isRefused) {
      EXPECT_EQ(refused.size(), refusals);
      EXPECT_EQ(settings->at("cmd_batch_size").as_int64(), 8);
      continue;
    }
    refusals += 2;
    ASSERT_EQ(refused.size(), refusals) << agent.log();
    EXPECT_NE(refused.back().find(c.error), std::string::npos) << refused.back();
    EXPECT_NE(refused.back().find(R"("level":"warning")"), std::string::npos) << refused.back();
    EXPECT_EQ(settings->at("cmd_batch_size").as_int64(), 1000);
    EXPECT_EQ(settings->at("rpc_outbound_port").as_int64(), agent.outboundPort());
  }
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

}  // namespace
}  // namespace quelby::testing
