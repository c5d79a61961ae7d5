// The log on a file system that stops answering (frozen with fsfreeze): the real process keeps
// writing command files and sending notices, and a terminate still ends it promptly. Needs root
// and a loop device; skipped elsewhere.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/agent_process.h"
#include "support/audit_lines.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace quelby::testing {
namespace {

using namespace std::chrono_literals;

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A small ext4 file system in an image file, loop-mounted for the test's life.
class LoopMount {
 public:
  LoopMount() {
    if (::geteuid() != 0) {
      why_ = "needs root to mount a loop device";
      return;
    }
    if (!run("truncate -s 16M " + image()) || !run("mkfs.ext4 -q -F " + image())) {
      why_ = "cannot make an ext4 image (mkfs.ext4)";
      return;
    }
    std::filesystem::create_directories(path());
    if (!run("mount -o loop " + image() + " " + path())) {
      why_ = "the kernel gave no loop mount";
      return;
    }
    mounted_ = true;
  }
  ~LoopMount() {
    if (mounted_) run("umount -l " + path());
  }
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  // Empty when mounted; otherwise why not.
  const std::string& unavailable() const { return why_; }
  std::string path() const { return dir_.file("mnt"); }

 private:
  std::string image() const { return dir_.file("fs.img"); }

  TempDir dir_;
  std::string why_;
  bool mounted_ = false;
};

// Freezes a file system until destroyed: a failing test must not leave the host's loop mount
// frozen, nor the process it waits for stuck in the kernel.
class Freeze {
 public:
  explicit Freeze(std::string path) : path_(std::move(path)) {
    frozen_ = run("fsfreeze -f " + path_);
  }
  ~Freeze() { thaw(); }
  Freeze(const Freeze&) = delete;
  Freeze& operator=(const Freeze&) = delete;

  bool frozen() const { return frozen_; }
  void thaw() {
    if (frozen_) run("fsfreeze -u " + path_);
    frozen_ = false;
  }

 private:
  std::string path_;
  bool frozen_ = false;
};

// The state letter of /proc/PID/stat: 'Z' once the process's threads have all ended but one
// still inside the kernel (its leader waits for it there), nothing once it is reaped.
std::optional<char> processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

// While the log is frozen, a hang-up with a broken settings file makes a line the file cannot
// take. Work goes on regardless: the next files' syncs are written and a program start is
// reported; then terminate ends the process well within the audit daemon's patience.
TEST(FrozenLogProcess, WorkFlowsAndTerminateEndsTheProcess) {
  LoopMount fs;
  if (!fs.unavailable().empty()) GTEST_SKIP() << "no file system to freeze: " << fs.unavailable();
  AgentProcess agent(
      {.extraSettings = R"("flush_interval_msecs":100)", .logFile = fs.path() + "/agent.log"});
  Freeze freeze(fs.path());
  if (!freeze.frozen()) GTEST_SKIP() << "the kernel does not let this file system be frozen";

  WriteFile(agent.settingsPath(), "{");
  agent.signal(SIGHUP);
  agent.write(FileChangeEvent(101, "/srv/w/while-frozen"));
  agent.write(ProcessStartEvent(102, 31337));
  EXPECT_TRUE(Eventually([&] { return AnyCommandMentions(agent, "/srv/w/while-frozen"); }, 10s))
      << "no command file while the log was frozen";
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& n : agent.sink().requests("Auditd.ProcessStart")) {
          if (n.find("\"pid\":31337") != std::string::npos) return true;
        }
        return false;
      },
      10s))
      << "no notice while the log was frozen";

  agent.signal(SIGTERM);
  // A thread caught in the frozen write keeps the process from being reaped until the thaw;
  // every other thread, and so every piece of work, has ended by then.
  EXPECT_TRUE(Eventually(
      [&] {
        const auto state = processState(agent.pid());
        return !state || *state == 'Z';
      },
      3s))
      << "still running 3 s after terminate";
  freeze.thaw();
  EXPECT_EQ(agent.waitExit(), 0);
}

}  // namespace
}  // namespace quelby::testing
