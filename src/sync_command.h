// The command queue writer: turns the pending syncs into JSON command files in the queue
// directory that the main agent reads. A flush writes at most two files, the delta command's
// first; each file is written in place under its final name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pending_syncs.h"
#include "settings.h"
#include "telemetry.h"
#include "util/status.h"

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

// The file's bytes: compact JSON, members in declaration order.
std::string EncodeTaskPackage(const TaskPackage& package);
// "auditd-<timestamp>-<trace id>.json"
std::string CommandFileName(const SyncCommand& command);

// A new random RFC 4122 version-4 UUID, lowercase, from the kernel's random source. Ends the
// process if the kernel cannot supply random bytes.
std::string generateTraceId();

// Writes `data` to `path`, a new file created 0600 in place. Fails when the name exists (even as
// a link) or when the directory part is itself a symbolic link. Returns the failure.
using WriteFileFn = std::function<Status(const std::string& path, std::string_view data)>;
Status WriteCommandFile(const std::string& path, std::string_view data);

// The writer with everything it touches passed in. Safe for concurrent use: flushes running at
// once share nothing but the counter and the directory, where fresh trace ids keep names apart.
class CommandQueue {
 public:
  struct Deps {
    std::function<std::shared_ptr<const AuditdSettings>()> settings;
    Telemetry* telemetry = nullptr;
    std::function<std::int64_t()> nowMillis;  // wall clock, milliseconds since the epoch
    std::function<std::string()> traceId;
    WriteFileFn writeFile;
  };

  explicit CommandQueue(Deps deps) : d_(std::move(deps)) {}

  // Takes everything pending in `pending` and writes it out: the delta command, then the full one.
  void flush(PendingSyncs& pending);
  // Checks and writes one command as one file; failures are logged and the command is lost.
  void enqueue(const SyncCommand& command);

 private:
  SyncCommand newCommand(std::vector<Directive> directives, bool deltaOnly);

  Deps d_;
};

// The real clock, trace ids and file writer, with the given settings and counters.
CommandQueue::Deps SystemCommandQueueDeps(
    std::function<std::shared_ptr<const AuditdSettings>()> settings, Telemetry* telemetry);

}  // namespace quelby
