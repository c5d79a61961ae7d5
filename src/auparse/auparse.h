// Assembly of audit records into events, and the questions the handlers ask of an event.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auparse/record.h"
#include "auparse/tables.h"
#include "util/bounded_queue.h"

namespace auparse {

struct ProcessContext {
  std::int64_t Pid = 0;
  std::int64_t Ppid = 0;
  std::int64_t Uid = 0;

  bool operator==(const ProcessContext&) const = default;
};

// One path changed by a file-mutation event.
struct MutatedPath {
  std::string Path;  // resolved against the event's working directory
  bool IsDeletion = false;
  bool IsDir = false;

  bool operator==(const MutatedPath&) const = default;
};

// The records of one event id. An aggregate and a value: each handler task owns its copy, so the
// queries need no lock; GetSyscall fills a cache and must not run on one object from two threads at
// once.
struct AuditEvent {
  std::string AuditEventId;
  Instant Timestamp = kNoInstant;  // of the first record received for this id
  std::vector<Record> Records;     // in order of arrival
  bool IsComplete = false;         // its EOE record arrived and it was handed on
  bool IsFileMonitor = false;      // any record has the flag
  bool IsProcessMonitor = false;
  bool IsInternalAudit = false;

  // (number, name) of the first SYSCALL record; 0 means no call, an empty name an unknown one.
  std::pair<std::int64_t, std::string> GetSyscall();
  // Success of the first SYSCALL record; no value without one.
  std::optional<bool> GetSyscallSuccess() const;
  ProcessContext GetProcessContext() const;
  // Both false unless the event is complete.
  bool IsRenameEvent();
  bool IsDirectoryCreationEvent();
  // Paths that a complete event changed; empty for an incomplete one.
  std::vector<MutatedPath> GetFilePaths() const;

  // Cache of GetSyscall, not event data: the number 0 means empty; the name may stay empty.
  std::int64_t syscallNumberCache = 0;
  std::string syscallNameCache;

 private:
  const Record* firstSyscall() const;
};

// Joins a recorded name to the working directory of the call.
std::string resolvePath(std::string_view cwd, std::string_view name);

using EventQueue = quelby::BoundedQueue<AuditEvent>;

// How long an event may wait for its EOE record, and how many may wait at once.
inline constexpr std::chrono::seconds kPendingAge{30};
inline constexpr std::size_t kMaxPendingEvents = 32768;

// Events being assembled, by event id. Safe for concurrent use: one lock serializes Receive and
// CleanStaleEvents, and it is never held while waiting for room on the event queue.
//
// An event expires kPendingAge after the later of its header time and the moment it was first
// seen; a header time further ahead than that counts as kPendingAge after that moment, so no
// clock disagreement keeps an event forever. Beyond kMaxPendingEvents the events first seen
// earliest expire at once. Adding a record and sweeping cost the same however many are pending.
class PendingEvents {
 public:
  using Clock = std::function<Instant()>;

  // `now` is read when an event is first seen and by CleanStaleEvents; the default is the
  // system clock.
  explicit PendingEvents(Clock now = {}, std::size_t maxPending = kMaxPendingEvents,
                         std::chrono::nanoseconds maxAge = kPendingAge);
  ~PendingEvents();
  PendingEvents(const PendingEvents&) = delete;
  PendingEvents& operator=(const PendingEvents&) = delete;

  // Parses `line` and adds its record to the pending event of its id; on an EOE record hands the
  // complete event to `events`, waiting while the queue is full. Rejected lines are dropped.
  // Nothing refers to `line` afterwards.
  void Receive(std::string_view line, EventQueue& events);
  // The same without the hand-off: returns the event that `line` completed, if any, so that a
  // caller can hand several events on at once (never while holding this object's lock).
  std::optional<AuditEvent> Add(std::string_view line);

  // Drops the pending events that have expired; returns how many.
  std::uint64_t CleanStaleEvents();
  // How many events expired early, to make room, since the last call; the count starts again.
  std::uint64_t TakeEvicted();

  // Changes the limits; for test entry points that shorten them.
  void setLimits(std::size_t maxPending, std::chrono::nanoseconds maxAge);

  std::size_t size() const;
  // A copy of the pending event with this id, if any.
  std::optional<AuditEvent> find(std::string_view id) const;

 private:
  // A pending event, linked in the order the events were first seen.
  struct Entry {
    AuditEvent event;  // its AuditEventId stays empty: the map's key holds the id
    Instant firstSeen = kNoInstant;
    Instant expires = kNoInstant;
    Entry* older = nullptr;
    Entry* newer = nullptr;
    const std::string* id = nullptr;  // the map's key
  };

  void unlink(Entry& e);
  void append(Entry& e);
  void drop(Entry& e);

  Clock now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> events_;  // guarded by mu_
  Entry* oldest_ = nullptr;                        // guarded by mu_
  Entry* newest_ = nullptr;                        // guarded by mu_
  std::size_t maxPending_;                         // guarded by mu_
  std::chrono::nanoseconds maxAge_;                // guarded by mu_
  std::uint64_t evicted_ = 0;                      // guarded by mu_
};

extern PendingEvents gPendingEvents;

// gPendingEvents.Receive / gPendingEvents.CleanStaleEvents.
void Receive(std::string_view line, EventQueue& events);
std::uint64_t CleanStaleEvents();

}  // namespace auparse
