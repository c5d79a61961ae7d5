// The plug-in process: start-up, the wiring of its parts (the input pipeline, the main loop and
// what it serves) and the upgrade hand-off.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <memory>
#include <string>

#include "queue_directory.h"

namespace quelby {

// The fixed places and periods of the process. The shipped program uses the defaults; the test
// entry point moves the places into a temporary directory and may shorten the fixed periods.
struct AgentOptions {
  std::string logFile = "/var/log/quelby-agent-auditd.log";
  // Where the running plug-in writes its status file.
  std::string statusDirectory = "/run/quelby-agent-auditd";
  // The audit daemon's entry for the plug-in, which --check reads.
  std::string pluginEntry = "/etc/audit/plugins.d/quelby-agent-auditd.conf";
  // The argument that may name an administrator's option (--version, --check, ...).
  int firstArgument = 1;
  // Built-in data directory; empty keeps the settings' own default.
  std::string dataDirectory;
  std::chrono::milliseconds stalePeriod{std::chrono::seconds(300)};
  std::chrono::milliseconds pingPeriod{std::chrono::seconds(60)};
  // How long an event may wait for its end, and how many may wait at once.
  std::chrono::milliseconds pendingAge{std::chrono::seconds(30)};
  std::size_t maxPendingEvents = 32768;
  // How long a command-server connection may stay quiet, and a request take from its first byte.
  std::chrono::milliseconds commandIdleLimit{std::chrono::seconds(30)};
  // Event batches the task pool may hold at once; 0 for a few per worker thread.
  std::size_t maxEventTasks = 0;
  // Where command files are written; tests put faults of the queue directory here. Empty for
  // the system's.
  std::shared_ptr<QueueDirectory> queueDirectory;
};

// The signals the main loop takes: hang-up, interrupt, quit, terminate. The program blocks them
// before any of its static initialisers runs (start_signals.cc), so none can end it early.
inline constexpr int kHandledSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
sigset_t HandledSignalSet();

// Runs the process to its end. Returns only with an exit status for main() when the log cannot
// be opened or an administrator's option was run; every other end leaves the process directly
// (signals, fatal entries, re-exec).
int RunAgent(int argc, char** argv, const AgentOptions& options);

// Replaces the process image with the build at `path`, keeping the arguments after the first
// and the environment. Ends the process with the fatal entry "Agent upgrade failed" when the
// replacement fails.
[[noreturn]] void executeUpgrade(const std::string& path, int argc, char** argv);

}  // namespace quelby
