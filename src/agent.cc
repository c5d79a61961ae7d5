#include "agent.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "admin_command.h"
#include "auparse/auparse.h"
#include "event_handler.h"
#include "input_pipeline.h"
#include "main_loop.h"
#include "pending_syncs.h"
#include "rpc_inbound.h"
#include "rpc_outbound.h"
#include "settings.h"
#include "status_file.h"
#include "sync_command.h"
#include "telemetry.h"
#include "upgrade.h"
#include "util/bounded_queue.h"
#include "util/close_on_exec.h"
#include "util/log.h"
#include "util/serial_worker.h"
#include "util/task.h"
#include "util/ticker.h"
#include "util/unique_fd.h"
#include "util/wakeup.h"

extern char** environ;

namespace quelby {

using namespace std::chrono_literals;

// The process-wide state, built from the built-in settings before the entry point runs: the
// four timers of the main loop, the pending-sync set and the directory cache. The Agent wires
// them into its parts.
Ticker gStaleEventTicker{300s};
Ticker gPingTicker{60s};
DirCreations gDirCreations(AuditdSettings{}.DirectoryCreationLRUSize);
PendingSyncs gPendingSyncs(AuditdSettings{}.CommandBatchSize);
Ticker gFlushTicker{500ms};
Ticker gTelemetryTicker{60s};

namespace {

// Signals are taken by the main loop through a signalfd, so they must be blocked everywhere before
// any thread exists. The audit daemon may start us with them blocked or ignored; both are
// undone here so that they still arrive.
void captureSignals() {
  for (int s : kHandledSignals) std::signal(s, SIG_DFL);
  // A peer that hangs up must not kill the process through a write on its socket.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set = HandledSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The process lives and dies with the one that started it, the audit daemon: when that dies,
// a terminate signal runs the usual shutdown (what was read is handled, the last flush is
// written), instead of leaving an orphan that holds the command port against the next plug-in.
// One started by init has no such parent to follow.
void followParent() {
  const pid_t parent = ::getppid();
  if (parent == 1) return;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have died before the request took effect: nothing would ever come then.
  if (::getppid() != parent) ::kill(::getpid(), SIGTERM);
}

std::optional<std::chrono::nanoseconds> flushPeriod(const AuditdSettings& s) {
  if (s.FlushIntervalMsecs < 1 || s.FlushIntervalMsecs > 9223372036854) return std::nullopt;
  return std::chrono::milliseconds(s.FlushIntervalMsecs);
}

std::optional<std::chrono::nanoseconds> telemetryPeriod(const AuditdSettings& s) {
  if (s.TelemetryIntervalSecs < 1 || s.TelemetryIntervalSecs > 9223372036) return std::nullopt;
  return std::chrono::seconds(s.TelemetryIntervalSecs);
}

// The steps every settings load ends with (after the log level, which the store sets). A timer
// whose period the load leaves as it was keeps its phase: reloads in quick succession must not
// put off flushes and reports. A period the timers cannot run with is rejected and the timer
// carries on as it was.
void applySettings(const AuditdSettings& s) {
  if (auto p = flushPeriod(s)) {
    gFlushTicker.SetPeriod(*p);
  } else {
    Log(Level::Warning, "Unable to parse settings file",
        {{"error", "flush_interval_msecs out of range: " + std::to_string(s.FlushIntervalMsecs)}});
  }
  if (auto p = telemetryPeriod(s)) {
    gTelemetryTicker.SetPeriod(*p);
  } else {
    Log(Level::Warning, "Unable to parse settings file",
        {{"error",
          "telemetry_interval_secs out of range: " + std::to_string(s.TelemetryIntervalSecs)}});
  }
  gDirCreations.resize(s.DirectoryCreationLRUSize);
}

// A negative capacity means nothing; the queue then gets its built-in size.
std::size_t capacityOf(std::int64_t configured, std::int64_t builtIn) {
  return static_cast<std::size_t>(configured < 0 ? builtIn : configured);
}

std::shared_ptr<const AuditdSettings> settingsInForce() {
  return gSettings.get();
}

CommandQueue::Deps commandQueueDeps(QueueDirectory* directory, Telemetry& telemetry) {
  CommandQueue::Deps deps = SystemCommandQueueDeps(settingsInForce, &telemetry);
  if (directory != nullptr) deps.directory = directory;
  return deps;
}

// The composition root: builds every part of the running process and connects them. Destroyed
// only if the entry point unwinds; every ordinary way out leaves the process without unwinding.
class Agent {
 public:
  Agent(int argc, char** argv, const AgentOptions& options, std::size_t eventCapacity,
        std::size_t lineCapacity)
      : rpcShutdown_(1),
        auditEvents_(eventCapacity),
        publisher_(PublisherOptions{
            .endpoint = [] { return rpcOutboundAddress(*settingsInForce()); },
        }),
        commands_(commandQueueDeps(options.queueDirectory.get(), telemetry_)),
        status_(options.statusDirectory),
        flusher_(commands_, gPendingSyncs),
        upgrader_(UpgradeOptions{
            .requests = &gUpgradeRequests,
            .dataDirectory = [] { return settingsInForce()->DataDirectory; },
        }),
        // On a thread of its own: opening the file can hang on a stalled file system.
        pinger_([this] {
          handlePanic(
              [this] { initiateInternalAuditdPing(settingsInForce()->DataDirectory, telemetry_); });
        }),
        handler_(EventHandler::Deps{
            .settings = settingsInForce,
            .telemetry = &telemetry_,
            .pending = &gPendingSyncs,
            .dirCreations = &gDirCreations,
            .startFlush = [this] { flusher_.request(); },
            .accountIds = [] { return GetOsAccountIds().ids; },
            .notifier =
                {
                    .daemonStart =
                        [this](std::function<void()> onFailure) {
                          PublishDaemonStart(publisher_, [onFailure = std::move(onFailure)](
                                                             const PublishResult& r) {
                            if (r.error) onFailure();
                          });
                        },
                    .processStart =
                        [this](std::int64_t pid, std::int64_t ppid, std::int64_t uid) {
                          PublishProcessStart(publisher_, pid, ppid, uid, {});
                        },
                },
        }),
        server_(CommandServerOptions{
            .endpoint = [] { return rpcInboundAddress(*settingsInForce()); },
            .reload = [] { gSettings.initSettings(); },
            // The command is answered 200 whatever the upgrade returns.
            .upgrade =
                [this](const UpgradeCmd& cmd) {
                  static_cast<void>(upgrader_.Upgrade(cmd.SourceSHA256, cmd.SourceURL));
                },
            .telemetry = &telemetry_,
            .idleLimit = options.commandIdleLimit,
        }),
        loop_(MainLoopParts{
            .wakeup = wakeup_,
            .events = auditEvents_,
            .tasks = tasks_,
            .handler = handler_,
            .flusher = flusher_,
            .pinger = pinger_,
            .publisher = publisher_,
            .input = input_,
            .pendingEvents = auparse::gPendingEvents,
            .pending = gPendingSyncs,
            .upgrades = gUpgradeRequests,
            .rpcShutdown = rpcShutdown_,
            .staleTicker = gStaleEventTicker,
            .pingTicker = gPingTicker,
            .flushTicker = gFlushTicker,
            .telemetryTicker = gTelemetryTicker,
            .status = status_,
            .telemetry = telemetry_,
            .settings = gSettings,
            .maxEventTasks = options.maxEventTasks > 0 ? options.maxEventTasks
                                                       : kEventTasksPerWorker * workerCount(),
            .argc = argc,
            .argv = argv,
        }),
        input_(InputPipeline::Deps{
            .fd = STDIN_FILENO,
            .lineCapacity = lineCapacity,
            .pending = &auparse::gPendingEvents,
            .events = &auditEvents_,
            .onDropped = [this] { telemetry_.incrementStdinDropped(); },
            // Events pushed out of a full pending set count as expired, as the sweep's do.
            .onExpiredEarly = [this](std::uint64_t n) { telemetry_.incrementExpiredEventsBy(n); },
            // The main loop ends the process, once what was read before the failure is handled.
            .onReadError = [this](const Status& failure) { loop_.inputFailed(failure); },
            .onEnd = [this] { loop_.inputEnded(); },
        }),
        // One worker per core, at least two.
        tasks_(workerCount()) {}

  ~Agent() {
    input_.stop();
    rpcShutdown_.TryPut(true);
    rpcShutdown_.Close();
    auditEvents_.Close();
    if (rpcServer_.joinable()) rpcServer_.join();
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts the tasks and runs the main loop; never returns.
  [[noreturn]] void run() {
    rpcServer_ =
        std::thread([this] { handlePanic([this] { initRpcServer(rpcShutdown_, server_); }); });
    input_.start();
    tasks_.Spawn([this] { PublishDaemonStart(publisher_, {}); });
    loop_.run();
  }

 private:
  // Batches handed to the pool and not yet handled, per worker: enough to keep the workers busy.
  // Beyond it events wait in the bounded event queue, where a burst is held and counted.
  static constexpr std::size_t kEventTasksPerWorker = 4;

  static std::size_t workerCount() {
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
  }

  // What every part counts, reported by the main loop: the process's one set of counters, handed
  // to each part that counts.
  Telemetry& telemetry_ = gTelemetry;
  Wakeup wakeup_;
  BoundedQueue<bool> rpcShutdown_;
  auparse::EventQueue auditEvents_;
  Publisher publisher_;
  CommandQueue commands_;
  StatusWriter status_;
  Flusher flusher_;
  const Upgrader upgrader_;
  SerialWorker pinger_;
  EventHandler handler_;
  const CommandServerOptions server_;
  // Serves what all of the above produce; the input pipeline and the task pool below report
  // into it, and it into them, only once run() has started them.
  MainLoop loop_;
  InputPipeline input_;
  // After everything its tasks use, so that it is joined before any of it is destroyed.
  TaskRunner tasks_;
  std::thread rpcServer_;
};

}  // namespace

sigset_t HandledSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kHandledSignals) sigaddset(&set, s);
  return set;
}

void executeUpgrade(const std::string& path, int argc, char** argv) {
  std::vector<char*> args;
  args.reserve(static_cast<std::size_t>(argc) + 1);
  args.push_back(const_cast<char*>(path.c_str()));
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  // Our own descriptors are opened close-on-exec, but libraries open some that are not (a
  // transfer's internal socket pair, a CA file being read). Only 0, 1 and 2 may reach the new
  // image; if the exec fails they all stay open for the fatal entry.
  if (const Status marked = MarkCloseOnExecFrom(3); !marked.ok()) {
    Log(Level::Warning, "Descriptors may be inherited by the upgraded agent",
        {{"error", marked.message()}});
  }
  // The lines still queued would vanish with this image.
  gLogger.flush(std::chrono::steady_clock::now() + Logger::kFatalFlushLimit);
  ::execve(path.c_str(), args.data(), environ);
  LogFatal("Agent upgrade failed", {{"upgrade", "failure"},
                                    {"filename", path},
                                    {"error", std::generic_category().message(errno)}});
}

HostPlaces hostPlaces(const AgentOptions& options) {
  HostPlaces places;
  places.logFile = options.logFile;
  places.dataDirectory = options.dataDirectory;
  places.statusDirectory = options.statusDirectory;
  places.pluginEntry = options.pluginEntry;
  places.pingPeriod = options.pingPeriod;
  return places;
}

int RunAgent(int argc, char** argv, const AgentOptions& options) {
  // Before anything of the plug-in starts: an option only prints and ends.
  if (const std::optional<int> done =
          RunAdminOption(argc, argv, options.firstArgument, hostPlaces(options))) {
    return *done;
  }
  captureSignals();
  followParent();
  if (!options.dataDirectory.empty()) {
    AuditdSettings builtIn;
    builtIn.DataDirectory = options.dataDirectory;
    gSettings.reset(builtIn);
  }
  auparse::gPendingEvents.setLimits(options.maxPendingEvents, options.pendingAge);
  gStaleEventTicker.Reset(options.stalePeriod);
  gPingTicker.Reset(options.pingPeriod);
  if (const Status opened = gLogger.open(options.logFile); !opened.ok()) {
    gLogger.log(Level::Panic, opened.message());
    return 2;
  }
  gLogger.setLevel(gSettings.get()->LogLevel);
  gSettings.setApplyHook(applySettings);
  gSettings.initSettings();
  Log(Level::Info, "Agent started",
      {{"version", gAgentVersion}, {"pid", static_cast<std::int64_t>(::getpid())}});

  const auto s = gSettings.get();
  Agent agent(argc, argv, options, capacityOf(s->EventBuffer, AuditdSettings{}.EventBuffer),
              capacityOf(s->StdinBuffer, AuditdSettings{}.StdinBuffer));
  agent.run();
}

}  // namespace quelby
