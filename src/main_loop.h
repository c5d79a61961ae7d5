// The main loop of the process: it serves the audit events, the four timers, the signals, the
// upgrade hand-off and a failed input, one ready source at a time, and runs the shutdown
// sequence. It waits in one place: a poll on the signal descriptor and one wake-up descriptor
// that every other source reports into, with the earliest timer deadline as its time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "auparse/auparse.h"
#include "event_handler.h"
#include "input_pipeline.h"
#include "pending_syncs.h"
#include "rpc_outbound.h"
#include "settings.h"
#include "status_file.h"
#include "sync_command.h"
#include "telemetry.h"
#include "util/bounded_queue.h"
#include "util/mutex.h"
#include "util/serial_worker.h"
#include "util/status.h"
#include "util/task.h"
#include "util/ticker.h"
#include "util/unique_fd.h"
#include "util/wakeup.h"

namespace quelby {

// What the loop serves and drives; owned by the Agent, which outlives the loop's use of them.
struct MainLoopParts {
  Wakeup& wakeup;
  auparse::EventQueue& events;
  TaskRunner& tasks;
  EventHandler& handler;
  Flusher& flusher;
  SerialWorker& pinger;
  Publisher& publisher;
  InputPipeline& input;
  // Where handled events go back for their storage, and the stale sweep drops expired ones.
  auparse::PendingEvents& pendingEvents;
  PendingSyncs& pending;
  BoundedQueue<std::string>& upgrades;
  // Told to stop once the process ends or hands over.
  BoundedQueue<bool>& rpcShutdown;
  Ticker& staleTicker;
  Ticker& pingTicker;
  Ticker& flushTicker;
  Ticker& telemetryTicker;
  // Takes each telemetry report, with the deliveries' account, for the host's status file.
  StatusWriter& status;
  // What the reports count; the settings a hang-up reloads and the reports show.
  Telemetry& telemetry;
  SettingsStore& settings;
  // Event batches the task pool may hold at once.
  std::size_t maxEventTasks;
  // The command line, passed on to an upgraded build.
  int argc;
  char** argv;
};

class MainLoop {
 public:
  // Takes the handled signals through a signal descriptor: they must be blocked in every thread.
  explicit MainLoop(const MainLoopParts& parts);
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Serves the sources until the process ends; never returns.
  [[noreturn]] void run();

  // From the input pipeline's thread: reading failed, or the input ended.
  void inputFailed(const Status& failure);
  void inputEnded() { parts_.wakeup.notify(); }

  // Event batches handed to the pool and not yet handled.
  std::size_t eventTasks() const { return eventTasks_.load(); }

 private:
  enum class Source { Event, Flush, Stale, Telemetry, Ping, Signal, Upgrade, InputFailed };

  void serve(Source source);
  void handOutEvents();
  void handle(std::vector<auparse::AuditEvent>& batch);
  void onSignal(int sig);
  void publishDaemonStartQuietly();
  void shutdownSequence();
  void drainInput(std::chrono::steady_clock::time_point deadline);
  void finalFlush();
  std::optional<std::string> inputError();
  // Waits for a source until `deadline`; true when a signal is waiting.
  bool wait(std::chrono::steady_clock::time_point deadline);
  // Whether a signal waits, asked without waiting.
  bool signalWaiting();
  std::optional<int> takeSignal();

  const MainLoopParts parts_;
  UniqueFd signals_;
  Mutex inputErrorMu_;
  std::optional<std::string> inputError_ GUARDED_BY(inputErrorMu_);  // why reading failed
  std::atomic<std::size_t> eventTasks_{0};        // event batches handed to tasks, not yet handled
  std::atomic<bool> draining_{false};             // drainInput() runs: tasks wake it as they end
  std::vector<auparse::AuditEvent> inlineBatch_;  // the loop's own, handled while no task runs
  // How long the loop has handled events itself since the window began.
  std::chrono::steady_clock::time_point inlineWindowStart_;
  std::chrono::steady_clock::duration inlineSpent_{};
};

}  // namespace quelby
