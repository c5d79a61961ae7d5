// The running process lives and dies with the process that started it, as a plug-in does with
// its audit daemon: no orphan is left to hold the command port against the next plug-in.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/agent_process.h"
#include "support/audit_lines.h"
#include "support/notice_sink.h"

namespace quelby::testing {
namespace {

using namespace std::chrono_literals;

// The exit status of child `pid` once it ends within `limit`.
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (got < 0 || std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(ParentDeathProcess, ThePluginEndsWithItsParentAfterHandlingWhatItRead) {
  // The orphan comes to this process, which can then read how it ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir dir;
  const std::string data = dir.file("data");
  const std::string queue = dir.file("cmdqueue");
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(queue);
  const int outbound = FreeLoopbackPort();
  // Flushes an hour apart: only the shutdown's last flush can write the path.
  WriteFile(data + "/settings.json",
            R"({"rpc_inbound_address":"127.0.0.1","rpc_inbound_port":)" +
                std::to_string(FreeLoopbackPort()) +
                R"(,"rpc_outbound_address":"127.0.0.1","rpc_outbound_port":)" +
                std::to_string(outbound) + R"(,"cmd_path":")" + queue +
                R"(","flush_interval_msecs":3600000})");
  NoticeSink sink(outbound);

  int input[2];
  int report[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const std::string program = std::string(QUELBY_TOOLS_DIR) + "/agent-sandbox";
  const std::string log = dir.file("agent.log");
  // The parent: starts the plug-in, says its pid, and waits to be killed.
  const pid_t parent = ::fork();
  if (parent == 0) {
    const pid_t plugin = ::fork();
    if (plugin == 0) {
      ::dup2(input[0], STDIN_FILENO);
      ::execl(program.c_str(), program.c_str(), log.c_str(), data.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(report[1], &plugin, sizeof plugin);
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t plugin = -1;
  ASSERT_EQ(::read(report[0], &plugin, sizeof plugin), static_cast<ssize_t>(sizeof plugin));
  ::close(report[0]);
  ASSERT_TRUE(Eventually([&] { return !sink.requests("Auditd.DaemonStart").empty(); }));

  const std::string event = FileChangeEvent(1, "/srv/w/kept.txt");
  ASSERT_EQ(::write(input[1], event.data(), event.size()), static_cast<ssize_t>(event.size()));
  ASSERT_TRUE(Eventually([&] {
    int unread = 0;
    return ::ioctl(input[1], FIONREAD, &unread) == 0 && unread == 0;
  }));
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);

  const std::optional<int> status = waitExit(plugin, 20s);
  if (!status) ::kill(plugin, SIGKILL);
  EXPECT_EQ(status, 0) << "the plug-in outlived its parent";
  bool written = false;
  for (const auto& e : std::filesystem::directory_iterator(queue)) {
    written = written || ReadFile(e.path().string()).find("/srv/w/kept.txt") != std::string::npos;
  }
  EXPECT_TRUE(written) << "what was read before the parent died was not written";
  ::close(input[0]);
  ::close(input[1]);
  if (!status) waitExit(plugin, 5s);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace quelby::testing
