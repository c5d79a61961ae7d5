#include "agent.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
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
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "auparse/auparse.h"
#include "event_handler.h"
#include "input_pipeline.h"
#include "pending_syncs.h"
#include "rpc_inbound.h"
#include "rpc_outbound.h"
#include "settings.h"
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

constexpr Ticker* kTickers[] = {&gStaleEventTicker, &gPingTicker, &gFlushTicker, &gTelemetryTicker};

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kHandledSignals) sigaddset(&set, s);
  return set;
}

// Signals are taken by one thread through a signalfd, so they must be blocked everywhere before
// any thread exists. The audit daemon may start us with them blocked or ignored; both are
// undone here so that they still arrive.
void captureSignals() {
  for (int s : kHandledSignals) std::signal(s, SIG_DFL);
  // A peer that hangs up must not kill the process through a write on its socket.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set = handledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Turns received signals into items of the signal queue, from a thread of its own that sleeps
// until a signal comes or the watcher is stopped: nothing wakes it while the process is idle.
class SignalWatcher {
 public:
  explicit SignalWatcher(BoundedQueue<int>& channel)
      : channel_(channel), signals_(openSignalFd()), stop_(::eventfd(0, EFD_CLOEXEC)) {
    if (!stop_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
    thread_ = std::thread([this] { run(); });
  }
  ~SignalWatcher() {
    const std::uint64_t one = 1;
    // An eventfd write of 1 cannot fail short of overflowing its counter, written once here.
    [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  static UniqueFd openSignalFd() {
    const sigset_t set = handledSignals();
    UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "signalfd");
    return fd;
  }

  void run() {
    pollfd fds[] = {{.fd = signals_.get(), .events = POLLIN, .revents = 0},
                    {.fd = stop_.get(), .events = POLLIN, .revents = 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;  // EINTR; nothing else can fail with these fds
      if (fds[1].revents != 0) return;
      signalfd_siginfo info;
      while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        // Waits for room rather than dropping: a terminate that follows an unserved hang-up
        // must still end the process.
        channel_.Put(static_cast<int>(info.ssi_signo));
      }
    }
  }

  BoundedQueue<int>& channel_;
  UniqueFd signals_;
  UniqueFd stop_;
  std::thread thread_;
};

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

// The audit daemon waits a few seconds for a plug-in it stops before it kills it: what was
// already read gets this long to be handled, and the last flush as long again.
constexpr auto kDrainLimit = 2s;
constexpr auto kFinalFlushLimit = 2s;

CommandQueue::Deps commandQueueDeps(QueueFileOps ops) {
  CommandQueue::Deps deps = SystemCommandQueueDeps(settingsInForce, &gTelemetry);
  deps.writeFile = [ops = std::move(ops)](const std::string& path, std::string_view data) {
    return WriteCommandFileWith(path, data, ops);
  };
  return deps;
}

// The composition root: builds every part of the running process and connects them. Destroyed
// only if the entry point unwinds; every ordinary way out leaves the process without unwinding.
class Agent {
 public:
  Agent(int argc, char** argv, const AgentOptions& options, std::size_t eventCapacity,
        std::size_t lineCapacity)
      : argc_(argc),
        argv_(argv),
        rpcShutdown_(1),
        auditEvents_(eventCapacity),
        publisher_(PublisherOptions{.endpoint = rpcOutboundAddress}),
        commands_(commandQueueDeps(options.queueFileOps)),
        flusher_(commands_, gPendingSyncs),
        // On a thread of its own: opening the file can hang on a stalled file system.
        pinger_([] { handlePanic(initiateInternalAuditdPing); }),
        handler_(EventHandler::Deps{
            .settings = settingsInForce,
            .telemetry = &gTelemetry,
            .pending = &gPendingSyncs,
            .dirCreations = &gDirCreations,
            .now = [] { return std::chrono::steady_clock::now(); },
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
            .endpoint = rpcInboundAddress,
            .reload = [] { gSettings.initSettings(); },
            // The command is answered 200 whatever the upgrade returns.
            .upgrade =
                [](const UpgradeCmd& cmd) {
                  static_cast<void>(Upgrade(cmd.SourceSHA256, cmd.SourceURL));
                },
            .idleLimit = options.commandIdleLimit,
        }),
        maxEventTasks_(options.maxEventTasks > 0 ? options.maxEventTasks
                                                 : kEventTasksPerWorker * workerCount()),
        input_(InputPipeline::Deps{
            .fd = STDIN_FILENO,
            .lineCapacity = lineCapacity,
            .pending = &auparse::gPendingEvents,
            .events = &auditEvents_,
            .onDropped = [] { gTelemetry.incrementStdinDropped(); },
            // Events pushed out of a full pending set count as expired, as the sweep's do.
            .onExpiredEarly = [](std::uint64_t n) { gTelemetry.incrementExpiredEventsBy(n); },
            // The main loop ends the process, once what was read before the failure is handled.
            .onReadError =
                [this](const Status& failure) {
                  {
                    std::lock_guard lock(inputErrorMu_);
                    inputError_ = failure.message();
                  }
                  wakeup_.notify();
                },
            .onEnd = [this] { wakeup_.notify(); },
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
  int run() {
    signals_ = std::make_unique<SignalWatcher>(signalChannel_);
    rpcServer_ =
        std::thread([this] { handlePanic([this] { initRpcServer(rpcShutdown_, server_); }); });
    input_.start();
    tasks_.Spawn([this] { publishDaemonStartQuietly(); });
    mainLoop();
  }

 private:
  std::optional<std::string> inputError() {
    std::lock_guard lock(inputErrorMu_);
    return inputError_;
  }

  void publishDaemonStartQuietly() { PublishDaemonStart(publisher_, {}); }

  static constexpr std::size_t kEventBatch = 256;
  // Batches handed to the pool and not yet handled, per worker: enough to keep the workers busy.
  // Beyond it events wait in the bounded event queue, where a burst is held and counted.
  static constexpr std::size_t kEventTasksPerWorker = 4;

  static std::size_t workerCount() {
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
  }

  enum class Source { Event, Flush, Stale, Telemetry, Ping, Signal, Upgrade, InputFailed };

  [[noreturn]] void mainLoop() {
    auditEvents_.attach(&wakeup_);
    signalChannel_.attach(&wakeup_);
    gUpgradeRequests.attach(&wakeup_);
    gPendingSyncs.attach(&wakeup_);
    for (Ticker* t : kTickers) t->attach(&wakeup_);
    std::minstd_rand random(std::random_device{}());
    std::vector<Source> ready;
    ready.reserve(7);
    bool flushWanted = false;
    for (;;) {
      const std::uint64_t seen = wakeup_.generation();
      ready.clear();
      if (auditEvents_.size() > 0 && eventTasks_.load() < maxEventTasks_) {
        ready.push_back(Source::Event);
      }
      // With nothing pending a flush tick would do nothing: the loop lets the ticks go by
      // without waking for them, and the pending set wakes it when a path comes. The ticks
      // let go keep their phase, so the first path is flushed at the next one as before.
      const bool wasWanted = std::exchange(flushWanted, gPendingSyncs.size() > 0);
      if (!wasWanted || !flushWanted) gFlushTicker.skipDue();
      if (flushWanted && gFlushTicker.ready()) ready.push_back(Source::Flush);
      if (gStaleEventTicker.ready()) ready.push_back(Source::Stale);
      if (gTelemetryTicker.ready()) ready.push_back(Source::Telemetry);
      if (gPingTicker.ready()) ready.push_back(Source::Ping);
      if (signalChannel_.size() > 0) ready.push_back(Source::Signal);
      if (gUpgradeRequests.size() > 0) ready.push_back(Source::Upgrade);
      if (inputError()) ready.push_back(Source::InputFailed);
      if (ready.empty()) {
        // The timers keep no thread: the loop sleeps until the earliest of their deadlines.
        auto deadline = std::chrono::steady_clock::time_point::max();
        for (const Ticker* t : kTickers) {
          if (t != &gFlushTicker || flushWanted) deadline = std::min(deadline, t->deadline());
        }
        if (deadline == std::chrono::steady_clock::time_point::max()) {
          wakeup_.waitAfter(seen);
        } else {
          wakeup_.waitAfterUntil(seen, deadline);
        }
        continue;
      }
      // No source has priority: each ready one is equally likely to be served.
      const Source pick =
          ready.size() == 1
              ? ready[0]
              : ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(random)];
      serve(pick);
    }
  }

  void serve(Source source) {
    switch (source) {
      case Source::Event: {
        // Events that are already waiting go to one task together: handling an event takes
        // microseconds, far less than starting a task for it. Each still runs under its own
        // recovery guard, so one failure costs no other event.
        auto batch = std::make_shared<std::vector<auparse::AuditEvent>>();
        if (auditEvents_.TryTakeSome(*batch, kEventBatch) > 0) {
          eventTasks_.fetch_add(1);
          tasks_.Spawn([this, batch] {
            for (auparse::AuditEvent& event : *batch) {
              handlePanic([&] { handler_.onAuditEvent(event); });
            }
            // Their storage serves the events assembled next.
            auparse::gPendingEvents.Recycle(*batch);
            // The main loop waits for a task to end when the pool was full, and when draining.
            if (eventTasks_.fetch_sub(1) == maxEventTasks_ || draining_.load()) wakeup_.notify();
          });
        }
        break;
      }
      case Source::Flush:
        // A flush of an empty set writes nothing: the writer is not woken for it. Paths kept
        // after a failed write are pending, so retries still come with the ticks.
        if (gFlushTicker.TryTake() && gPendingSyncs.size() > 0) flusher_.request();
        break;
      case Source::Stale:
        if (gStaleEventTicker.TryTake()) {
          const std::uint64_t n = auparse::CleanStaleEvents();
          if (n > 0) gTelemetry.incrementExpiredEventsBy(n);
        }
        break;
      case Source::Telemetry:
        if (gTelemetryTicker.TryTake()) {
          gTelemetry.setStdinBufferDepth(input_.waitingLines());
          tasks_.Spawn([this] {
            PublishTelemetry(publisher_, gTelemetry.get(), [](const PublishResult& r) {
              if (r.error) gTelemetry.incrementRpcPublishErrors();
            });
          });
        }
        break;
      case Source::Ping:
        if (gPingTicker.TryTake()) pinger_.request();
        break;
      case Source::Signal:
        if (auto sig = signalChannel_.TryTake()) onSignal(*sig);
        break;
      case Source::Upgrade:
        if (auto path = gUpgradeRequests.TryTake()) {
          shutdownSequence();
          executeUpgrade(*path, argc_, argv_);
        }
        break;
      case Source::InputFailed: {
        const std::string error = inputError().value_or("");
        // What was read before the failure, and the syncs already accepted, must not be lost
        // with the process.
        drainInput(std::chrono::steady_clock::now() + kDrainLimit);
        finalFlush();
        LogFatal("Unable to read input", {{"error", error}});
      }
    }
  }

  void onSignal(int sig) {
    if (sig == SIGHUP) {
      Log(Level::Trace, "Signal received - reloading", {{"signal", sig}});
      gSettings.initSettings();
      tasks_.Spawn([this] { publishDaemonStartQuietly(); });
      return;
    }
    shutdownSequence();
    Log(Level::Trace, "Signal received - terminating", {{"signal", sig}});
    std::_Exit(0);
  }

  void shutdownSequence() {
    rpcShutdown_.TryPut(true);
    gStaleEventTicker.Stop();
    gFlushTicker.Stop();
    gPingTicker.Stop();
    gTelemetryTicker.Stop();
    drainInput(std::chrono::steady_clock::now() + kDrainLimit);
    finalFlush();
  }

  // Handles what was already read (lines waiting for the assembler, events waiting for the main
  // loop, events being handled) before the process ends, reading nothing more, until `deadline`.
  // What could not be handled by then is counted in one warning.
  void drainInput(std::chrono::steady_clock::time_point deadline) {
    draining_.store(true);
    input_.stopReading();
    std::vector<auparse::AuditEvent> batch;
    batch.reserve(kEventBatch);
    for (;;) {
      const std::uint64_t seen = wakeup_.generation();
      if (auditEvents_.TryTakeSome(batch, kEventBatch) > 0) {
        for (auparse::AuditEvent& event : batch) {
          handlePanic([&] { handler_.onAuditEvent(event); });
        }
        auparse::gPendingEvents.Recycle(batch);
        continue;
      }
      if (input_.assembled() && eventTasks_.load() == 0 && auditEvents_.size() == 0) return;
      if (std::chrono::steady_clock::now() >= deadline) break;
      wakeup_.waitAfterUntil(seen, deadline);
    }
    const std::size_t lines = input_.waitingLines();
    const std::size_t events = auditEvents_.size();
    const std::size_t handling = eventTasks_.load();
    if (lines > 0 || events > 0 || handling > 0) {
      Log(Level::Warning, "Input abandoned at shutdown",
          {{"lines", lines}, {"events", events}, {"handling", handling}});
    }
  }

  // The last flush, bounded in time: a hung queue directory must not keep the process alive.
  void finalFlush() {
    if (!flusher_.finalFlush(std::chrono::steady_clock::now() + kFinalFlushLimit)) {
      Log(Level::Error, "Final flush timed out", {{"paths", gPendingSyncs.size()}});
    }
  }

  int argc_;
  char** argv_;
  Wakeup wakeup_;
  BoundedQueue<int> signalChannel_{1};
  BoundedQueue<bool> rpcShutdown_;
  auparse::EventQueue auditEvents_;
  Publisher publisher_;
  CommandQueue commands_;
  Flusher flusher_;
  SerialWorker pinger_;
  EventHandler handler_;
  const CommandServerOptions server_;
  std::mutex inputErrorMu_;
  std::optional<std::string> inputError_;   // why reading failed; guarded by inputErrorMu_
  std::atomic<std::size_t> eventTasks_{0};  // event batches handed to tasks, not yet handled
  const std::size_t maxEventTasks_;         // the most eventTasks_ may reach
  std::atomic<bool> draining_{false};       // drainInput() runs: tasks wake it as they end
  InputPipeline input_;
  // After everything its tasks use, so that it is joined before any of it is destroyed.
  TaskRunner tasks_;
  std::unique_ptr<SignalWatcher> signals_;
  std::thread rpcServer_;
};

}  // namespace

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
  ::execve(path.c_str(), args.data(), environ);
  LogFatal("Agent upgrade failed", {{"upgrade", "failure"},
                                    {"filename", path},
                                    {"error", std::generic_category().message(errno)}});
}

int RunAgent(int argc, char** argv, const AgentOptions& options) {
  captureSignals();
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

  const auto s = gSettings.get();
  Agent agent(argc, argv, options, capacityOf(s->EventBuffer, AuditdSettings{}.EventBuffer),
              capacityOf(s->StdinBuffer, AuditdSettings{}.StdinBuffer));
  return agent.run();
}

}  // namespace quelby
