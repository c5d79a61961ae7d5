// Handling of one complete audit event: counts it, classifies it by its rule key and turns it
// into work: daemon-start and process-start notices, last-heard times, and targeted syncs of the
// paths a file change touched, batched in the pending-sync set until the next flush.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auparse/auparse.h"
#include "pending_syncs.h"
#include "settings.h"
#include "system.h"
#include "telemetry.h"
#include "util/clock.h"
#include "util/lru_cache.h"

namespace quelby {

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
    // Ages in the directory-creation cache are measured on its monotonic clock.
    const Clock* clock = &SystemClock();
    // Starts a flush of the pending set without waiting for it.
    std::function<void()> startFlush;
    std::function<OsAccountIds()> accountIds;
    EventNotifier notifier;
  };

  explicit EventHandler(Deps deps) : d_(std::move(deps)) {}

  // Counts and classifies one event and hands it on, all under one settings snapshot.
  void onAuditEvent(auparse::AuditEvent& event);

  // Targeted sync batching of one path, under the snapshot its event is handled with: a
  // directory made or named by a rename, and any other changed path.
  void onDirectoryMutationEvent(const AuditdSettings& s, const std::string& path, bool isDelta,
                                bool isShallow);
  void onFileMutationEvent(const AuditdSettings& s, const std::string& path, bool isDelta);

 private:
  void syscallSampling(const AuditdSettings& s, auparse::AuditEvent& event);
  void routeFileMutation(const AuditdSettings& s, auparse::AuditEvent& event);
  void enqueueTargetedSync(const AuditdSettings& s, const std::string& path, SyncScope scope);
  void onProcessStartEvent(auparse::AuditEvent& event);

  Deps d_;
};

bool isIncompleteEvent(const auparse::AuditEvent& event);
bool isAuditDaemonStartEvent(const auparse::AuditEvent& event);
// The filter for file-monitor events: a successful call that the settings do not discard.
bool isFileMutationEventOfInterest(const AuditdSettings& s, auparse::AuditEvent& event);

// The lexical parent of a slash-separated path, cleaned; "." for a bare name, "/" under the root.
std::string parentPath(std::string_view path);

}  // namespace quelby
