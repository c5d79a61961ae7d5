// Soak run of the whole plug-in process (the agent-sandbox entry point): the generated audit
// stream at a steady rate for a long time, against a main agent that answers slowly, is down for
// a while and then back, with the command-queue directory on a small file system that becomes
// full for a while and then has room again, and the log on a loop-mounted file system that is
// frozen for a while and then thawed.
//
//   soak [--agent PATH] [--minutes M] [--rate LINES_PER_S] [--seed S] [--reply-ms N]
//        [--outage-s N] [--full-s N] [--frozen-log-s N]
//
// Defaults: 60 minutes at 20000 lines/s, replies after 20 ms, the main agent down for 60 s from
// a quarter of the run, the disk full for 60 s from a little past half of it, the log frozen for
// 60 s from four fifths of it (never before the disk has room again). Every minute it
// prints the process's resident memory and open descriptors. At the end it checks, against a
// reference that runs the same stream through the same handler in this process, that every path
// the stream asked to sync reached a command file after its last event, and that every
// process-start notice arrived except those sent while the main agent was down; then it
// terminates the process and reports how it ended, and whether every path and every notice was
// either delivered or counted as lost by the process's own log lines.
//
// Needs root: the queue directory is a small tmpfs and the log a loop-mounted ext4 image, both
// mounted in a mount namespace of the run's own (without mkfs.ext4 or fsfreeze the frozen-log
// period is skipped, and said).
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auparse/auparse.h"
#include "event_handler.h"
#include "pending_syncs.h"
#include "settings.h"
#include "stand_in/main_agent.h"
#include "support/audit_stream.h"
#include "system.h"
#include "telemetry.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

pid_t gChild = -1;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "soak: %s\n", why.c_str());
  if (gChild > 0) {
    ::kill(gChild, SIGKILL);
    ::waitpid(gChild, nullptr, 0);
  }
  std::fflush(stdout);
  std::_Exit(1);  // other threads may still run: no exit handlers
}

long long jsonInt(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const std::size_t at = json.find(key);
  if (at == std::string::npos) return -1;
  return std::strtoll(json.c_str() + at + key.size(), nullptr, 10);
}

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Resident memory (KiB) and open descriptors of a process.
struct Usage {
  long long rssKiB = -1;
  long long fds = -1;
};

Usage usageOf(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) u.rssKiB = std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    u.fds = 0;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++u.fds;
    }
    ::closedir(d);
  }
  return u;
}

// What the run expects and what arrived, shared by the feeder and the stand-ins' threads.
class Ledger {
 public:
  explicit Ledger(Clock::time_point start) : start_(start) {}

  void fedPath(const std::string& path, long long at) {
    std::lock_guard lock(mu_);
    paths_[path].fed = at;
  }
  void fedStart(std::int64_t pid, long long at) {
    std::lock_guard lock(mu_);
    starts_.emplace(pid, at);
  }
  void seenFile(const std::string& content, bool complete) {
    const long long at = msSince(start_);
    std::lock_guard lock(mu_);
    ++files_;
    if (!complete) {
      ++cutFiles_;
      return;
    }
    boost::system::error_code ec;
    const auto doc = boost::json::parse(content, ec);
    if (ec) {
      ++cutFiles_;
      return;
    }
    for (const auto& d : doc.at("commands").at(0).at("directives").as_array()) {
      const auto& t = d.at("target").as_object();
      const auto* p = t.if_contains("path");
      if (p == nullptr) p = t.if_contains("directory");
      if (p != nullptr) paths_[std::string(p->as_string())].seen = at;
    }
  }
  void seenStart(std::int64_t pid) {
    std::lock_guard lock(mu_);
    arrived_.insert(pid);
  }

  struct Summary {
    std::size_t paths = 0;
    std::size_t outstanding = 0;  // not in a file seen after the path's last event
    std::size_t files = 0;
    std::size_t cutFiles = 0;
    std::size_t starts = 0;
    std::size_t arrived = 0;
    std::size_t missingInOutage = 0;
    std::size_t missingOutside = 0;
  };

  // `outage` is the window (ms from the start) in which a notice may be refused: from one reply
  // limit before the agent went down (calls then waiting or in flight) to its return.
  Summary summary(long long outageFrom, long long outageTo) const {
    std::lock_guard lock(mu_);
    Summary s;
    s.paths = paths_.size();
    for (const auto& [path, t] : paths_) {
      if (t.fed >= 0 && t.seen < t.fed) ++s.outstanding;
    }
    s.files = files_;
    s.cutFiles = cutFiles_;
    s.starts = starts_.size();
    for (const auto& [pid, at] : starts_) {
      if (arrived_.count(pid) != 0) {
        ++s.arrived;
      } else if (at >= outageFrom && at <= outageTo) {
        ++s.missingInOutage;
      } else {
        ++s.missingOutside;
      }
    }
    return s;
  }

 private:
  struct Times {
    long long fed = -1;
    long long seen = -1;
  };
  const Clock::time_point start_;
  mutable std::mutex mu_;
  std::map<std::string, Times> paths_;        // guarded by mu_
  std::map<std::int64_t, long long> starts_;  // pid -> when fed; guarded by mu_
  std::set<std::int64_t> arrived_;            // guarded by mu_
  std::size_t files_ = 0;                     // guarded by mu_
  std::size_t cutFiles_ = 0;                  // guarded by mu_
};

// The same stream through the same handler, in this process: which paths it asks to sync and
// which process starts it reports.
class Reference {
 public:
  Reference(Ledger& ledger, std::shared_ptr<const quelby::AuditdSettings> settings)
      : ledger_(ledger),
        settings_(std::move(settings)),
        handler_(quelby::EventHandler::Deps{
            .settings = [this] { return settings_; },
            .telemetry = &telemetry_,
            .pending = &pending_,
            .dirCreations = &dirs_,
            .startFlush = [] {},
            .accountIds = [] { return quelby::GetOsAccountIds().ids; },
            .notifier = {.daemonStart = [](const std::function<void()>&) {},
                         .processStart = [this](std::int64_t pid, std::int64_t,
                                                std::int64_t) { ledger_.fedStart(pid, at_); }},
        }) {}

  // Handles `lines` as fed at `at` (ms from the start).
  void feed(std::vector<std::string>& lines, long long at) {
    at_ = at;
    for (std::string& line : lines) {
      if (auto event = events_.Add(std::move(line))) handler_.onAuditEvent(*event);
    }
    for (const auto& [path, scope] : pending_.take(0).merged()) ledger_.fedPath(path, at);
  }

 private:
  Ledger& ledger_;
  std::shared_ptr<const quelby::AuditdSettings> settings_;
  quelby::Telemetry telemetry_;
  quelby::PendingSyncs pending_{1000};
  quelby::DirCreations dirs_{150};
  auparse::PendingEvents events_;
  long long at_ = 0;
  quelby::EventHandler handler_;
};

std::size_t fillDisk(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("cannot create " + path);
  static const std::string block(65536, '\0');
  std::size_t written = 0;
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  std::string agent = (std::filesystem::path(argv[0]).parent_path() / "agent-sandbox").string();
  double minutes = 60;
  double rate = 20000;
  std::uint64_t seed = 1;
  long long replyMs = 20;
  long long outageS = 60;
  long long fullS = 60;
  long long frozenLogS = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--agent" && hasValue) {
      agent = argv[++i];
    } else if (a == "--minutes" && hasValue) {
      minutes = std::strtod(argv[++i], nullptr);
    } else if (a == "--rate" && hasValue) {
      rate = std::strtod(argv[++i], nullptr);
    } else if (a == "--seed" && hasValue) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--reply-ms" && hasValue) {
      replyMs = std::strtoll(argv[++i], nullptr, 10);
    } else if (a == "--outage-s" && hasValue) {
      outageS = std::strtoll(argv[++i], nullptr, 10);
    } else if (a == "--full-s" && hasValue) {
      fullS = std::strtoll(argv[++i], nullptr, 10);
    } else if (a == "--frozen-log-s" && hasValue) {
      frozenLogS = std::strtoll(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--agent PATH] [--minutes M] [--rate LINES_PER_S] [--seed S] "
                   "[--reply-ms N] [--outage-s N] [--full-s N] [--frozen-log-s N]\n",
                   argv[0]);
      return 64;
    }
  }
  if (minutes <= 0 || rate <= 0) die("nothing to run");
  const long long runMs = static_cast<long long>(minutes * 60000);
  const long long outageFrom = runMs / 4;
  const long long outageTo = outageFrom + outageS * 1000;
  const long long fullFrom = runMs * 55 / 100;
  const long long fullTo = fullFrom + fullS * 1000;
  // After the other periods, so that each fault is seen alone.
  const long long frozenFrom = std::max(runMs * 80 / 100, std::max(fullTo, outageTo) + 5000);
  const long long frozenTo = frozenFrom + frozenLogS * 1000;

  // A small file system of the run's own, seen by this process and the agent alone.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
    die(std::string("cannot make a mount namespace (root needed): ") + std::strerror(errno));
  std::string root = (std::filesystem::temp_directory_path() / "quelby-soak-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) die("mkdtemp failed");
  const std::string fsDir = root + "/fs";
  const std::string queueDir = fsDir + "/cmdqueue";
  std::filesystem::create_directories(fsDir);
  std::filesystem::create_directories(root + "/data");
  if (::mount("tmpfs", fsDir.c_str(), "tmpfs", 0, "size=16m") != 0)
    die(std::string("cannot mount a tmpfs: ") + std::strerror(errno));
  std::filesystem::create_directories(queueDir);
  // The log's own small file system, which a freeze stops without touching the queue's.
  const std::string logFs = root + "/logfs";
  std::filesystem::create_directories(logFs);
  bool logFsMounted = false;
  if (frozenLogS > 0) {
    const std::string image = root + "/log.img";
    const std::string setup = "truncate -s 64M " + image + " && mkfs.ext4 -q -F " + image +
                              " >/dev/null 2>&1 && mount -o loop " + image + " " + logFs;
    logFsMounted = std::system(setup.c_str()) == 0;
    if (!logFsMounted) std::printf("soak: no loop-mounted log file system; no frozen-log period\n");
  }

  const auto start = Clock::now();
  Ledger ledger(start);
  // The main agent's two roles, apart so that each can fail alone: the notices, slow and at
  // times down, and the command queue.
  quelby::standin::MainAgent::Options rpc;
  rpc.replyDelay = std::chrono::milliseconds(replyMs);
  rpc.onNotice = [&](const quelby::standin::Notice& n) {
    if (n.method == "Auditd.ProcessStart") {
      ledger.seenStart(n.params.at(0).at("pid").as_int64());
    }
  };
  std::mutex reportMu;
  std::string lastReport;
  auto onNotice = rpc.onNotice;
  rpc.onNotice = [&, onNotice](const quelby::standin::Notice& n) {
    onNotice(n);
    if (n.method == "Auditd.Telemetry") {
      std::lock_guard lock(reportMu);
      lastReport = n.request;
    }
  };
  auto main = std::make_unique<quelby::standin::MainAgent>(rpc);
  rpc.port = main->port();
  quelby::standin::MainAgent::Options queueSide;
  queueSide.queueDir = queueDir;
  queueSide.onCommandFile = [&](const quelby::standin::CommandFile& f) {
    ledger.seenFile(f.content, f.complete);
  };
  quelby::standin::MainAgent queueReader(queueSide);

  quelby::AuditdSettings settings;
  settings.DirectoryCreationTTLSecs = 0;  // no file is left to its directory's sync
  {
    std::ofstream out(root + "/data/settings.json");
    out << "{\"rpc_inbound_address\":\"127.0.0.1\",\"rpc_inbound_port\":1"
        << ",\"rpc_outbound_address\":\"127.0.0.1\",\"rpc_outbound_port\":" << rpc.port
        << ",\"cmd_path\":\"" << queueDir << "\",\"telemetry_interval_secs\":10"
        << ",\"directory_ttl_secs\":0}";
  }
  Reference reference(ledger, std::make_shared<const quelby::AuditdSettings>(settings));

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe failed");
  const std::string logFile = (logFsMounted ? logFs : root) + "/agent.log";
  const std::string dataDir = root + "/data";
  std::vector<char*> args = {const_cast<char*>(agent.c_str()), const_cast<char*>(logFile.c_str()),
                             const_cast<char*>(dataDir.c_str()), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], STDIN_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  gChild = pid;
  ::close(fds[0]);
  std::printf(
      "soak: %.1f min at %.0f lines/s, replies after %lld ms; main agent down %lld-%lld s,"
      " disk full %lld-%lld s; log frozen %lld-%lld s; agent pid %d, files in %s\n",
      minutes, rate, replyMs, outageFrom / 1000, outageTo / 1000, fullFrom / 1000, fullTo / 1000,
      logFsMounted ? frozenFrom / 1000 : 0LL, logFsMounted ? frozenTo / 1000 : 0LL, pid,
      root.c_str());
  std::printf("%6s %-8s %9s %5s %8s %11s %8s %8s\n", "t/s", "phase", "rss/KiB", "fds", "paths",
              "outstanding", "starts", "arrived");
  std::fflush(stdout);

  quelby::bench::AuditStreamGenerator gen(seed);
  std::vector<std::string> lines;
  std::vector<std::string> forReference;
  std::string bytes;
  long long fedLines = 0;
  bool down = false;
  bool full = false;
  bool frozen = false;
  const auto freezeLog = [&](bool on) {
    const std::string cmd = std::string("fsfreeze ") + (on ? "-f " : "-u ") + logFs;
    if (std::system(cmd.c_str()) != 0) std::printf("soak: \"%s\" failed\n", cmd.c_str());
    frozen = on;
  };
  long long nextSample = 10000;  // the first once the process is up and running
  Usage first{};
  Usage peak{};
  Usage last{};
  const auto sample = [&](long long now, const char* phase) {
    last = usageOf(pid);
    if (first.rssKiB < 0) first = last;
    peak.rssKiB = std::max(peak.rssKiB, last.rssKiB);
    peak.fds = std::max(peak.fds, last.fds);
    const auto s = ledger.summary(outageFrom - 15000, outageTo);
    std::printf("%6lld %-8s %9lld %5lld %8zu %11zu %8zu %8zu\n", now / 1000, phase, last.rssKiB,
                last.fds, s.paths, s.outstanding, s.starts, s.arrived);
    std::fflush(stdout);
  };
  for (;;) {
    const long long now = msSince(start);
    if (now >= runMs) break;
    if (!down && now >= outageFrom && now < outageTo) {
      main.reset();
      down = true;
    } else if (down && now >= outageTo) {
      main = std::make_unique<quelby::standin::MainAgent>(rpc);
      down = false;
    }
    if (!full && now >= fullFrom && now < fullTo) {
      std::printf("soak: disk filled with %zu bytes\n", fillDisk(fsDir + "/filler"));
      full = true;
    } else if (full && now >= fullTo) {
      std::filesystem::remove(fsDir + "/filler");
      full = false;
    }
    if (logFsMounted && !frozen && now >= frozenFrom && now < frozenTo) {
      freezeLog(true);
      std::printf("soak: log frozen\n");
    } else if (frozen && now >= frozenTo) {
      freezeLog(false);
    }
    if (now >= nextSample) {
      sample(now, down ? "down" : full ? "full" : frozen ? "frozen" : "normal");
      nextSample = (now / 60000 + 1) * 60000;
    }
    // Lines due by now, in 10 ms steps.
    const long long due = static_cast<long long>(static_cast<double>(now) * rate / 1000.0);
    lines.clear();
    while (fedLines + static_cast<long long>(lines.size()) < due) gen.NextEvent(lines);
    if (lines.empty()) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    bytes.clear();
    for (const auto& l : lines) (bytes += l) += '\n';
    fedLines += static_cast<long long>(lines.size());
    // The reference first: a path counts as fed before the agent can have read it.
    reference.feed(lines, msSince(start));
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("write to the agent failed");
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  if (!main) main = std::make_unique<quelby::standin::MainAgent>(rpc);
  if (full) std::filesystem::remove(fsDir + "/filler");
  if (frozen) freezeLog(false);
  // Until every path is in a file seen after its last event, for at most two minutes.
  const auto settle = Clock::now() + 120s;
  while (Clock::now() < settle && ledger.summary(0, 0).outstanding > 0) {
    std::this_thread::sleep_for(100ms);
  }
  sample(msSince(start), "settled");
  std::string report;
  {
    std::lock_guard lock(reportMu);
    report = lastReport;
  }

  const auto termAt = Clock::now();
  ::kill(pid, SIGTERM);
  int status = -1;
  while (Clock::now() < termAt + 20s) {
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(5ms);
  }
  const long long exitMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - termAt).count();
  const bool exited = WIFEXITED(status);
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  gChild = -1;
  ::close(fds[1]);

  const auto s = ledger.summary(outageFrom - 15000, outageTo);
  std::string log;
  {
    std::ifstream in(logFile);
    std::stringstream ss;
    ss << in.rdbuf();
    log = ss.str();
  }
  const auto count = [&](const std::string& msg) {
    std::size_t n = 0;
    for (std::size_t at = log.find("\"msg\":\"" + msg + "\""); at != std::string::npos;
         at = log.find("\"msg\":\"" + msg + "\"", at + 1)) {
      ++n;
    }
    return n;
  };
  std::printf("lines fed: %lld; stdin_dropped (last report): %lld\n", fedLines,
              jsonInt(report, "stdin_dropped"));
  std::printf("rss KiB first/peak/last: %lld/%lld/%lld; fds first/peak/last: %lld/%lld/%lld\n",
              first.rssKiB, peak.rssKiB, last.rssKiB, first.fds, peak.fds, last.fds);
  std::printf(
      "paths: %zu distinct, %zu not in a later command file; command files: %zu, "
      "%zu empty or cut\n",
      s.paths, s.outstanding, s.files, s.cutFiles);
  std::printf(
      "process starts: %zu, arrived %zu, missing while the agent was down %zu, missing "
      "otherwise %zu\n",
      s.starts, s.arrived, s.missingInOutage, s.missingOutside);
  std::printf(
      "log: %zu \"Error enqueuing command\", %zu \"Pending syncs dropped\", %zu \"Input "
      "abandoned at shutdown\", %zu \"Final flush timed out\"\n",
      count("Error enqueuing command"), count("Pending syncs dropped"),
      count("Input abandoned at shutdown"), count("Final flush timed out"));
  std::printf("terminate: %s %d after %lld ms\n", exited ? "exit status" : "killed, signal",
              exited ? WEXITSTATUS(status) : WTERMSIG(status), exitMs);
  // What the process itself counted as lost: paths dropped beyond the bound or left by a final
  // flush that timed out, notices not delivered, log lines dropped while the log was frozen.
  const auto sum = [&](const std::string& msg, const std::string& field) {
    long long n = 0;
    for (std::size_t at = log.find("\"msg\":\"" + msg + "\""); at != std::string::npos;
         at = log.find("\"msg\":\"" + msg + "\"", at + 1)) {
      const std::size_t begin = log.rfind('\n', at);
      const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
      const std::size_t end = log.find('\n', at);
      const std::string line =
          log.substr(from, end == std::string::npos ? std::string::npos : end - from);
      n += std::max(0LL, jsonInt(line, field));
    }
    return n;
  };
  const long long pathsCounted =
      sum("Pending syncs dropped", "paths") + sum("Final flush timed out", "paths");
  const long long noticesCounted = sum("Notices not delivered", "count");
  const long long missingNotices = static_cast<long long>(s.missingInOutage + s.missingOutside);
  std::printf(
      "counted as lost: %lld paths, %lld notices, %lld log lines; unaccounted: %lld paths, %lld "
      "notices\n",
      pathsCounted, noticesCounted, sum("Log lines dropped", "count"),
      std::max(0LL, static_cast<long long>(s.outstanding) - pathsCounted),
      std::max(0LL, missingNotices - noticesCounted));
  std::printf(
      "every path and notice delivered or counted: %s\n",
      static_cast<long long>(s.outstanding) <= pathsCounted && missingNotices <= noticesCounted
          ? "yes"
          : "NO");
  if (logFsMounted) ::umount2(logFs.c_str(), MNT_DETACH);
  ::umount2(fsDir.c_str(), MNT_DETACH);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
