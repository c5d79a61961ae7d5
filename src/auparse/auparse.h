// Assembly of audit records into events, and the questions the handlers ask of an event.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "auparse/record.h"
#include "auparse/tables.h"
#include "util/bounded_queue.h"
#include "util/clock.h"
#include "util/mutex.h"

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

// Events being assembled, by event id. Safe for concurrent use: one lock serializes Add and
// CleanStaleEvents. Add never waits: it returns the event a line completed, and the caller hands
// it on after the lock is released, so a sweep never waits behind a full event queue.
//
// An event's age is measured on the monotonic clock from the moment it was first seen, so that
// a step of the wall clock neither holds an event back nor ends it early. Its header time may
// only make it older: an event that arrived late by its header (wall clock at that moment minus
// header time) starts that much older, never below the age of an event seen before it, so
// events still expire in the order they were seen. Beyond kMaxPendingEvents the events first
// seen earliest expire at once. Adding a record and sweeping cost the same however many are
// pending.
//
// Handled events given back through Recycle lend their storage (record lists, texts) to the
// events assembled next, so that a steady stream allocates nothing; what is kept for that is
// bounded.
class PendingEvents {
 public:
  // `clock` is read when an event is first seen and by CleanStaleEvents; the default is the
  // system's.
  explicit PendingEvents(const quelby::Clock* clock = nullptr,
                         std::size_t maxPending = kMaxPendingEvents,
                         std::chrono::nanoseconds maxAge = kPendingAge);
  ~PendingEvents();
  PendingEvents(const PendingEvents&) = delete;
  PendingEvents& operator=(const PendingEvents&) = delete;

  // Parses `line` and adds its record to the pending event of its id; returns the event that
  // `line` completed (an EOE record), if any, for the caller to hand on, never while holding this
  // object's lock. Rejected lines are dropped. Nothing refers to `line` afterwards.
  std::optional<AuditEvent> Add(std::string_view line) EXCLUDES(mu_);

  // Takes back events that were handled and will not be read again, and leaves `events` empty.
  // Any thread may give back; the events need not have come from this object.
  void Recycle(std::vector<AuditEvent>& events);
  void Recycle(AuditEvent&& event);

  // Drops the pending events that have expired; returns how many.
  std::uint64_t CleanStaleEvents();
  // How many events expired early, to make room, since the last call; the count starts again.
  std::uint64_t TakeEvicted();

  // Changes the limits; for test entry points that shorten them.
  void setLimits(std::size_t maxPending, std::chrono::nanoseconds maxAge);

  std::size_t size() const;
  // A copy of the pending event with this id, if any.
  std::optional<AuditEvent> find(std::string_view id) const;

  // Events and records kept for reuse, at most.
  static constexpr std::size_t kSpareEvents = 256;
  static constexpr std::size_t kSpareRecords = 2048;

 private:
  // The id as the kernel writes it ("%llu.%03lu:%u") in numbers; other ids are keyed by their
  // text, so that two different ids never share a key.
  struct NumericId {
    std::uint64_t seconds = 0;
    std::uint64_t millisAndSerial = 0;
    bool operator==(const NumericId&) const = default;
  };
  struct NumericIdHash {
    std::size_t operator()(const NumericId& id) const noexcept;
  };
  static bool numericId(std::string_view id, NumericId& out);
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  // A pending event, linked in the order the events were first seen. Entries are reused.
  struct Entry {
    AuditEvent event;                   // with its AuditEventId
    quelby::Clock::SteadyTime expires;  // on the monotonic clock
    Entry* older = nullptr;
    Entry* newer = nullptr;
    bool numeric = false;  // keyed in byNumber_ (by `number`), else in byText_
    NumericId number;
  };

  Entry* lookup(std::string_view id, NumericId& number, bool& numeric) const REQUIRES(mu_);
  std::size_t pendingCount() const REQUIRES(mu_) { return byNumber_.size() + byText_.size(); }
  Entry& insert(std::string_view id, const NumericId& number, bool numeric) REQUIRES(mu_);
  void unlink(Entry& e) REQUIRES(mu_);
  void append(Entry& e) REQUIRES(mu_);
  // Removes a pending event and keeps its storage.
  void drop(Entry& e) REQUIRES(mu_);
  // Removes e from its map and puts the entry on the free list; e.event must be empty.
  void release(Entry& e) REQUIRES(mu_);

  // Storage for the next event and the next record: given back before, or new.
  AuditEvent spareEvent() REQUIRES(mu_) EXCLUDES(returnedMu_);
  void keepSpare(AuditEvent&& event) REQUIRES(mu_);
  // Makes parsed_ a spare record (or a new one) after its record went into an event.
  void nextRecord() REQUIRES(mu_);

  const quelby::Clock* clock_;
  mutable quelby::Mutex mu_;
  boost::unordered_flat_map<NumericId, Entry*, NumericIdHash> byNumber_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Entry*, TextHash, std::equal_to<>> byText_ GUARDED_BY(mu_);
  std::deque<Entry> entries_ GUARDED_BY(mu_);  // addresses stay put
  std::vector<Entry*> freeEntries_ GUARDED_BY(mu_);
  Entry* oldest_ GUARDED_BY(mu_) = nullptr;
  Entry* newest_ GUARDED_BY(mu_) = nullptr;
  std::size_t maxPending_ GUARDED_BY(mu_);
  std::chrono::nanoseconds maxAge_ GUARDED_BY(mu_);
  std::uint64_t evicted_ GUARDED_BY(mu_) = 0;
  Record parsed_ GUARDED_BY(mu_);                        // the line being parsed
  std::vector<AuditEvent> spareEvents_ GUARDED_BY(mu_);  // record lists empty
  std::vector<Record> spareRecords_ GUARDED_BY(mu_);

  quelby::Mutex returnedMu_ ACQUIRED_AFTER(mu_);
  std::vector<AuditEvent> returned_ GUARDED_BY(returnedMu_);
};

extern PendingEvents gPendingEvents;

}  // namespace auparse
