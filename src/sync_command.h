// The command queue writer: turns the pending syncs into JSON command files in the queue
// directory that the main agent reads. A flush writes at most two files, the delta command's
// first, except a retry after failed writes, which writes smaller files, oldest paths first;
// each file is written in place under its final name.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pending_syncs.h"
#include "queue_directory.h"
#include "settings.h"
#include "telemetry.h"
#include "util/clock.h"
#include "util/log_throttle.h"
#include "util/mutex.h"
#include "util/serial_worker.h"
#include "util/status.h"
#include "util/unique_fd.h"

namespace quelby {

struct Target {
  std::string Path;       // "path", written when not empty: a file target
  std::string Directory;  // "directory", written when not empty: a directory target
  bool Shallow = false;   // "shallow", written when true
};

struct Directive {
  quelby::Target Target;  // "target"
};

struct Context {
  std::string Type;  // "type"
};

struct Trace {
  std::string Id;           // "id"
  quelby::Context Context;  // "context"
};

struct SyncSettings {
  bool DeltaOnly = false;  // "delta_only", written when true
};

struct SyncCommand {
  std::int64_t Timestamp = 0;         // "@timestamp", milliseconds since the Unix epoch
  quelby::Trace Trace;                // "trace"
  std::string Task;                   // "task"
  std::vector<Directive> Directives;  // "directives"
  SyncSettings Settings;              // "settings", an empty object when nothing in it is written
};

struct TaskPackage {
  std::vector<SyncCommand> Commands;  // "commands"
};

// The file's bytes: compact JSON, members in declaration order. A command file holds one
// command: the writer encodes it in place, without copying it into a package.
std::string EncodeTaskPackage(std::span<const SyncCommand> commands);
inline std::string EncodeTaskPackage(const TaskPackage& package) {
  return EncodeTaskPackage(package.Commands);
}
// "auditd-<timestamp>-<trace id>.json"
std::string CommandFileName(const SyncCommand& command);

// A new random RFC 4122 version-4 UUID, lowercase, from the kernel's random source. Ends the
// process if the kernel cannot supply random bytes.
std::string generateTraceId();

// The writer with everything it touches passed in. Safe for concurrent use: flushes running at
// once share nothing but the counter and the directory, where fresh trace ids keep names apart.
class CommandQueue {
 public:
  struct Deps {
    std::function<std::shared_ptr<const AuditdSettings>()> settings;
    Telemetry* telemetry = nullptr;
    // Its wall time names and stamps the commands.
    const Clock* clock = &SystemClock();
    std::function<std::string()> traceId;
    QueueDirectory* directory = nullptr;
    // Paths that may wait for a retry after failed writes; beyond it the oldest go.
    std::size_t maxRetained = 100000;
  };

  explicit CommandQueue(Deps deps) : d_(std::move(deps)) {}

  // Takes everything pending in `pending` and writes it out: the delta command, then the full
  // one. The paths of a command that could not be written go back into `pending` for the next
  // flush, which writes them first, in files of at most a batch. Returns false when a write
  // failed.
  bool flush(PendingSyncs& pending);
  // Checks and writes one command as one file; failures are logged. Returns whether it was
  // written.
  bool enqueue(const SyncCommand& command);
  // Paths a flush under way has taken and not yet written or given back: at shutdown, a hung
  // write loses these too.
  std::size_t heldPaths() const { return held_.load(); }

 private:
  SyncCommand newCommand(std::vector<Directive> directives, bool deltaOnly);
  // Writes at most `most` of `paths` (taking them out), the delta command then the full one;
  // with `stopAtFailure` a failed delta command leaves the full one unwritten. What was not
  // written stays in `paths`. Returns whether all of the share was written.
  bool writeShare(SyncMap& paths, std::size_t most, bool stopAtFailure);

  Deps d_;
  std::atomic<std::size_t> held_{0};
  // Paths per file of the next retry; SIZE_MAX for a batch.
  std::atomic<std::size_t> retryShare_{SIZE_MAX};
  Mutex failMu_;
  LogThrottle failLines_ GUARDED_BY(failMu_){std::chrono::minutes(1)};
  // Failed writes since writing last worked after a failure was said.
  std::uint64_t failures_ GUARDED_BY(failMu_) = 0;
  bool lineSinceRecovery_ GUARDED_BY(failMu_) = false;
};

// Flushes from a thread of its own, one at a time and in the order asked, so a slow or hung
// queue directory holds up nothing but the writing: handlers only ever wait for the swap of the
// pending set, and the pending set keeps filling meanwhile. After a flush that could not write
// everything the next one waits `retryPause`, so a directory that stays broken is tried at a
// steady pace rather than at every event.
class Flusher {
 public:
  using Clock = std::chrono::steady_clock;

  Flusher(CommandQueue& queue, PendingSyncs& pending,
          Clock::duration retryPause = std::chrono::seconds(1));
  ~Flusher() { Stop(); }
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // Asks for a flush (a timer tick, a full batch) and returns at once.
  void request() { worker_.request(); }
  // The last flush before the process ends: after the flush under way (a pause is cut short),
  // whatever is pending. Returns false when `deadline` passed first (a hung directory), leaving
  // it unwritten.
  bool finalFlush(Clock::time_point deadline) EXCLUDES(mu_);
  // Lets the flush under way end; later requests are dropped.
  void Stop() EXCLUDES(mu_);
  // Paths taken by the flush under way and not yet written or given back.
  std::size_t heldPaths() const { return queue_.heldPaths(); }

 private:
  void run() EXCLUDES(mu_);

  CommandQueue& queue_;
  PendingSyncs& pending_;
  const Clock::duration retryPause_;
  Mutex mu_;
  CondVar cv_;
  bool hurry_ GUARDED_BY(mu_) = false;  // a final flush or a stop cuts the pause short
  SerialWorker worker_;                 // last: its thread uses the members above
};

// The real clock, trace ids and file writer, with the given settings and counters.
CommandQueue::Deps SystemCommandQueueDeps(
    std::function<std::shared_ptr<const AuditdSettings>()> settings, Telemetry* telemetry);

}  // namespace quelby
