#include "sync_command.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "util/json_writer.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/path.h"
#include "util/status.h"
#include "util/task.h"
#include "util/unique_fd.h"

namespace quelby {

namespace {

void writeCommand(JsonWriter& w, const SyncCommand& c) {
  w.beginObject();
  w.key("@timestamp").int64(c.Timestamp);
  w.key("trace").beginObject();
  w.key("id").string(c.Trace.Id);
  w.key("context").beginObject().key("type").string(c.Trace.Context.Type).endObject();
  w.endObject();
  w.key("task").string(c.Task);
  w.key("directives").beginArray();
  for (const auto& d : c.Directives) {
    w.beginObject().key("target").beginObject();
    if (!d.Target.Path.empty()) w.key("path").string(d.Target.Path);
    if (!d.Target.Directory.empty()) w.key("directory").string(d.Target.Directory);
    if (d.Target.Shallow) w.key("shallow").boolean(true);
    w.endObject().endObject();
  }
  w.endArray();
  w.key("settings").beginObject();
  if (c.Settings.DeltaOnly) w.key("delta_only").boolean(true);
  w.endObject();
  w.endObject();
}

std::int64_t millisSinceEpoch(Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string EncodeTaskPackage(std::span<const SyncCommand> commands) {
  std::string out;
  JsonWriter w(out);
  w.beginObject().key("commands").beginArray();
  for (const auto& c : commands) writeCommand(w, c);
  w.endArray().endObject();
  return out;
}

std::string CommandFileName(const SyncCommand& command) {
  return "auditd-" + std::to_string(command.Timestamp) + "-" + command.Trace.Id + ".json";
}

std::string generateTraceId() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A trace id must never be guessable or repeated; without randomness there is no safe way on.
      const std::string why = OsErrorMessage(errno);
      std::fprintf(stderr, "quelby-agent-auditd: cannot read random bytes: %s\n", why.c_str());
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[b[i] >> 4]);
    id.push_back(kHex[b[i] & 0x0F]);
  }
  return id;
}

SyncCommand CommandQueue::newCommand(std::vector<Directive> directives, bool deltaOnly) {
  SyncCommand c;
  c.Timestamp = millisSinceEpoch(d_.clock->wall());
  c.Trace.Id = d_.traceId();
  c.Trace.Context.Type = "auditd";
  c.Task = "sync";
  c.Directives = std::move(directives);
  c.Settings.DeltaOnly = deltaOnly;
  return c;
}

bool CommandQueue::writeShare(SyncMap& paths, std::size_t most, bool stopAtFailure) {
  // The share of this round, taken out of `paths`; what is not written goes back.
  SyncMap share;
  if (paths.size() <= most) {
    share.swap(paths);
  } else {
    for (auto it = paths.begin(); share.size() < most;) share.insert(paths.extract(it++));
  }
  std::vector<Directive> delta;
  std::vector<Directive> full;
  delta.reserve(share.size());
  full.reserve(share.size());
  for (const auto& [path, scope] : share) {
    Directive d;
    if (scope.isDir) {
      d.Target.Directory = path;
      d.Target.Shallow = scope.isShallow;
    } else {
      d.Target.Path = path;
    }
    (scope.isDelta ? delta : full).push_back(std::move(d));
  }
  const std::size_t deltaCount = delta.size();
  const std::size_t fullCount = full.size();
  const bool deltaWritten = delta.empty() || enqueue(newCommand(std::move(delta), true));
  if (deltaWritten) held_ -= deltaCount;
  const bool fullTried = deltaWritten || !stopAtFailure;
  const bool fullWritten =
      fullTried && (full.empty() || enqueue(newCommand(std::move(full), false)));
  if (fullWritten) held_ -= fullCount;
  if (deltaWritten && fullWritten) return true;
  std::erase_if(
      share, [&](const auto& entry) { return entry.second.isDelta ? deltaWritten : fullWritten; });
  paths.merge(share);
  return false;
}

bool CommandQueue::flush(PendingSyncs& pending) {
  const std::int64_t batchSize = d_.settings()->CommandBatchSize;
  // From here on this flush alone owns the batch; handlers already write into a fresh set.
  TakenSyncs batch = pending.take(batchSize);
  if (batch.empty()) return true;
  held_ += batch.size();

  bool written = true;
  if (batch.older.empty()) {
    // Nothing waits from a failed write: one file per kind, however many paths.
    written = writeShare(batch.fresh, SIZE_MAX, false);
    // After a failure the retry starts with files of a batch.
    if (!written) retryShare_ = SIZE_MAX;
  } else {
    // A retry writes in files that fit where one big file may never do (a nearly full disk):
    // the oldest paths first, at most a batch per file, half as many after each failure (down
    // to one path), twice as many after each success. Any room for one small file is progress.
    const std::size_t most = batchSize > 0 ? static_cast<std::size_t>(batchSize) : 1;
    std::size_t share = std::min(retryShare_.load(), most);
    for (SyncMap* part : {&batch.older, &batch.fresh}) {
      while (written && !part->empty()) {
        written = writeShare(*part, share, true);
        share = written ? std::min(share * 2, most) : std::max<std::size_t>(share / 2, 1);
      }
    }
    retryShare_ = written ? SIZE_MAX : share;
  }
  if (written) return true;

  // The paths of a file not written wait in the pending set for the next flush.
  const std::size_t left = batch.size();
  const std::size_t dropped = pending.restore(std::move(batch), d_.maxRetained);
  // Given back (or dropped and said) before they stop counting as held: never counted nowhere.
  held_ -= left;
  if (dropped > 0) Log(Level::Warning, "Pending syncs dropped", {{"paths", dropped}});
  return false;
}

bool CommandQueue::enqueue(const SyncCommand& command) {
  if (command.Timestamp == 0 || command.Task.empty() || command.Directives.empty() ||
      command.Trace.Id.empty()) {
    Log(Level::Warning, "Empty command dropped");
    return false;
  }
  const std::string doc = EncodeTaskPackage(std::span(&command, 1));
  const std::string path = JoinClean(d_.settings()->CommandPath, CommandFileName(command));
  if (const Status written = d_.directory->writeFile(path, doc); !written.ok()) {
    std::uint64_t count = 0;
    {
      MutexLock lock(failMu_);
      ++failures_;
      count = failLines_.occur(d_.clock->steady());
      lineSinceRecovery_ = lineSinceRecovery_ || count > 0;
    }
    // A broken directory fails every retry: the first failure is said, then one line a minute
    // with how many failed since the last line.
    if (count > 0) {
      Log(Level::Error, "Error enqueuing command",
          {{"error", written.message()},
           {"paths", command.Directives.size()},
           {"count", static_cast<std::int64_t>(count)}});
    }
    return false;
  }
  d_.telemetry->incrementCommandsEnqueued();
  std::uint64_t failed = 0;
  {
    MutexLock lock(failMu_);
    if (lineSinceRecovery_) {
      failed = std::exchange(failures_, 0);
      lineSinceRecovery_ = false;
      failLines_.drain();  // the failures held back are in this line's count
    }
  }
  if (failed > 0) {
    Log(Level::Info, "Enqueuing commands works again",
        {{"count", static_cast<std::int64_t>(failed)}});
  }
  return true;
}

Flusher::Flusher(CommandQueue& queue, PendingSyncs& pending, Clock::duration retryPause)
    : queue_(queue), pending_(pending), retryPause_(retryPause), worker_([this] { run(); }) {}

void Flusher::run() {
  bool written = true;
  handlePanic([&] { written = queue_.flush(pending_); });
  if (written) return;
  MutexLock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + retryPause_;
  while (!hurry_) {
    if (cv_.wait_until(mu_, until) == std::cv_status::timeout) break;
  }
}

bool Flusher::finalFlush(Clock::time_point deadline) {
  {
    MutexLock lock(mu_);
    hurry_ = true;
  }
  cv_.notify_all();
  return worker_.runAndWait(deadline);
}

void Flusher::Stop() {
  {
    MutexLock lock(mu_);
    hurry_ = true;
  }
  cv_.notify_all();
  worker_.Stop();
}

CommandQueue::Deps SystemCommandQueueDeps(
    std::function<std::shared_ptr<const AuditdSettings>()> settings, Telemetry* telemetry) {
  return CommandQueue::Deps{
      .settings = std::move(settings),
      .telemetry = telemetry,
      .traceId = generateTraceId,
      .directory = &TheSystemQueueDirectory(),
  };
}

}  // namespace quelby
