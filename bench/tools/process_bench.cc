// Whole-process benchmark, side by side with the peers. For each rate it takes one generated
// stream and feeds it through a pipe, in turn, to
//   - the plug-in (the agent-sandbox entry point), the stand-in main agent answering every notice
//     and consuming the command queue;
//   - the plug-in again on the same stream without the process-monitor events (no notices), which
//     tells the cost of a line from the cost of a notice;
//   - laurel, Debian's audit-dispatcher plug-in, writing into a private directory on tmpfs;
//   - a libauparse consumer (auparse-consumer), unpaced, as the library reference.
// Before the rates it measures the floor of one notice (notice-floor: a bare connect, write, read,
// close loop against the same stand-in) and the plug-in idle with its default settings.
// Figures are CPU seconds (user + system, the whole process) per million lines, peak RSS,
// stdin_dropped from the plug-in's last telemetry report and notices delivered against expected;
// with --repeat N, medians of N runs.
//
//   process-bench [--short] [--seconds S] [--max-lines N] [--rates R1,R2,...] [--repeat N]
//                 [--idle-seconds W] [--floor-notices N] [--agent PATH] [--laurel PATH|none]
//                 [--seed S] [--sampling]
//
// Defaults: rates 20000,200000,1000000 lines/s; S = 10 s of stream per rate, at most N = 4000000
// lines; idle window 60 s; 20000 floor notices; the tools beside this program; /usr/sbin/laurel.
// --short: S = 3, N = 1000000, W = 15, 5000 floor notices. Everything runs in a directory of its
// own under /dev/shm (tmpfs), removed at the end.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "stand_in/main_agent.h"
#include "support/audit_stream.h"
#include "support/measured_process.h"
#include "support/paced_feed.h"
#include "support/stream_facts.h"

namespace {

namespace fs = std::filesystem;
using quelby::bench::Die;
using quelby::bench::MeasuredProcess;
using quelby::bench::Usage;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::vector<double> rates = {20000, 200000, 1000000};
  double seconds = 10;
  std::size_t maxLines = 4000000;
  int repeat = 1;
  double idleSeconds = 60;
  long floorNotices = 20000;
  std::string agent;
  std::string consumer;
  std::string floor;
  std::string laurel = "/usr/sbin/laurel";
  std::uint64_t seed = 1;
  bool sampling = false;
};

// Polls `pred` every 5 ms until it holds or `limit` passes.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The integer after `"name":` in a JSON text, or -1.
long long jsonInt(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const std::size_t at = json.find(key);
  if (at == std::string::npos) return -1;
  return std::strtoll(json.c_str() + at + key.size(), nullptr, 10);
}

// A loopback port that was free a moment ago.
std::uint16_t freePort() {
  quelby::standin::MainAgent probe({});
  return probe.port();
}

// The stand-in answering every notice, counting them by method and keeping the latest report.
class MainAgent {
 public:
  explicit MainAgent(const std::string& queueDir) : agent_(options(queueDir)) {}

  std::uint16_t port() const { return agent_.port(); }
  long long daemonStarts() const { return daemonStarts_.load(); }
  long long processStarts() const { return processStarts_.load(); }
  long long notices() const { return notices_.load(); }
  int reports() const { return reports_.load(); }
  std::string lastReport() const {
    std::lock_guard lock(mu_);
    return lastReport_;
  }

 private:
  quelby::standin::MainAgent::Options options(const std::string& queueDir) {
    quelby::standin::MainAgent::Options o;
    o.threads = 2;  // a burst of notices does not queue behind one reply
    o.queueDir = queueDir;
    o.onNotice = [this](const quelby::standin::Notice& n) {
      ++notices_;
      if (n.method == "Auditd.ProcessStart") {
        ++processStarts_;
      } else if (n.method == "Auditd.Telemetry") {
        std::lock_guard lock(mu_);
        lastReport_ = n.request;
        ++reports_;
      } else if (n.method == "Auditd.DaemonStart") {
        ++daemonStarts_;
      }
    };
    return o;
  }

  std::atomic<long long> daemonStarts_{0};
  std::atomic<long long> processStarts_{0};
  std::atomic<long long> notices_{0};
  std::atomic<int> reports_{0};
  mutable std::mutex mu_;
  std::string lastReport_;            // guarded by mu_
  quelby::standin::MainAgent agent_;  // last: stopped before what it writes into
};

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) Die("cannot write " + path);
}

// The plug-in in a directory of its own, talking to `main`; `extra` adds settings members.
std::unique_ptr<MeasuredProcess> startAgent(const Options& o, const std::string& dir,
                                            const MainAgent& main, const std::string& extra) {
  fs::create_directories(dir + "/data");
  fs::create_directories(dir + "/cmdqueue");
  writeFile(
      dir + "/data/settings.json",
      "{\"rpc_inbound_address\":\"127.0.0.1\",\"rpc_inbound_port\":" + std::to_string(freePort()) +
          ",\"rpc_outbound_address\":\"127.0.0.1\",\"rpc_outbound_port\":" +
          std::to_string(main.port()) + ",\"cmd_path\":\"" + dir + "/cmdqueue\"" + extra + "}");
  auto agent = std::make_unique<MeasuredProcess>(
      std::vector<std::string>{o.agent, dir + "/agent.log", dir + "/data"}, dir + "/agent.out");
  if (!waitFor([&] { return main.daemonStarts() > 0; }, 20s)) Die("the plug-in did not start");
  return agent;
}

struct PluginRun {
  double achieved = 0;  // lines per second written
  Usage usage;
  long long dropped = -1;
  long long processStarts = 0;
};

PluginRun runPlugin(const Options& o, const std::string& dir, std::string_view stream,
                    std::size_t lines, double rate) {
  MainAgent main(dir + "/cmdqueue");
  auto agent = startAgent(o, dir, main,
                          std::string(",\"telemetry_interval_secs\":1") +
                              (o.sampling ? ",\"syscall_sampling\":true" : ""));
  const auto feed = quelby::bench::FeedAtRate(agent->stdinFd(), stream, rate);
  if (!feed.complete) Die("the plug-in stopped reading");
  agent->closeStdin();
  // Handled once two reports in a row show the same record count and no notice came between.
  long long lastRecords = -2;
  long long lastStarts = -1;
  int lastReports = main.reports();
  if (!waitFor(
          [&] {
            if (main.reports() == lastReports) return false;
            lastReports = main.reports();
            const long long records = jsonInt(main.lastReport(), "audit_records");
            const bool still = records == lastRecords && main.processStarts() == lastStarts;
            lastRecords = records;
            lastStarts = main.processStarts();
            return still;
          },
          120s)) {
    Die("the plug-in did not settle within 120 s");
  }
  PluginRun r;
  r.usage = agent->usageNow();
  r.achieved = static_cast<double>(lines) / feed.seconds;
  r.dropped = jsonInt(main.lastReport(), "stdin_dropped");
  r.processStarts = main.processStarts();
  agent->stop(SIGTERM, 20s);
  fs::remove_all(dir);
  return r;
}

struct PeerRun {
  double achieved = 0;
  Usage usage;
};

// A program that reads the stream on standard input and ends at its end.
PeerRun runPeer(const std::vector<std::string>& argv, const std::string& dir,
                std::string_view stream, std::size_t lines, double rate) {
  MeasuredProcess peer(argv, dir + "/peer.out");
  const auto feed = quelby::bench::FeedAtRate(peer.stdinFd(), stream, rate);
  if (!feed.complete) Die(argv[0] + " stopped reading; see " + dir + "/peer.out");
  peer.closeStdin();
  const auto usage = peer.stop(0, 300s);
  if (!usage) Die(argv[0] + " did not end within 300 s of its input's end");
  return {static_cast<double>(lines) / feed.seconds, *usage};
}

PeerRun runLaurel(const Options& o, const std::string& dir, std::string_view stream,
                  std::size_t lines, double rate) {
  fs::create_directories(dir + "/out");
  // No "user": it keeps running as the benchmark's user. Rotation keeps tmpfs use bounded.
  writeFile(dir + "/config.toml", "directory = \"" + dir +
                                      "/out\"\nstatusreport-period = 0\n\n[auditlog]\n"
                                      "file = \"audit.log\"\nsize = 50000000\ngenerations = 2\n");
  const PeerRun r = runPeer({o.laurel, "--config", dir + "/config.toml"}, dir, stream, lines, rate);
  std::uintmax_t written = 0;
  for (const auto& e : fs::directory_iterator(dir + "/out")) written += e.file_size();
  if (written == 0) Die("laurel wrote nothing; see " + dir + "/peer.out");
  fs::remove_all(dir);
  return r;
}

// CPU seconds per notice of the bare loop.
double runFloor(const Options& o, const std::string& dir) {
  fs::create_directories(dir);
  MainAgent main("");
  MeasuredProcess loop({o.floor, std::to_string(main.port()), std::to_string(o.floorNotices)},
                       dir + "/floor.out");
  loop.closeStdin();
  const auto usage = loop.stop(0, 300s);
  if (!usage || main.processStarts() != o.floorNotices) Die("the bare notice loop failed");
  return usage->cpuSeconds / static_cast<double>(o.floorNotices);
}

struct IdleRun {
  double msPerMinute = 0;
  int threads = 0;
};

IdleRun runIdle(const Options& o, const std::string& dir) {
  MainAgent main(dir + "/cmdqueue");
  auto agent = startAgent(o, dir, main, "");
  std::this_thread::sleep_for(2s);  // start-up work done
  const Usage before = agent->usageNow();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.idleSeconds));
  const Usage after = agent->usageNow();
  agent->stop(SIGTERM, 20s);
  fs::remove_all(dir);
  return {(after.cpuSeconds - before.cpuSeconds) * 1000.0 * 60.0 / o.idleSeconds, after.threads};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <typename T, typename F>
double medianOf(const std::vector<T>& runs, F f) {
  std::vector<double> v;
  v.reserve(runs.size());
  for (const auto& r : runs) v.push_back(f(r));
  return median(v);
}

std::string generate(std::size_t lines, std::uint64_t seed) {
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* f = ::open_memstream(&buf, &size);
  if (!f || !quelby::bench::WriteAuditStream(f, lines, seed) || std::fclose(f) != 0) {
    Die("cannot generate the stream");
  }
  std::string out(buf, size);
  std::free(buf);
  return out;
}

// The first `lines` lines of `stream`.
std::string_view prefix(std::string_view stream, std::size_t lines) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < lines && end < stream.size(); ++i) {
    const std::size_t nl = stream.find('\n', end);
    end = nl == std::string_view::npos ? stream.size() : nl + 1;
  }
  return stream.substr(0, end);
}

// UID_MIN of the login definitions, as the plug-in reads it; 1000 when absent.
std::int64_t uidMin() {
  std::ifstream defs("/etc/login.defs");
  for (std::string line; std::getline(defs, line);) {
    std::istringstream words(line);
    std::string name;
    std::int64_t value = 0;
    if (words >> name >> value && name == "UID_MIN") return value;
  }
  return 1000;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void runRate(const Options& o, const std::string& root, std::string_view whole, double rate,
             double floorPerNotice) {
  const auto lines = static_cast<std::size_t>(
      std::clamp(rate * o.seconds, 1000.0, static_cast<double>(o.maxLines)));
  const std::string_view stream = prefix(whole, lines);
  const auto facts = quelby::bench::ReadStreamFacts(stream, uidMin());
  const std::string quiet = quelby::bench::WithoutProcessMonitor(stream);
  const auto quietFacts = quelby::bench::ReadStreamFacts(quiet, uidMin());
  if (quietFacts.processMonitorEvents != 0 || facts.processStarts == 0) {
    Die("the stream's process-monitor events were not told apart");
  }
  const bool withLaurel = !o.laurel.empty();

  std::vector<PluginRun> full, noStarts;
  std::vector<PeerRun> laurel, reference;
  for (int i = 0; i < o.repeat; ++i) {
    const std::string run = root + "/run" + std::to_string(i);
    full.push_back(runPlugin(o, run + "-plugin", stream, facts.lines, rate));
    noStarts.push_back(runPlugin(o, run + "-quiet", quiet, quietFacts.lines, rate));
    if (withLaurel) laurel.push_back(runLaurel(o, run + "-laurel", stream, facts.lines, rate));
    fs::create_directories(run + "-reference");
    reference.push_back(runPeer({o.consumer}, run + "-reference", stream, facts.lines, 0));
    fs::remove_all(run + "-reference");
  }

  const auto perMillion = [](double cpu, std::size_t n) {
    return cpu / (static_cast<double>(n) / 1e6);
  };
  std::printf(
      "\n== %.0f lines/s: %zu lines (%.1f MB), %zu program starts to report; "
      "without the %zu process-monitor events %zu lines; %s of %d run%s; load %s\n",
      rate, facts.lines, static_cast<double>(stream.size()) / 1e6, facts.processStarts,
      facts.processMonitorEvents, quietFacts.lines, o.repeat > 1 ? "medians" : "figures", o.repeat,
      o.repeat > 1 ? "s" : "", loadAverage().c_str());
  std::printf("%-28s %10s %14s %10s %12s %14s %20s\n", "", "lines/s", "cpu s/M lines", "of it sys",
              "peak RSS MB", "stdin_dropped", "ProcessStart got/exp");
  const auto pluginRow = [&](const char* name, const std::vector<PluginRun>& runs, std::size_t n,
                             std::size_t expected) {
    std::printf(
        "%-28s %10.0f %14.3f %10.3f %12.1f %14.0f %11.0f/%-8zu\n", name,
        medianOf(runs, [](const PluginRun& r) { return r.achieved; }),
        medianOf(runs, [&](const PluginRun& r) { return perMillion(r.usage.cpuSeconds, n); }),
        medianOf(runs, [&](const PluginRun& r) { return perMillion(r.usage.sysSeconds, n); }),
        medianOf(runs, [](const PluginRun& r) { return r.usage.peakRssMiB; }),
        medianOf(runs, [](const PluginRun& r) { return static_cast<double>(r.dropped); }),
        medianOf(runs, [](const PluginRun& r) { return static_cast<double>(r.processStarts); }),
        expected);
  };
  const auto peerRow = [&](const char* name, const std::vector<PeerRun>& runs) {
    std::printf(
        "%-28s %10.0f %14.3f %10.3f %12.1f %14s %20s\n", name,
        medianOf(runs, [](const PeerRun& r) { return r.achieved; }),
        medianOf(runs,
                 [&](const PeerRun& r) { return perMillion(r.usage.cpuSeconds, facts.lines); }),
        medianOf(runs,
                 [&](const PeerRun& r) { return perMillion(r.usage.sysSeconds, facts.lines); }),
        medianOf(runs, [](const PeerRun& r) { return r.usage.peakRssMiB; }), "-", "-");
  };
  pluginRow("plug-in", full, facts.lines, facts.processStarts);
  pluginRow("plug-in, no process starts", noStarts, quietFacts.lines, 0);
  if (withLaurel) peerRow("laurel", laurel);
  peerRow("libauparse (unpaced)", reference);

  const double plugin = medianOf(
      full, [&](const PluginRun& r) { return perMillion(r.usage.cpuSeconds, facts.lines); });
  const double ref = medianOf(
      reference, [&](const PeerRun& r) { return perMillion(r.usage.cpuSeconds, facts.lines); });
  if (withLaurel) {
    const double peer = medianOf(
        laurel, [&](const PeerRun& r) { return perMillion(r.usage.cpuSeconds, facts.lines); });
    std::printf("plug-in/laurel %.2f   ", plugin / peer);
  }
  std::printf("plug-in/libauparse %.2f\n", plugin / ref);
  // A line's cost from the run without notices; what the full run spends beyond that, per
  // notice delivered.
  const double perLine = medianOf(noStarts, [&](const PluginRun& r) {
    return r.usage.cpuSeconds / static_cast<double>(quietFacts.lines);
  });
  const double perNotice = medianOf(full, [&](const PluginRun& r) {
    return r.processStarts == 0
               ? 0.0
               : (r.usage.cpuSeconds - perLine * static_cast<double>(facts.lines)) /
                     static_cast<double>(r.processStarts);
  });
  std::printf(
      "per line %.2f us CPU (run without process starts); per notice %.1f us CPU, "
      "%.1fx the bare loop's %.1f us\n",
      perLine * 1e6, perNotice * 1e6, perNotice / floorPerNotice, floorPerNotice * 1e6);
  const auto dropped = [](const PluginRun& r) { return static_cast<double>(r.dropped); };
  if (medianOf(full, dropped) > 0 || medianOf(noStarts, dropped) > 0) {
    std::printf(
        "(lines were dropped: a dropped line costs less than a handled one, so the "
        "figures per line and per notice understate the cost)\n");
  }
  std::fflush(stdout);
}

[[noreturn]] void usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [--short] [--seconds S] [--max-lines N] [--rates R1,R2,...] "
               "[--repeat N] [--idle-seconds W] [--floor-notices N] [--agent PATH] "
               "[--laurel PATH|none] [--seed S] [--sampling]\n",
               self);
  std::_Exit(64);
}

Options parse(int argc, char** argv) {
  Options o;
  const fs::path here = fs::path(argv[0]).parent_path();
  o.agent = (here / "agent-sandbox").string();
  o.consumer = (here / "auparse-consumer").string();
  o.floor = (here / "notice-floor").string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    const auto number = [&] { return std::strtod(argv[++i], nullptr); };
    if (a == "--short") {
      o.seconds = 3;
      o.maxLines = 1000000;
      o.idleSeconds = 15;
      o.floorNotices = 5000;
      continue;
    }
    if (a == "--sampling") {
      o.sampling = true;
      continue;
    }
    if (!hasValue) usage(argv[0]);
    if (a == "--seconds") {
      o.seconds = number();
    } else if (a == "--max-lines") {
      o.maxLines = static_cast<std::size_t>(number());
    } else if (a == "--repeat") {
      o.repeat = std::max(1, static_cast<int>(number()));
    } else if (a == "--idle-seconds") {
      o.idleSeconds = number();
    } else if (a == "--floor-notices") {
      o.floorNotices = std::max(1L, static_cast<long>(number()));
    } else if (a == "--seed") {
      o.seed = static_cast<std::uint64_t>(number());
    } else if (a == "--agent") {
      o.agent = argv[++i];
    } else if (a == "--laurel") {
      o.laurel = argv[++i];
      if (o.laurel == "none") o.laurel.clear();
    } else if (a == "--rates") {
      o.rates.clear();
      std::stringstream list(argv[++i]);
      for (std::string r; std::getline(list, r, ',');)
        o.rates.push_back(std::strtod(r.c_str(), nullptr));
    } else {
      usage(argv[0]);
    }
  }
  if (o.rates.empty() || o.seconds <= 0 || o.idleSeconds <= 0) usage(argv[0]);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  if (!o.laurel.empty() && ::access(o.laurel.c_str(), X_OK) != 0) {
    std::printf("laurel: not found at %s, left out (bench/compare-peers installs it)\n",
                o.laurel.c_str());
    o.laurel.clear();
  }
  const fs::path base =
      fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string tmpl = (base / "quelby-process-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp failed");
  const std::string root = tmpl;
  quelby::bench::RemoveOnDie(root);

  std::size_t longest = 0;
  for (double rate : o.rates) {
    longest = std::max(longest, static_cast<std::size_t>(std::clamp(
                                    rate * o.seconds, 1000.0, static_cast<double>(o.maxLines))));
  }
  const std::string whole = generate(longest, o.seed);
  std::printf(
      "process-bench: seed %llu, %.0f s of stream per rate (at most %zu lines), agent %s%s"
      "; %u CPUs, load %s\n",
      static_cast<unsigned long long>(o.seed), o.seconds, o.maxLines, o.agent.c_str(),
      o.sampling ? ", system-call sampling on" : "", std::thread::hardware_concurrency(),
      loadAverage().c_str());

  std::vector<double> floors;
  std::vector<IdleRun> idles;
  for (int i = 0; i < o.repeat; ++i) {
    floors.push_back(runFloor(o, root + "/floor" + std::to_string(i)));
    idles.push_back(runIdle(o, root + "/idle" + std::to_string(i)));
  }
  const double floorPerNotice = median(floors);
  std::printf("bare notice loop: %.1f us CPU per notice (%ld notices)\n", floorPerNotice * 1e6,
              o.floorNotices);
  std::printf(
      "idle, default settings: %.1f ms CPU per minute (measured over %.0f s, scaled), "
      "%.0f threads\n",
      medianOf(idles, [](const IdleRun& r) { return r.msPerMinute; }), o.idleSeconds,
      medianOf(idles, [](const IdleRun& r) { return static_cast<double>(r.threads); }));
  std::fflush(stdout);

  for (double rate : o.rates) runRate(o, root, whole, rate, floorPerNotice);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
