#include "main_loop.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "agent.h"
#include "settings.h"
#include "telemetry.h"
#include "util/log.h"

namespace quelby {

using namespace std::chrono_literals;

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::size_t kEventBatch = 256;
// A steady stream leaves a few dozen events per read of the input: the loop handles that many
// itself, while no batch is being handled, rather than wake a worker for them. It spends at most
// kInlineBudget of each kInlineWindow so: beyond that (a burst, or a stream heavy with notices,
// each of which opens a connection) the events go to the pool, where the workers share them and
// the loop stays free for its other sources.
constexpr std::size_t kInlineEvents = 128;
constexpr auto kInlineWindow = 1s;
constexpr auto kInlineBudget = 50ms;

// The audit daemon waits a few seconds for a plug-in it stops before it kills it: what was
// already read gets this long to be handled, and the last flush as long again.
constexpr auto kDrainLimit = 2s;
constexpr auto kFinalFlushLimit = 2s;
// The log's last lines get this long to reach the file; a hung log file must not keep a
// terminated process alive, and the audit daemon's patience is spent by the two above.
constexpr auto kLogFlushLimit = 500ms;

// While sources keep the loop busy it does not wait, and so does not see the signal descriptor
// turn readable: it asks at most this often.
constexpr auto kBusySignalCheck = 1ms;

UniqueFd openSignalFd() {
  const sigset_t set = HandledSignalSet();
  UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "signalfd");
  return fd;
}

}  // namespace

MainLoop::MainLoop(const MainLoopParts& parts) : parts_(parts), signals_(openSignalFd()) {}

void MainLoop::inputFailed(const Status& failure) {
  {
    MutexLock lock(inputErrorMu_);
    inputError_ = failure.message();
  }
  parts_.wakeup.notify();
}

std::optional<std::string> MainLoop::inputError() {
  MutexLock lock(inputErrorMu_);
  return inputError_;
}

bool MainLoop::wait(Steady::time_point deadline) {
  pollfd fds[] = {{.fd = signals_.get(), .events = POLLIN, .revents = 0},
                  {.fd = parts_.wakeup.fd(), .events = POLLIN, .revents = 0}};
  const int n = ::poll(fds, 2, Wakeup::msUntil(deadline));
  if (n <= 0) return false;  // the deadline, or EINTR: the sources are looked at again
  // Drained before the sources are looked at again: a report after this leaves it readable.
  if (fds[1].revents != 0) parts_.wakeup.drain();
  return fds[0].revents != 0;
}

bool MainLoop::signalWaiting() {
  pollfd p{.fd = signals_.get(), .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) > 0;
}

std::optional<int> MainLoop::takeSignal() {
  signalfd_siginfo info;
  if (::read(signals_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
    return std::nullopt;
  }
  return static_cast<int>(info.ssi_signo);
}

void MainLoop::run() {
  Ticker* const tickers[] = {&parts_.staleTicker, &parts_.pingTicker, &parts_.flushTicker,
                             &parts_.telemetryTicker};
  parts_.events.attach(&parts_.wakeup);
  parts_.upgrades.attach(&parts_.wakeup);
  parts_.pending.attach(&parts_.wakeup);
  for (Ticker* t : tickers) t->attach(&parts_.wakeup);
  std::minstd_rand random(std::random_device{}());
  std::vector<Source> ready;
  ready.reserve(8);
  bool flushWanted = false;
  bool signalReady = false;
  auto nextSignalCheck = Steady::now();
  for (;;) {
    ready.clear();
    if (parts_.events.size() > 0 && eventTasks_.load() < parts_.maxEventTasks) {
      ready.push_back(Source::Event);
    }
    // With nothing pending a flush tick would do nothing: the loop lets the ticks go by
    // without waking for them, and the pending set wakes it when a path comes. The ticks
    // let go keep their phase, so the first path is flushed at the next one as before.
    const bool wasWanted = std::exchange(flushWanted, parts_.pending.size() > 0);
    if (!wasWanted || !flushWanted) parts_.flushTicker.skipDue();
    if (flushWanted && parts_.flushTicker.ready()) ready.push_back(Source::Flush);
    if (parts_.staleTicker.ready()) ready.push_back(Source::Stale);
    if (parts_.telemetryTicker.ready()) ready.push_back(Source::Telemetry);
    if (parts_.pingTicker.ready()) ready.push_back(Source::Ping);
    if (!signalReady && !ready.empty()) {
      const auto now = Steady::now();
      if (now >= nextSignalCheck) {
        signalReady = signalWaiting();
        nextSignalCheck = now + kBusySignalCheck;
      }
    }
    if (signalReady) ready.push_back(Source::Signal);
    if (parts_.upgrades.size() > 0) ready.push_back(Source::Upgrade);
    if (inputError()) ready.push_back(Source::InputFailed);
    if (ready.empty()) {
      // The timers keep no thread: the loop sleeps until the earliest of their deadlines.
      auto deadline = Steady::time_point::max();
      for (const Ticker* t : tickers) {
        if (t != &parts_.flushTicker || flushWanted) deadline = std::min(deadline, t->deadline());
      }
      signalReady = wait(deadline);
      // The wait has just looked at the signal descriptor.
      nextSignalCheck = Steady::now() + kBusySignalCheck;
      continue;
    }
    // No source has priority: each ready one is equally likely to be served.
    const Source pick =
        ready.size() == 1
            ? ready[0]
            : ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(random)];
    if (pick == Source::Signal) signalReady = false;
    serve(pick);
  }
}

void MainLoop::handOutEvents() {
  const auto start = Steady::now();
  if (start - inlineWindowStart_ >= kInlineWindow) {
    inlineWindowStart_ = start;
    inlineSpent_ = Steady::duration::zero();
  }
  if (eventTasks_.load() == 0 && parts_.events.size() <= kInlineEvents &&
      inlineSpent_ < kInlineBudget) {
    // Nothing is being handled, so taking these now keeps the input order as a task would.
    if (parts_.events.TryTakeSome(inlineBatch_, kInlineEvents) == 0) return;
    handle(inlineBatch_);
    inlineSpent_ += Steady::now() - start;
    return;
  }
  // Events that are already waiting go to one task together: handling an event takes
  // microseconds, far less than starting a task for it. Each still runs under its own recovery
  // guard, so one failure costs no other event.
  auto batch = std::make_shared<std::vector<auparse::AuditEvent>>();
  if (parts_.events.TryTakeSome(*batch, kEventBatch) == 0) return;
  eventTasks_.fetch_add(1);
  parts_.tasks.Spawn([this, batch] {
    handle(*batch);
    // The main loop waits for a task to end when the pool was full, and when draining.
    if (eventTasks_.fetch_sub(1) == parts_.maxEventTasks || draining_.load()) {
      parts_.wakeup.notify();
    }
  });
}

// Each event under its own recovery guard, so one failure costs no other event.
void MainLoop::handle(std::vector<auparse::AuditEvent>& batch) {
  for (auparse::AuditEvent& event : batch) {
    handlePanic([&] { parts_.handler.onAuditEvent(event); });
  }
  // Their storage serves the events assembled next.
  parts_.pendingEvents.Recycle(batch);
}

void MainLoop::serve(Source source) {
  switch (source) {
    case Source::Event:
      handOutEvents();
      break;
    case Source::Flush:
      // A flush of an empty set writes nothing: the writer is not woken for it. Paths kept
      // after a failed write are pending, so retries still come with the ticks.
      if (parts_.flushTicker.TryTake() && parts_.pending.size() > 0) parts_.flusher.request();
      break;
    case Source::Stale:
      if (parts_.staleTicker.TryTake()) {
        const std::uint64_t n = parts_.pendingEvents.CleanStaleEvents();
        if (n > 0) parts_.telemetry.incrementExpiredEventsBy(n);
      }
      break;
    case Source::Telemetry:
      if (parts_.telemetryTicker.TryTake()) {
        parts_.telemetry.setStdinBufferDepth(parts_.input.waitingLines());
        parts_.tasks.Spawn([this] {
          std::string report = parts_.telemetry.get(*parts_.settings.get());
          // Kept on the host whether or not the main agent takes it; written by the status
          // writer's own thread, as a file system may stall.
          parts_.status.offer(StatusJson(report, parts_.publisher.deliverySummary(),
                                         std::chrono::system_clock::now()));
          PublishTelemetry(parts_.publisher, report, [this](const PublishResult& r) {
            if (r.error) parts_.telemetry.incrementRpcPublishErrors();
          });
        });
      }
      break;
    case Source::Ping:
      if (parts_.pingTicker.TryTake()) parts_.pinger.request();
      break;
    case Source::Signal:
      if (auto sig = takeSignal()) onSignal(*sig);
      break;
    case Source::Upgrade:
      if (auto path = parts_.upgrades.TryTake()) {
        shutdownSequence();
        executeUpgrade(*path, parts_.argc, parts_.argv);
      }
      break;
    case Source::InputFailed: {
      const std::string error = inputError().value_or("");
      // What was read before the failure, and the syncs already accepted, must not be lost
      // with the process.
      drainInput(Steady::now() + kDrainLimit);
      finalFlush();
      LogFatal("Unable to read input", {{"error", error}});
    }
  }
}

void MainLoop::publishDaemonStartQuietly() {
  PublishDaemonStart(parts_.publisher, {});
}

void MainLoop::onSignal(int sig) {
  if (sig == SIGHUP) {
    Log(Level::Trace, "Signal received - reloading", {{"signal", sig}});
    parts_.settings.initSettings();
    parts_.tasks.Spawn([this] { publishDaemonStartQuietly(); });
    return;
  }
  shutdownSequence();
  Log(Level::Trace, "Signal received - terminating", {{"signal", sig}});
  // Lines still queued when the limit passes are lost with the process; the logger's thread,
  // if caught in a write, is not waited for.
  gLogger.flush(Steady::now() + kLogFlushLimit);
  std::_Exit(0);
}

void MainLoop::shutdownSequence() {
  parts_.rpcShutdown.TryPut(true);
  parts_.staleTicker.Stop();
  parts_.flushTicker.Stop();
  parts_.pingTicker.Stop();
  parts_.telemetryTicker.Stop();
  drainInput(Steady::now() + kDrainLimit);
  finalFlush();
}

// Handles what was already read (lines waiting for the assembler, events waiting for the main
// loop, events being handled) before the process ends, reading nothing more, until `deadline`.
// What could not be handled by then is counted in one warning.
void MainLoop::drainInput(Steady::time_point deadline) {
  draining_.store(true);
  parts_.input.stopReading();
  std::vector<auparse::AuditEvent> batch;
  batch.reserve(kEventBatch);
  for (;;) {
    const std::uint64_t seen = parts_.wakeup.generation();
    if (parts_.events.TryTakeSome(batch, kEventBatch) > 0) {
      handle(batch);
      continue;
    }
    if (parts_.input.assembled() && eventTasks_.load() == 0 && parts_.events.size() == 0) return;
    if (Steady::now() >= deadline) break;
    parts_.wakeup.waitAfterUntil(seen, deadline);
  }
  const std::size_t lines = parts_.input.waitingLines();
  const std::size_t events = parts_.events.size();
  const std::size_t handling = eventTasks_.load();
  if (lines > 0 || events > 0 || handling > 0) {
    Log(Level::Warning, "Input abandoned at shutdown",
        {{"lines", lines}, {"events", events}, {"handling", handling}});
  }
}

// The last flush, bounded in time: a hung queue directory must not keep the process alive.
void MainLoop::finalFlush() {
  if (!parts_.flusher.finalFlush(Steady::now() + kFinalFlushLimit)) {
    // The paths the hung write holds are lost as well as those still pending.
    Log(Level::Error, "Final flush timed out",
        {{"paths", parts_.pending.size() + parts_.flusher.heldPaths()}});
  }
}

}  // namespace quelby
