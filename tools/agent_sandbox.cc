// The plug-in process with its fixed places moved into a directory of the caller's: used by the
// integration tests and the demo, never shipped.
//   agent-sandbox LOG_FILE DATA_DIR [--stale-ms N] [--ping-ms N] [--pending-age-ms N]
//                 [--pending-max N] [--idle-ms N] [--event-tasks N] [--queue-faults FILE]
//                 [ARGS...]
// The arguments stay in the argument vector, so an upgraded image started with the same vector
// finds the same places. The status file goes to run/ beside LOG_FILE, and --check reads the
// plug-in entry plugin.conf there; the first of ARGS may be an administrator's option.
//
// --queue-faults FILE makes the command-queue directory misbehave on cue: before each command
// file is created the first word of FILE is read (a missing file reads as none) and decides
//   readonly  the creation fails: read-only file system
//   full      the file is created, and no byte fits on the disk
//   hang      the creation waits until the word changes, as on a frozen file system; FILE.hung
//             is created when a write starts to wait
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "agent.h"

namespace {

// With QUELBY_SANDBOX_HANG_UP_IN_INIT set, the process sends itself a hang-up from a static
// initialiser, to the whole process as another process would: it must wait for the main loop
// instead of ending the process.
struct HangUpDuringStart {
  HangUpDuringStart() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): static initialisers run before any thread
    if (std::getenv("QUELBY_SANDBOX_HANG_UP_IN_INIT") != nullptr) ::kill(::getpid(), SIGHUP);
  }
} hangUpDuringStart;

// A whole positive number, or nothing.
std::optional<long long> parsePositive(const char* text) {
  long long n = 0;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, n);
  if (ec != std::errc() || ptr != end || n <= 0) return std::nullopt;
  return n;
}

constexpr const char* kUsage =
    "LOG_FILE DATA_DIR [--stale-ms N] [--ping-ms N] [--pending-age-ms N] [--pending-max N] "
    "[--idle-ms N] [--event-tasks N] [--queue-faults FILE] [ARGS...]";

// The fault named in `control`, if any.
std::string faultIn(const std::string& control) {
  std::ifstream in(control);
  std::string word;
  in >> word;
  return word;
}

// The system's queue directory with the fault named in a control file put in place of its
// calls: "hang" (opening waits while the word stays), "readonly" or "full". Each failed write,
// whatever failed it, adds a line to the control file's ".failures" file, so that a test can
// count the retries while the log says them only once a minute.
class FaultyQueueDirectory final : public quelby::SystemQueueDirectory {
 public:
  explicit FaultyQueueDirectory(std::string control) : control_(std::move(control)) {}

 protected:
  quelby::Result<quelby::UniqueFd> openDirectory(const std::string& dir) override {
    auto opened = SystemQueueDirectory::openDirectory(dir);
    if (!opened.ok()) failed();
    return opened;
  }

  int openat(int dirFd, const char* name, int flags, mode_t mode) override {
    std::string fault = faultIn(control_);
    if (fault == "hang") std::ofstream(control_ + ".hung").put('\n');
    while (fault == "hang") {
      // Polled, as a frozen file system gives nothing to wait on; only this thread waits.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      fault = faultIn(control_);
    }
    if (fault == "readonly") {
      failed();
      errno = EROFS;
      return -1;
    }
    const int fd = SystemQueueDirectory::openat(dirFd, name, flags, mode);
    if (fd < 0) failed();
    if (fd >= 0 && fault == "full") {
      std::lock_guard lock(mu_);
      full_.insert(fd);
    }
    return fd;
  }

  ssize_t write(int fd, const void* data, std::size_t size) override {
    {
      std::lock_guard lock(mu_);
      if (full_.count(fd) != 0) {
        failed();
        errno = ENOSPC;
        return -1;
      }
    }
    const ssize_t n = SystemQueueDirectory::write(fd, data, size);
    if (n < 0) failed();
    return n;
  }

  int close(int fd) override {
    {
      std::lock_guard lock(mu_);
      full_.erase(fd);
    }
    return SystemQueueDirectory::close(fd);
  }

 private:
  void failed() { std::ofstream(control_ + ".failures", std::ios::app).put('\n'); }

  const std::string control_;
  std::mutex mu_;
  std::set<int> full_;  // descriptors of files created on the "full" disk; guarded by mu_
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s %s\n", argv[0], kUsage);
    return 64;
  }
  quelby::AgentOptions options;
  options.logFile = argv[1];
  options.dataDirectory = argv[2];
  const std::string logFile = argv[1];
  const std::string beside = logFile.substr(0, logFile.rfind('/') + 1);
  options.statusDirectory = beside + "run";
  options.pluginEntry = beside + "plugin.conf";
  options.firstArgument = 3;
  for (int i = 3; i + 1 < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--queue-faults") {
      options.queueDirectory = std::make_shared<FaultyQueueDirectory>(argv[i + 1]);
      continue;
    }
    if (flag != "--stale-ms" && flag != "--ping-ms" && flag != "--pending-age-ms" &&
        flag != "--pending-max" && flag != "--idle-ms" && flag != "--event-tasks") {
      continue;
    }
    const auto value = parsePositive(argv[i + 1]);
    if (!value) {
      std::fprintf(stderr, "%s: %s wants a whole positive number, not \"%s\"\n", argv[0], argv[i],
                   argv[i + 1]);
      return 64;
    }
    const std::chrono::milliseconds ms(*value);
    if (flag == "--stale-ms") options.stalePeriod = ms;
    if (flag == "--ping-ms") options.pingPeriod = ms;
    if (flag == "--pending-age-ms") options.pendingAge = ms;
    if (flag == "--pending-max") options.maxPendingEvents = static_cast<std::size_t>(*value);
    if (flag == "--idle-ms") options.commandIdleLimit = ms;
    if (flag == "--event-tasks") options.maxEventTasks = static_cast<std::size_t>(*value);
  }
  return quelby::RunAgent(argc, argv, options);
}
