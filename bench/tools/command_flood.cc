// Command-server flood benchmark: runs the real plug-in (the agent-sandbox entry point), floods
// its command port with connections from an unprivileged user, and measures how long a root
// client's CommandAndControl.Init waits for its reply meanwhile, the plug-in's CPU use and the
// refusal lines it logs. Needs root (the flooding child switches to uid/gid 65534).
//
//   command-flood [--agent PATH] [--burst N] [--sustain SECONDS]
//
// Burst: N connections opened and closed as fast as one process can (default 3000); one Init is
// sent when half of them are made. Sustained: the same loop for SECONDS (default 10), one Init
// every 250 ms. Everything runs in a temporary directory of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// These are globals so that die can kill the agent and remove the directory from anywhere; before
// they are set they hold -1 and empty.
pid_t gAgent = -1;
std::string gRoot;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "command-flood: %s\n", why.c_str());
  if (gAgent > 0) {
    ::kill(gAgent, SIGKILL);
    ::waitpid(gAgent, nullptr, 0);
  }
  std::error_code ec;
  if (!gRoot.empty()) std::filesystem::remove_all(gRoot, ec);
  // _Exit skips exit handlers and stdio flushing.
  std::_Exit(1);
}

// Binding to port 0 lets the kernel choose a loopback port. The socket is closed again, and the
// number is written into the agent's settings for it to bind.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind failed");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Returns -1 when the connection is refused or reset, so callers can count the attempt and go on.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends Init as root and waits (up to `limit`) for the reply line. The wait, or nothing.
std::optional<Clock::duration> timedInit(int port, std::chrono::milliseconds limit = 120s) {
  // The wait is measured from before connect, so it includes connection setup under the flood.
  const auto start = Clock::now();
  const int fd = connectTo(port);
  if (fd < 0) return std::nullopt;
  static const char kInit[] =
      "{\"method\":\"CommandAndControl.Init\",\"params\":[null],\"id\":0}\n";
  if (::send(fd, kInit, sizeof kInit - 1, MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string got;
  char buf[256];
  while (got.find('\n') == std::string::npos) {
    // left is recomputed on each pass, so several partial reads share the one limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Only a reply carrying "result":200 counts as answered. A timeout, a closed connection or any
  // other result gives nothing.
  if (got.find("\"result\":200") == std::string::npos) return std::nullopt;
  return Clock::now() - start;
}

// CPU seconds (user + system) the process has used.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) die("cannot read the agent's stat");
  // Skips the ") " after the command name, which may contain spaces, so the tokens start at field
  // 3.
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> field;
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // For example, 300 ticks at 100 per second is 3.0 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t countLines(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// The flooding child: drops to uid/gid 65534, then opens and closes connections until `count`
// are made or `until` passes. Writes one byte to `progress` at the half and one at the end.
[[noreturn]] void flood(int port, long count, Clock::time_point until, int progress) {
  // setgroups and setgid must come before setuid, because they fail once root is dropped. On
  // failure the child exits with status 2 before any connection, and the parent's first read sees
  // end-of-file.
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
    std::_Exit(2);
  }
  long made = 0;
  bool halfSaid = false;
  // With count > 0 the loop ends after count attempts; with count 0 it runs until `until`. Every
  // attempt counts, whether or not connect succeeded.
  while ((count <= 0 || made < count) && (count > 0 || Clock::now() < until)) {
    // A connection the server resets before connect returns was still made and refused.
    const int fd = connectTo(port);
    if (fd >= 0) ::close(fd);
    ++made;
    // In timed mode the half byte is sent after the first attempt, so the parent starts its Init
    // loop at once. In burst mode it comes at count / 2, for example at 1500 of 3000.
    if (!halfSaid && (count > 0 ? made >= count / 2 : made >= 1)) {
      halfSaid = true;
      (void)!::write(progress, "h", 1);
    }
  }
  std::printf("  flood: %ld connections attempted\n", made);
  std::fflush(stdout);
  (void)!::write(progress, "e", 1);
  // stdout was flushed just above, and _Exit skips the exit handlers the child inherited through
  // fork.
  std::_Exit(0);
}

struct Agent {
  int port = 0;
  std::string log;
  int stdinFd = -1;
};

Agent startAgent(const std::string& program) {
  Agent a;
  // The inbound port is the one the flood and Init connect to; the outbound port only needs to be
  // a free number in the settings file.
  a.port = freePort();
  a.log = gRoot + "/agent.log";
  std::filesystem::create_directories(gRoot + "/data");
  {
    std::ofstream settings(gRoot + "/data/settings.json");
    settings << "{\"rpc_inbound_address\":\"127.0.0.1\",\"rpc_inbound_port\":" << a.port
             << ",\"rpc_outbound_address\":\"127.0.0.1\",\"rpc_outbound_port\":" << freePort()
             << ",\"cmd_path\":\"" << gRoot << "\"}";
  }
  std::filesystem::permissions(gRoot + "/data/settings.json", std::filesystem::perms(0644));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe failed");
  const std::string dataDir = gRoot + "/data";
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(a.log.c_str()),
                             const_cast<char*>(dataDir.c_str()), nullptr};
  // Flushing before fork keeps buffered output from being copied into the child.
  std::fflush(stdout);
  gAgent = ::fork();
  // Only stdin is redirected; the log path and data directory reach the agent as arguments.
  if (gAgent == 0) {
    ::dup2(fds[0], STDIN_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[0]);
  // The write end stays open while the agent runs and is closed only at the end of main.
  a.stdinFd = fds[1];
  const auto deadline = Clock::now() + 20s;
  // The agent counts as ready when an Init succeeds. Tries are spaced 20 ms apart for up to 20 s,
  // each limited to 1 s.
  while (!timedInit(a.port, 1s)) {
    if (Clock::now() > deadline) die("the agent did not start serving");
    std::this_thread::sleep_for(20ms);
  }
  return a;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Waits until the agent's CPU time stops moving (the flood's work is done), up to `limit`.
void waitIdle(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  double last = cpuSeconds(pid);
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(500ms);
    const double now = cpuSeconds(pid);
    if (now - last < 0.005) return;
    last = now;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // By default the agent is looked for in the same directory as this program's own path.
  std::string agent = (std::filesystem::path(argv[0]).parent_path() / "agent-sandbox").string();
  long burst = 3000;
  int sustain = 10;
  // Options come in pairs, so a last option without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--agent") {
      agent = argv[i + 1];
    } else if (opt == "--burst") {
      burst = std::atol(argv[i + 1]);
    } else if (opt == "--sustain") {
      sustain = std::atoi(argv[i + 1]);
    } else {
      die("unknown option " + opt);
    }
  }
  if (::geteuid() != 0) die("needs root to flood as another user");
  char tmpl[] = "/tmp/command-flood-XXXXXX";
  // mkdtemp creates the directory with mode 0700; the chmod below opens it to other users for
  // reading and entering.
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
  gRoot = tmpl;
  ::chmod(gRoot.c_str(), 0755);
  // With SIGPIPE ignored, a write to a closed pipe or socket returns an error instead of ending
  // the benchmark.
  std::signal(SIGPIPE, SIG_IGN);
  const Agent a = startAgent(agent);

  auto run = [&](long count, int seconds) {
    int progress[2];
    if (::pipe2(progress, O_CLOEXEC) != 0) die("pipe failed");
    // The log and CPU time are read before the flood, so only what this run adds is reported.
    const std::string logBefore = readAll(a.log);
    const double cpuBefore = cpuSeconds(gAgent);
    std::fflush(stdout);
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(progress[0]);
      // flood never returns, so the child never runs the rest of the lambda.
      flood(a.port, count, start + std::chrono::seconds(seconds), progress[1]);
    }
    ::close(progress[1]);
    char c = 0;
    // Blocks until the child sends 'h'. End-of-file here means the child exited first, for example
    // when dropping privileges failed.
    if (::read(progress[0], &c, 1) != 1) die("the flood did not start");
    std::vector<double> waits;
    int unanswered = 0;
    // A burst sends one Init at its half; a timed run sends one every 250 ms until its end.
    if (count > 0) {
      const auto w = timedInit(a.port);
      if (w)
        waits.push_back(ms(*w));
      else
        ++unanswered;
    } else {
      while (Clock::now() < start + std::chrono::seconds(seconds)) {
        const auto w = timedInit(a.port);
        if (w)
          waits.push_back(ms(*w));
        else
          ++unanswered;
        std::this_thread::sleep_for(250ms);
      }
    }
    // Reads until 'e' arrives or the pipe reaches end-of-file when the child exits.
    while (::read(progress[0], &c, 1) == 1 && c != 'e') {
    }
    const auto floodEnd = Clock::now();
    ::waitpid(child, nullptr, 0);
    ::close(progress[0]);
    // floodCpu covers only the flood window. totalCpu adds the work the agent still does until its
    // CPU time settles.
    const double floodCpu = cpuSeconds(gAgent) - cpuBefore;
    waitIdle(gAgent, 120s);
    const double totalCpu = cpuSeconds(gAgent) - cpuBefore;
    const double wall = std::chrono::duration<double>(floodEnd - start).count();
    const std::string logAfter = readAll(a.log);
    // added is the tail written during this run; min keeps substr in range if the log became
    // shorter.
    const std::string added = logAfter.substr(std::min(logBefore.size(), logAfter.size()));
    std::sort(waits.begin(), waits.end());
    std::printf("  flood lasted %.2f s\n", wall);
    if (!waits.empty()) {
      std::printf("  root Init answered %zu times: median %.1f ms, max %.1f ms; unanswered %d\n",
                  waits.size(), waits[waits.size() / 2], waits.back(), unanswered);
    } else {
      std::printf("  root Init never answered (%d tries)\n", unanswered);
    }
    std::printf("  agent CPU during the flood: %.3f s (%.1f %% of a core); until idle: %.3f s\n",
                floodCpu, 100.0 * floodCpu / wall, totalCpu);
    std::printf("  log: %zu refusal lines, %zu bytes (%.0f bytes/s of flood)\n",
                countLines(added, "connection refused"), added.size(),
                static_cast<double>(added.size()) / wall);
  };

  std::printf("burst of %ld connections as uid 65534, one root Init at the half:\n", burst);
  // With count > 0 the seconds argument is unused, because flood's time limit applies only when
  // count is 0.
  run(burst, 0);
  std::printf("sustained loop for %d s as uid 65534, a root Init every 250 ms:\n", sustain);
  // A count of 0 switches run to timed mode for `sustain` seconds.
  run(0, sustain);

  ::kill(gAgent, SIGTERM);
  ::waitpid(gAgent, nullptr, 0);
  ::close(a.stdinFd);
  std::error_code ec;
  // Errors while removing the temporary directory are ignored through ec.
  std::filesystem::remove_all(gRoot, ec);
  return 0;
}
