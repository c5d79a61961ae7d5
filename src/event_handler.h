// Handling of one complete audit event: counts it, classifies it by its rule key and turns it
// into work: daemon-start and process-start notices, last-heard times, and targeted syncs of the
// paths a file change touched, batched in the pending-sync set until the next flush.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auparse/auparse.h"
#include "settings.h"
#include "system.h"
#include "telemetry.h"
#include "util/lru_cache.h"

namespace quelby {

// What is to be synced for one path.
struct SyncScope {
  bool isDir = false;      // a directory target
  bool isDelta = false;    // goes into the batch's delta command rather than the full one
  bool isShallow = false;  // a directory target synced without descending

  bool operator==(const SyncScope&) const = default;
};

using SyncMap = std::unordered_map<std::string, SyncScope>;

// The paths waiting for the next flush. Safe for concurrent use. Membership tests share the
// lock, so a burst of events on one pending file never serialises the handlers; a flush takes
// the whole map in one swap and holds the lock for nothing else.
class PendingSyncs {
 public:
  explicit PendingSyncs(std::int64_t reserve) { map_.reserve(reserveHint(reserve)); }
  PendingSyncs(const PendingSyncs&) = delete;
  PendingSyncs& operator=(const PendingSyncs&) = delete;

  bool contains(const std::string& path) const {
    std::shared_lock lock(mu_);
    return map_.find(path) != map_.end();
  }

  // Sets the scope of `path` (replacing one already there); returns the number then pending.
  std::size_t insert(const std::string& path, SyncScope scope) {
    std::unique_lock lock(mu_);
    map_.insert_or_assign(path, scope);
    return map_.size();
  }

  // Takes every pending path, leaving an empty map with room for `reserve` entries.
  SyncMap take(std::int64_t reserve) {
    SyncMap fresh;
    fresh.reserve(reserveHint(reserve));  // allocated before the lock, so the swap is all it guards
    {
      std::unique_lock lock(mu_);
      map_.swap(fresh);
    }
    return fresh;
  }

  std::size_t size() const {
    std::shared_lock lock(mu_);
    return map_.size();
  }

 private:
  // The batch size is only a hint; a huge setting must not turn into a huge allocation.
  static std::size_t reserveHint(std::int64_t n) {
    constexpr std::int64_t kMaxHint = 65536;
    return n <= 0 ? 0 : static_cast<std::size_t>(n < kMaxHint ? n : kMaxHint);
  }

  mutable std::shared_mutex mu_;
  SyncMap map_;  // guarded by mu_
};

// Directories recently created or named by a rename, with the monotonic instant until which
// they cover the files directly inside them.
using DirCreations = LruCache<std::chrono::steady_clock::time_point>;

// Sends the two notices that events give rise to. Both must return without waiting for the peer.
struct EventNotifier {
  // Sends the daemon-start notice; runs `onFailure` if the publish fails.
  std::function<void(std::function<void()> onFailure)> daemonStart;
  // Sends the process-start notice; its outcome is of no interest.
  std::function<void(std::int64_t pid, std::int64_t ppid, std::int64_t uid)> processStart;
};

// The dispatcher and the sync batching, with everything they touch passed in. Safe for
// concurrent use: any number of events may be handled at once.
class EventHandler {
 public:
  struct Deps {
    std::function<std::shared_ptr<const AuditdSettings>()> settings;
    Telemetry* telemetry = nullptr;
    PendingSyncs* pending = nullptr;
    DirCreations* dirCreations = nullptr;
    std::function<std::chrono::steady_clock::time_point()> now;
    // Starts a flush of the pending set without waiting for it.
    std::function<void()> startFlush;
    std::function<OsAccountIds()> accountIds;
    EventNotifier notifier;
  };

  explicit EventHandler(Deps deps) : d_(std::move(deps)) {}

  void onAuditEvent(auparse::AuditEvent& event);
  void syscallSampling(auparse::AuditEvent& event);
  bool isFileMutationEventOfInterest(auparse::AuditEvent& event);
  void onDirectoryMutationEvent(const std::string& path, bool isDelta, bool isShallow);
  void onFileMutationEvent(const std::string& path, bool isDelta);
  void enqueueTargetedSync(const std::string& path, bool isDir, bool isDelta, bool isShallow);
  void onProcessStartEvent(auparse::AuditEvent& event);

  // Replaces the notifier; call before events are handled.
  void setNotifier(EventNotifier notifier) { d_.notifier = std::move(notifier); }

 private:
  void sample(const AuditdSettings& s, auparse::AuditEvent& event);
  bool ofInterest(const AuditdSettings& s, auparse::AuditEvent& event);
  // The same steps under the one settings snapshot an event is handled with.
  void routeFileMutation(const AuditdSettings& s, auparse::AuditEvent& event);
  void directoryMutation(const AuditdSettings& s, const std::string& path, bool isDelta,
                         bool isShallow);
  void fileMutation(const AuditdSettings& s, const std::string& path, bool isDelta);
  void enqueue(const AuditdSettings& s, const std::string& path, SyncScope scope);

  Deps d_;
};

bool isIncompleteEvent(const auparse::AuditEvent& event);
bool isAuditDaemonStartEvent(const auparse::AuditEvent& event);

// The lexical parent of a slash-separated path, cleaned; "." for a bare name, "/" under the root.
std::string parentPath(std::string_view path);

// The process-wide pending set and directory cache, made from the built-in settings. Every
// settings load must resize gDirCreations to the configured "directory_buffer".
extern PendingSyncs gPendingSyncs;
extern DirCreations gDirCreations;

// The process-wide handler: gSettings, gTelemetry, gPendingSyncs, gDirCreations, the steady
// clock, flushes started with Go(flushPending) and the ranges of GetOsAccountIds(). Its notifier
// does nothing until setEventNotifier is called, which start-up must do before events flow.
EventHandler& DefaultEventHandler();
void setEventNotifier(EventNotifier notifier);

void onAuditEvent(auparse::AuditEvent& event);
void syscallSampling(auparse::AuditEvent& event);
bool isFileMutationEventOfInterest(auparse::AuditEvent& event);
void onDirectoryMutationEvent(const std::string& path, bool isDelta, bool isShallow);
void onFileMutationEvent(const std::string& path, bool isDelta);
void enqueueTargetedSync(const std::string& path, bool isDir, bool isDelta, bool isShallow);
void onProcessStartEvent(auparse::AuditEvent& event);

}  // namespace quelby
