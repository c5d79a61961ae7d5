// Start-up signal window: how long after the exec a hang-up can still end the plug-in. Starts
// the real process (the agent-sandbox entry point) again and again and, per start, either
//   - watches its main thread's blocked-signal set from the moment the exec returned until the
//     hang-up bit is set, and reports how long that took (--mode window), or
//   - sends it hang-ups without pause from the moment the exec returned until the hang-up bit is
//     set, and counts the starts that a hang-up ended (--mode hangup).
//
//   signal-window [--agent PATH] [--runs N] [--mode window|hangup]
//
// Defaults: the agent-sandbox beside this program, 200 runs, window. Each run has a temporary
// directory of its own; the command port is chosen by the kernel and the main agent is absent.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// True once the main thread of `pid` blocks hang-ups; false while it does not, or when it is
// gone or a zombie (then `ended` is set).
bool hangUpBlocked(pid_t pid, bool& ended) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool zombie = false;
  unsigned long long blocked = 0;
  bool seen = false;
  while (std::getline(in, line)) {
    if (line.starts_with("State:")) zombie = line.find('Z') != std::string::npos;
    if (line.starts_with("SigBlk:")) {
      blocked = std::strtoull(line.c_str() + 7, nullptr, 16);
      seen = true;
    }
  }
  ended = !seen || zombie;
  return (blocked & 1ULL) != 0;  // bit 0 is signal 1, the hang-up
}

// Time the main thread of `pid` has spent on a processor, in microseconds.
double cpuMicros(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long ns = 0;
  in >> ns;
  return static_cast<double>(ns) / 1000;
}

struct Run {
  double micros = 0;     // exec returned -> hang-up blocked
  double cpuMicros = 0;  // processor time of the process when the block was first seen
  bool killedByHangUp = false;
  bool ended = false;
};

Run startOnce(const std::string& agent, bool sendHangUps) {
  char dirTemplate[] = "/tmp/signal-window-XXXXXX";
  const std::string dir = ::mkdtemp(dirTemplate);
  std::filesystem::create_directories(dir + "/data");
  std::ofstream(dir + "/data/settings.json")
      << R"({"rpc_inbound_address":"127.0.0.1","rpc_inbound_port":0,)"
      << R"("rpc_outbound_address":"127.0.0.1","rpc_outbound_port":1,"cmd_path":")" << dir << "\"}";
  std::vector<std::string> args = {agent, dir + "/agent.log", dir + "/data"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // posix_spawn returns once the child has executed the program: from here on, a hang-up meets
  // the new image.
  if (posix_spawn(&pid, agent.c_str(), &files, &attr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  const auto start = Clock::now();
  Run run;
  for (;;) {
    if (sendHangUps) ::kill(pid, SIGHUP);
    bool ended = false;
    if (hangUpBlocked(pid, ended)) {
      run.cpuMicros = cpuMicros(pid);
      break;
    }
    if (ended) {
      run.ended = true;
      break;
    }
  }
  run.micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.killedByHangUp = WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP;
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::string agent = (std::filesystem::path(argv[0]).parent_path() / "agent-sandbox").string();
  int runs = 200;
  std::string mode = "window";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--agent") {
      agent = argv[i + 1];
    } else if (flag == "--runs") {
      runs = std::atoi(argv[i + 1]);
    } else if (flag == "--mode") {
      mode = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: %s [--agent PATH] [--runs N] [--mode window|hangup]\n", argv[0]);
      return 64;
    }
  }
  const bool hangUps = mode == "hangup";
  std::vector<double> windows;
  std::vector<double> cpu;
  int killed = 0;
  for (int i = 0; i < runs; ++i) {
    const Run r = startOnce(agent, hangUps);
    if (r.killedByHangUp) ++killed;
    if (!r.ended) {
      windows.push_back(r.micros);
      cpu.push_back(r.cpuMicros);
    }
  }
  std::sort(windows.begin(), windows.end());
  std::sort(cpu.begin(), cpu.end());
  const auto at = [](const std::vector<double>& v, double q) {
    return v.empty() ? 0.0 : v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
  };
  std::printf("%s: %d starts, %d ended by a hang-up\n", agent.c_str(), runs, killed);
  std::printf(
      "exec returned -> hang-up blocked, over %zu starts that got there (us): "
      "min %.0f  median %.0f  p90 %.0f  max %.0f\n",
      windows.size(), at(windows, 0), at(windows, 0.5), at(windows, 0.9), at(windows, 1));
  // Wall time includes waiting for a processor; the process's own processor time up to the
  // moment the block was seen does not (it can only overstate the window).
  std::printf(
      "processor time of the process when the block was seen (us): "
      "min %.0f  median %.0f  p90 %.0f  max %.0f\n",
      at(cpu, 0), at(cpu, 0.5), at(cpu, 0.9), at(cpu, 1));
  return 0;
}
