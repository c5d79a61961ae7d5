/*
 * Drives the audit event handler with events built from audit text lines and checks how each event
 * is classified, counted, sampled and routed into pending syncs. EventLines writes the lines of
 * one event and feeds them through the same assembler the captured-stream test uses, handing back
 * the event either complete or still pending. The EventHandling fixture wires the handler to
 * fakes: a fresh copy of settings_ on every call, a manual clock, counters for flushes and
 * daemon-start notices, and a list of reported process starts. Queued syncs are read by draining
 * them all at once. Separate tests cover the interest filter, parentPath, the directory cache and
 * a race between writers and flushes.
 */
#include "event_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "auparse/auparse.h"
#include "support/feed_line.h"

namespace quelby {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

// Builds one event from audit text lines, the way the assembler hands it to the dispatcher.
class EventLines {
 public:
  // The id goes into every line's audit(...) stamp. The assembler groups lines by that id, and
  // incomplete() looks the event up by the same id.
  explicit EventLines(std::string id = "1700000000.100:77") : id_(std::move(id)) {}

  // Appends a SYSCALL record. An empty key is written as the bare word (null) and any other key is
  // quoted. ppid is always 4100, and exit and items are fixed, so only the call number, its
  // outcome, key, uid, pid and arch vary.
  EventLines& syscall(int nr, bool ok, std::string_view key, std::int64_t uid = 1000,
                      std::int64_t pid = 4242, std::string_view arch = "c000003e") {
    const std::string k = key.empty() ? "(null)" : "\"" + std::string(key) + "\"";
    lines_.push_back(head("SYSCALL") + " arch=" + std::string(arch) +
                     " syscall=" + std::to_string(nr) + " success=" + (ok ? "yes" : "no") +
                     " exit=0 items=1 ppid=4100 pid=" + std::to_string(pid) +
                     " auid=1000 uid=" + std::to_string(uid) + " comm=\"t\" key=" + k);
    return *this;
  }
  EventLines& cwd(std::string_view dir) {
    lines_.push_back(head("CWD") + " cwd=\"" + std::string(dir) + "\"");
    return *this;
  }
  // Every PATH record is written as item=0 with inode 1. The handler is expected to tell records
  // apart only by name, mode and nametype.
  EventLines& path(std::string_view name, std::string_view mode, std::string_view nametype) {
    lines_.push_back(head("PATH") + " item=0 name=\"" + std::string(name) +
                     "\" inode=1 mode=" + std::string(mode) + " nametype=" + std::string(nametype));
    return *this;
  }
  EventLines& daemonStart() {
    lines_.push_back(head("DAEMON_START") +
                     " op=start ver=3.0.9 format=enriched auid=4294967295 pid=6122 uid=0 "
                     "ses=4294967295 res=success");
    return *this;
  }

  // Feeds a fresh assembler with the lines and then an EOE record, which closes the event. It
  // returns what the capacity-1 queue then holds, and throws if nothing was assembled.
  auparse::AuditEvent complete() const {
    auparse::PendingEvents pending;
    auparse::EventQueue queue(1);
    for (const auto& l : lines_) FeedLine(pending, l, queue);
    FeedLine(pending, head("EOE"), queue);
    auto event = queue.TryTake();
    if (!event) throw std::runtime_error("no event assembled");
    return *event;
  }
  // Feeds the same lines without an EOE record, so the event stays pending. It is therefore read
  // from the assembler by id rather than taken from the queue.
  auparse::AuditEvent incomplete() const {
    auparse::PendingEvents pending;
    auparse::EventQueue queue(1);
    for (const auto& l : lines_) FeedLine(pending, l, queue);
    auto event = pending.find(id_);
    if (!event) throw std::runtime_error("no pending event");
    return *event;
  }

 private:
  std::string head(std::string_view type) const {
    return "type=" + std::string(type) + " msg=audit(" + id_ + "):";
  }

  std::string id_;
  std::vector<std::string> lines_;
};

// x86_64 numbers.
constexpr int kOpenat = 257;
constexpr int kMkdir = 83;
constexpr int kRename = 82;
constexpr int kUnlink = 87;
constexpr int kExecve = 59;
constexpr int kExecveat = 322;
constexpr int kClone = 56;

// nonZeroCounters reads only these names, so a counter left out of this list is never checked by
// any test.
const std::vector<std::string> kCounterNames = {
    "stdin_buffer",      "stdin_dropped",        "incomplete_events",
    "expired_events",    "daemon_start_events",  "internal_audit_events",
    "process_events",    "file_mutation_events", "file_mutation_events_dropped",
    "external_events",   "audit_records",        "commands_received",
    "commands_enqueued", "rpc_publish_errors"};

// The counters that are not zero.
std::map<std::string, std::uint64_t> nonZeroCounters(const Telemetry& t) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& n : kCounterNames) {
    // Zero counters are skipped, so each expected map lists only the counters an event changed.
    if (auto v = t.counter(n)) out[n] = v;
  }
  return out;
}

// Keeps only the names, so comparisons do not depend on when each source was heard.
std::set<std::string> lastHeardNames(const Telemetry& t) {
  std::set<std::string> out;
  for (const auto& [name, when] : t.lastHeard()) out.insert(name);
  return out;
}

// Each test gets a new fixture, but the table-driven tests reuse one fixture across cases. They
// must reset by hand any state a case changes.
class EventHandling : public ::testing::Test {
 protected:
  struct ProcessStart {
    std::int64_t pid, ppid, uid;
    bool operator==(const ProcessStart&) const = default;
  };

  // The handler copies settings_ on every call, so a change made between events applies to the
  // next event handled.
  AuditdSettings settings_;
  Telemetry tel_;
  PendingSyncs pending_{1000};
  // Holds up to 150 directories; LookupOfAnExpiredDirectoryStillCountsAsUse depends on that
  // capacity.
  DirCreations dirs_{150};
  ManualClock clock_;
  int flushes_ = 0;
  int daemonStarts_ = 0;
  // The failure callbacks handed to the notifier are kept here, so a test can report a failed
  // notice later by calling one of them.
  std::vector<std::function<void()>> daemonStartFailures_;
  std::vector<ProcessStart> processStarts_;
  OsAccountIds ids_ = DefaultOsAccountIds();

  // Every dependency points back into this fixture, so tests observe the handler only through
  // these fields and the telemetry.
  EventHandler handler_{EventHandler::Deps{
      .settings = [this] { return std::make_shared<const AuditdSettings>(settings_); },
      .telemetry = &tel_,
      .pending = &pending_,
      .dirCreations = &dirs_,
      .clock = &clock_,
      .startFlush = [this] { ++flushes_; },
      .accountIds = [this] { return ids_; },
      .notifier =
          {
              .daemonStart =
                  [this](std::function<void()> onFailure) {
                    ++daemonStarts_;
                    daemonStartFailures_.push_back(std::move(onFailure));
                  },
              .processStart =
                  [this](std::int64_t pid, std::int64_t ppid, std::int64_t uid) {
                    processStarts_.push_back({pid, ppid, uid});
                  },
          },
  }};

  // take(0) empties the pending syncs into one merged map, so each call sees only the syncs queued
  // since the previous call.
  SyncMap pendingNow() { return pending_.take(0).merged(); }

  void handle(auparse::AuditEvent event) { handler_.onAuditEvent(event); }
};

// ---- Classification and counters -------------------------------------------------------------

struct ClassCase {
  std::string name;
  std::function<auparse::AuditEvent()> event;
  std::function<void(AuditdSettings&)> configure;
  std::map<std::string, std::uint64_t> counters;  // every counter not listed stays 0
  std::set<std::string> lastHeard;
  // Number of daemon-start notices the handler should send for the case.
  int daemonStarts;
  // Whether anything should be left pending after the event.
  bool queuesSyncs;
};

// The record count includes the EOE record. The touch event has three lines, so it counts 3
// records while incomplete and 4 once complete.
TEST_F(EventHandling, ClassifiesEachEventIntoExactlyOneCounter) {
  const auto touch = [] {
    return EventLines()
        .syscall(kOpenat, true, "quelby_filemon")
        .cwd("/srv")
        .path("a", "0100644", "NORMAL");
  };
  const auto noop = [](AuditdSettings&) {};
  const std::vector<ClassCase> cases = {
      {"incomplete file change counts only its records",
       [&] { return touch().incomplete(); },
       noop,
       {{"audit_records", 3}, {"incomplete_events", 1}},
       {},
       0,
       false},
      {"daemon start wins over the file-monitor flag",
       [] {
         // Five records counting EOE. The daemon-start record decides the class even though a
         // file-monitor key is also present.
         return EventLines()
             .daemonStart()
             .syscall(kOpenat, true, "quelby_filemon")
             .cwd("/srv")
             .path("a", "0100644", "NORMAL")
             .complete();
       },
       noop,
       {{"audit_records", 5}, {"daemon_start_events", 1}},
       {},
       1,
       false},
      {"internal audit wins over process and file monitor",
       [] {
         // Three SYSCALL records with different keys plus EOE give 4 records. The internal-audit
         // key decides the class, and it is the only one that leaves a last-heard entry.
         return EventLines()
             .syscall(kOpenat, true, "quelby_audit")
             .syscall(kExecve, true, "quelby_procmon")
             .syscall(kOpenat, true, "quelby_filemon")
             .complete();
       },
       noop,
       {{"audit_records", 4}, {"internal_audit_events", 1}},
       {"internal_audit"},
       0,
       false},
      {"process monitor wins over file monitor",
       [] {
         // The clone record with the process-monitor key wins, but a clone is no execution, so no
         // process start is reported.
         return EventLines()
             .syscall(kClone, true, "quelby_procmon")
             .syscall(kOpenat, true, "quelby_filemon")
             .cwd("/srv")
             .path("a", "0100644", "NORMAL")
             .complete();
       },
       noop,
       {{"audit_records", 5}, {"process_events", 1}},
       {},
       0,
       false},
      {"file change queues its path",
       [&] { return touch().complete(); },
       noop,
       {{"audit_records", 4}, {"file_mutation_events", 1}},
       {},
       0,
       true},
      {"file change while disabled is counted and nothing else",
       [&] { return touch().complete(); },
       [](AuditdSettings& s) {
         // Disabled with sampling on: the change is still counted, yet nothing is queued and, as
         // the loop checks for every case, no system call is sampled.
         s.Enabled = false;
         s.SyscallSampling = true;
       },
       {{"audit_records", 4}, {"file_mutation_events", 1}},
       {},
       0,
       false},
      {"failed call is dropped",
       [] {
         // A failed call is counted both as a file change and as a dropped one.
         return EventLines()
             .syscall(kOpenat, false, "quelby_filemon")
             .cwd("/srv")
             .path("a", "0100644", "NORMAL")
             .complete();
       },
       noop,
       {{"audit_records", 4}, {"file_mutation_events", 1}, {"file_mutation_events_dropped", 1}},
       {},
       0,
       false},
      {"discarded call is dropped",
       [] {
         // The default discarded set must include unlink, since this successful call is counted
         // and then dropped.
         return EventLines()
             .syscall(kUnlink, true, "quelby_filemon")
             .cwd("/srv")
             .path("a", "0100644", "NORMAL")
             .complete();
       },
       noop,
       {{"audit_records", 4}, {"file_mutation_events", 1}, {"file_mutation_events_dropped", 1}},
       {},
       0,
       false},
      {"event without a key is external",
       [] { return EventLines().syscall(kOpenat, true, "").cwd("/srv").complete(); },
       noop,
       {{"audit_records", 3}, {"external_events", 1}},
       {"external"},
       0,
       false},
      {"lone end-of-event record is external",
       [] { return EventLines().complete(); },
       noop,
       {{"audit_records", 1}, {"external_events", 1}},
       {"external"},
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_ = AuditdSettings{};
    tel_.reset();
    // processStarts_ and flushes_ are not reset between cases, because they must stay empty and
    // zero across all of them.
    daemonStarts_ = 0;
    c.configure(settings_);
    handle(c.event());
    EXPECT_EQ(nonZeroCounters(tel_), c.counters);
    EXPECT_EQ(lastHeardNames(tel_), c.lastHeard);
    EXPECT_TRUE(tel_.syscallCounts().empty());
    EXPECT_EQ(daemonStarts_, c.daemonStarts);
    // pendingNow also drains the queue, so the next case starts with nothing pending.
    EXPECT_EQ(!pendingNow().empty(), c.queuesSyncs);
    EXPECT_TRUE(processStarts_.empty());
    EXPECT_EQ(flushes_, 0);
  }
}

TEST_F(EventHandling, FailedDaemonStartNoticeCountsAPublishError) {
  handle(EventLines().daemonStart().complete());
  ASSERT_EQ(daemonStartFailures_.size(), 1u);
  EXPECT_EQ(tel_.counter("rpc_publish_errors"), 0u);  // only a reported failure counts
  // Calling the stored callback is how the notifier would report a failed send.
  daemonStartFailures_[0]();
  EXPECT_EQ(tel_.counter("rpc_publish_errors"), 1u);
}

// ---- Routing of file changes -----------------------------------------------------------------

TEST_F(EventHandling, RoutesPathsByTheKindOfCall) {
  // As the case names read them, the three flags of a sync are directory, delta and shallow. For
  // example, a plain file change gives {false, true, false}.
  struct Case {
    std::string name;
    EventLines lines;
    SyncMap expected;
  };
  // Relative names are joined to the CWD record. In the mkdir case the PARENT record is skipped
  // and "new" under /srv becomes /srv/new; DELETE records yield nothing.
  const std::vector<Case> cases = {
      {"mkdir gives a shallow delta directory",
       EventLines()
           .syscall(kMkdir, true, "quelby_filemon")
           .cwd("/srv")
           .path("/srv/www/", "040755", "PARENT")
           .path("new", "040755", "CREATE"),
       {{"/srv/new", {true, true, true}}}},
      {"renamed directory gives a deep full directory, the old name nothing",
       EventLines()
           .syscall(kRename, true, "quelby_filemon")
           .cwd("/srv")
           .path("/srv/old", "040755", "DELETE")
           .path("/srv/moved", "040755", "CREATE"),
       {{"/srv/moved", {true, false, false}}}},
      {"renamed file gives a full file",
       EventLines()
           .syscall(kRename, true, "quelby_filemon")
           .cwd("/srv")
           .path("a.txt", "0100644", "DELETE")
           .path("b.txt", "0100644", "CREATE"),
       {{"/srv/b.txt", {false, false, false}}}},
      {"other call on a directory still gives a delta file",
       EventLines()
           .syscall(kOpenat, true, "quelby_filemon")
           .cwd("/srv")
           .path("/srv/www", "040755", "NORMAL"),
       {{"/srv/www", {false, true, false}}}},
      {"deletions are skipped for any call",
       EventLines()
           .syscall(kOpenat, true, "quelby_filemon")
           .cwd("/srv")
           .path("gone", "0100644", "DELETE")
           .path("kept", "0100644", "NORMAL"),
       {{"/srv/kept", {false, true, false}}}},
      {"a call the table does not name is treated as a plain change",
       EventLines().syscall(450, true, "quelby_filemon").cwd("/srv").path("x", "0100644", "NORMAL"),
       {{"/srv/x", {false, true, false}}}},
  };
  // Each case is drained by pendingNow, so its expected map holds only its own paths.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handle(c.lines.complete());
    EXPECT_EQ(pendingNow(), c.expected);
  }
}

TEST_F(EventHandling, InterestFilter) {
  struct Case {
    std::string name;
    std::function<auparse::AuditEvent()> event;
    std::vector<std::string> discarded;  // replaces the set
    bool expected;
  };
  // Returns a factory rather than an event, so each case builds a fresh event when it runs.
  const auto fileEvent = [](int nr, bool ok) {
    return [=] { return EventLines().syscall(nr, ok, "quelby_filemon").complete(); };
  };
  const std::vector<Case> cases = {
      {"plain change", fileEvent(kOpenat, true), {"unlink"}, true},
      {"failed call", fileEvent(kOpenat, false), {}, false},
      {"discarded name", fileEvent(kUnlink, true), {"unlink"}, false},
      {"empty set discards nothing", fileEvent(kUnlink, true), {}, true},
      {"names compare exactly", fileEvent(kUnlink, true), {"Unlink", "unlink2"}, true},
      {"nameless call is never discarded", fileEvent(450, true), {"unknown_450", ""}, true},
      {"not a file-monitor event",
       [] { return EventLines().syscall(kOpenat, true, "quelby_procmon").complete(); },
       {},
       false},
      {"no SYSCALL record passes the success test",
       [] {
         // An event without a SYSCALL record has no key to set the flag from, so the flag is set
         // by hand.
         auto e = EventLines().cwd("/srv").complete();
         e.IsFileMonitor = true;
         return e;
       },
       {"unlink"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, so an empty list means an empty set rather than the default set.
    settings_.DiscardedSyscalls = StringArrayMap{};
    for (const auto& n : c.discarded) settings_.DiscardedSyscalls.Add(n);
    auto event = c.event();
    // Calls the predicate directly, without going through the handler or the counters.
    EXPECT_EQ(isFileMutationEventOfInterest(settings_, event), c.expected);
  }
}

// Names come from the architecture's call table. Number 450 has no name there and becomes
// unknown_450, and an unrecognised arch turns even 257 into unknown_257.
TEST_F(EventHandling, SamplesSystemCallsByName) {
  struct Case {
    std::string name;
    EventLines lines;
    bool sampling;
    std::map<std::string, std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"off", EventLines().syscall(kOpenat, true, "quelby_filemon"), false, {}},
      {"file change", EventLines().syscall(kOpenat, true, "quelby_filemon"), true, {{"openat", 1}}},
      {"dropped file change is sampled too",
       EventLines().syscall(kUnlink, false, "quelby_filemon"),
       true,
       {{"unlink", 1}}},
      {"process event whatever its outcome",
       EventLines().syscall(kClone, false, "quelby_procmon"),
       true,
       {{"clone", 1}}},
      {"number without a name",
       EventLines().syscall(450, true, "quelby_filemon"),
       true,
       {{"unknown_450", 1}}},
      {"number 0 is not counted", EventLines().syscall(0, true, "quelby_filemon"), true, {}},
      {"unknown architecture gives no name",
       EventLines().syscall(kOpenat, true, "quelby_filemon", 1000, 4242, "1a2b"),
       true,
       {{"unknown_257", 1}}},
      {"internal audit is never sampled",
       EventLines().syscall(kOpenat, true, "quelby_audit"),
       true,
       {}},
      {"external is never sampled", EventLines().syscall(kOpenat, true, ""), true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so only this case's samples are compared.
    tel_.reset();
    settings_.SyscallSampling = c.sampling;
    handle(c.lines.complete());
    EXPECT_EQ(tel_.syscallCounts(), c.expected);
  }
}

// ---- Process starts --------------------------------------------------------------------------

TEST_F(EventHandling, ReportsExecutionsByOrdinaryUsers) {
  struct Case {
    std::string name;
    EventLines lines;
    std::int32_t uidMin;
    std::vector<ProcessStart> expected;
  };
  const auto exec = [](int nr, bool ok, std::int64_t uid, std::int64_t pid = 4242) {
    return EventLines().syscall(nr, ok, "quelby_procmon", uid, pid);
  };
  // The uid is compared as a signed 32-bit value. 4294967295 reads as -1 and 2147483648 as
  // negative, so both are refused. 4294968296 is 2^32 + 1000, whose low half equals 1000 and
  // passes, yet the notice carries the full value.
  const std::vector<Case> cases = {
      {"user 1000", exec(kExecve, true, 1000), 1000, {{4242, 4100, 1000}}},
      {"user 999", exec(kExecve, true, 999), 1000, {}},
      {"root", exec(kExecve, true, 0), 1000, {}},
      {"execveat", exec(kExecveat, true, 1000), 1000, {{4242, 4100, 1000}}},
      {"other call", exec(kClone, true, 1000), 1000, {}},
      {"failed", exec(kExecve, false, 1000), 1000, {}},
      {"pid 0", exec(kExecve, true, 1000, 0), 1000, {}},
      {"unset uid reads as -1", exec(kExecve, true, 4294967295), 1000, {}},
      {"uid with the sign bit set", exec(kExecve, true, 2147483648), 1000, {}},
      {"above UID_MAX is still reported", exec(kExecve, true, 70000), 1000, {{4242, 4100, 70000}}},
      {"equal to a lowered UID_MIN", exec(kExecve, true, 500), 500, {{4242, 4100, 500}}},
      {"only the low 32 bits are compared, the notice carries all 64",
       exec(kExecve, true, 4294968296),
       1000,
       {{4242, 4100, 4294968296}}},
      {"no SYSCALL record", EventLines().cwd("/"), 1000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    processStarts_.clear();
    ids_ = DefaultOsAccountIds();
    // Only UidMin varies, and the last case with a lowered UidMin shows that a uid equal to it is
    // reported.
    ids_.UidMin = c.uidMin;
    auto event = c.lines.complete();
    event.IsProcessMonitor = true;  // also for the case without a SYSCALL record
    handle(event);
    EXPECT_EQ(processStarts_, c.expected);
  }
  // Process-start notices never counted a publish error in any case.
  EXPECT_EQ(tel_.counter("rpc_publish_errors"), 0u);
}

// ---- Pending syncs and the directory cache -----------------------------------------------------

TEST_F(EventHandling, FirstScopeOfAPendingPathWins) {
  // The boolean marks a delta. /srv/a first pending as full (false) stays full after a later delta
  // change, and /srv/f stays a delta file despite the mkdir.
  handler_.onFileMutationEvent(settings_, "/srv/a", false);  // renamed here
  handler_.onFileMutationEvent(settings_, "/srv/a", true);   // then changed
  handler_.onFileMutationEvent(settings_, "/srv/f", true);
  // Pending as a file, then a mkdir.
  handler_.onDirectoryMutationEvent(settings_, "/srv/f", true, true);
  EXPECT_EQ(pendingNow(),
            (SyncMap{{"/srv/a", {false, false, false}}, {"/srv/f", {false, true, false}}}));
  EXPECT_EQ(dirs_.size(), 0u);  // a pending path makes no cache entry
}

// A new directory suppresses syncs for files directly inside it while the time since creation is
// below the ttl. At 29 s of a 30 s ttl the file is covered, at 30 s it is not. The file's parent
// is normalised before lookup, but the reported directory is not, so "/d/" never matches "/d".
TEST_F(EventHandling, NewDirectoryCoversTheFilesDirectlyInside) {
  struct Case {
    std::string name;
    std::string dir;  // as reported
    bool viaRename;
    std::int64_t ttl;
    std::int64_t lruSize;
    std::chrono::seconds later;
    std::string file;
    bool suppressed;
  };
  const std::vector<Case> cases = {
      {"inside, before expiry", "/d", false, 30, 150, 29s, "/d/f", true},
      {"inside, at expiry", "/d", false, 30, 150, 30s, "/d/f", false},
      {"inside, after expiry", "/d", false, 30, 150, 31s, "/d/f", false},
      {"renamed directory covers too", "/d", true, 30, 150, 0s, "/d/f", true},
      {"file path not in normal form", "/d", false, 30, 150, 0s, "/d//./f", true},
      {"reported directory not in normal form", "/d/", false, 30, 150, 0s, "/d/f", false},
      {"deeper file", "/d", false, 30, 150, 0s, "/d/sub/f", false},
      {"other directory", "/e", false, 30, 150, 0s, "/d/f", false},
      {"ttl 0", "/d", false, 0, 150, 0s, "/d/f", false},
      {"negative ttl", "/d", false, -5, 150, 0s, "/d/f", false},
      {"huge ttl does not wrap", "/d", false, INT64_MAX, 150, 0s, "/d/f", true},
      {"cache size 0", "/d", false, 30, 0, 0s, "/d/f", false},
      {"negative cache size", "/d", false, 30, -1, 0s, "/d/f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shrinking to 0 and then growing empties the cache, so no directory from an earlier case
    // survives.
    dirs_.resize(0);
    dirs_.resize(c.lruSize);
    settings_.DirectoryCreationTTLSecs = c.ttl;
    if (c.viaRename) {
      // The false, false pair stands for the rename case, as its name says; the other branch is
      // the mkdir pair.
      handler_.onDirectoryMutationEvent(settings_, c.dir, false, false);
    } else {
      handler_.onDirectoryMutationEvent(settings_, c.dir, true, true);
    }
    // The directory's own sync still waits.
    clock_.advance(c.later);
    handler_.onFileMutationEvent(settings_, c.file, true);
    SyncMap got = pendingNow();
    // The directory's own sync is removed, so only the file's fate is compared.
    got.erase(c.dir);
    const SyncMap expected =
        c.suppressed ? SyncMap{} : SyncMap{{c.file, SyncScope{false, true, false}}};
    EXPECT_EQ(got, expected);
  }
}

// Once the directory's sync is written, the main agent has synced it as it was then: a file made
// in it afterwards is reported, however fresh the directory.
TEST_F(EventHandling, AFileMadeAfterItsDirectorysSyncWasWrittenIsReported) {
  settings_.DirectoryCreationTTLSecs = 30;
  handler_.onDirectoryMutationEvent(settings_, "/d", true, true);
  handler_.onFileMutationEvent(settings_, "/d/before", true);
  // This drain writes the directory's sync, and with it the directory's cover ends.
  EXPECT_EQ(pendingNow(), (SyncMap{{"/d", {true, true, true}}}));
  clock_.advance(1s);
  handler_.onFileMutationEvent(settings_, "/d/after", true);
  // One second is well within the 30 s ttl, yet the file is reported, because the directory's sync
  // has already been taken.
  EXPECT_EQ(pendingNow(), (SyncMap{{"/d/after", {false, true, false}}}));
}

// The cache evicts by recent use. /first and /second are inserted, then the expired lookup of
// /first refreshes it. The 149 further inserts bring the total to 151 against a capacity of 150,
// so /second, the least recent, is evicted.
TEST_F(EventHandling, LookupOfAnExpiredDirectoryStillCountsAsUse) {
  settings_.DirectoryCreationTTLSecs = 1;
  handler_.onDirectoryMutationEvent(settings_, "/first", true, true);
  handler_.onDirectoryMutationEvent(settings_, "/second", true, true);
  clock_.advance(10s);
  // Expired: queued, but /first is used again.
  handler_.onFileMutationEvent(settings_, "/first/f", true);
  EXPECT_EQ(pendingNow().count("/first/f"), 1u);
  for (int i = 0; i < 149; ++i) {
    handler_.onDirectoryMutationEvent(settings_, "/d" + std::to_string(i), true, true);
  }
  const auto keys = dirs_.keys();
  EXPECT_EQ(keys.size(), 150u);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "/first"), 1);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "/second"), 0);  // the least recent went instead
}

// The pending paths are not drained within a case, so the count grows 1, 2, 3 and so on. With a
// batch of 3, five paths flush at counts 3, 4 and 5, which is three flushes, while two paths never
// flush. A batch of 1, 0 or -1 flushes on each accepted path. The repeated call for an already
// pending path inserts nothing and flushes nothing.
TEST_F(EventHandling, FullBatchStartsAFlushPerAcceptedPath) {
  struct Case {
    std::int64_t batch;
    int paths;
    int expectedFlushes;
  };
  const std::vector<Case> cases = {{1, 3, 3}, {0, 3, 3}, {-1, 3, 3}, {3, 2, 0}, {3, 5, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE("cmd_batch_size " + std::to_string(c.batch));
    flushes_ = 0;
    settings_.CommandBatchSize = c.batch;
    for (int i = 0; i < c.paths; ++i) {
      handler_.onFileMutationEvent(settings_, "/p" + std::to_string(i), true);
      // Already pending: no insert.
      handler_.onFileMutationEvent(settings_, "/p" + std::to_string(i), true);
    }
    EXPECT_EQ(flushes_, c.expectedFlushes);
    // Drains the queue so the next case counts up from empty.
    pendingNow();
  }
}

// The capture from the real audit daemon, its events handled one after the other in stream order.
TEST_F(EventHandling, CapturedStream) {
  std::ifstream in(std::string(QUELBY_SOURCE_DIR) + "/tests/data/audit_capture.log",
                   std::ios::binary);
  ASSERT_TRUE(in);
  auparse::PendingEvents assembler;
  auparse::EventQueue events(64);
  // All lines are fed before any event is handled, so the handler sees the events in the order the
  // queue hands them out.
  for (std::string line; std::getline(in, line);) FeedLine(assembler, line, events);
  settings_.SyscallSampling = true;
  while (auto event = events.TryTake()) handle(*event);

  const std::string w = "/srv/quelby-fixture/watched/";
  // reports/q3.txt and archive/draft.txt are covered by the directories made just before them;
  // the second write to notes.txt finds it pending; the unlinkat is discarded.
  EXPECT_EQ(pendingNow(), (SyncMap{{w + "notes.txt", {false, true, false}},
                                   {w + "reports", {true, true, true}},
                                   {w + "notes-old.txt", {false, false, false}},
                                   {w + "archive", {true, false, false}}}));
  // Only one execution in the capture passes the uid and success checks.
  EXPECT_EQ(processStarts_, (std::vector<ProcessStart>{{6148, 6142, 1500}}));
  // The daemon-start record and the user-space records have no end-of-event record.
  EXPECT_EQ(daemonStarts_, 0);
  EXPECT_EQ(nonZeroCounters(tel_), (std::map<std::string, std::uint64_t>{
                                       {"audit_records", 59},
                                       {"external_events", 1},
                                       {"file_mutation_events", 8},
                                       {"file_mutation_events_dropped", 1},
                                       {"internal_audit_events", 1},
                                       {"process_events", 2},
                                   }));
  EXPECT_EQ(tel_.syscallCounts(),
            (std::map<std::string, std::uint64_t>{
                {"execve", 2}, {"mkdir", 1}, {"openat", 4}, {"renameat2", 2}, {"unlinkat", 1}}));
  EXPECT_EQ(lastHeardNames(tel_), (std::set<std::string>{"external", "internal_audit"}));
}

// Pure string work on the path: "." and empty components drop out, ".." removes the previous
// component but stops at the root, and a name with no slash has "." as parent.
TEST(ParentPath, IsLexicalAndClean) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/d/f", "/d"},      {"/f", "/"},    {"f", "."},      {"", "."},    {"/d//e/./f", "/d/e"},
      {"/d/e/../f", "/d"}, {"/../f", "/"}, {"a/b/", "a/b"}, {"d/f", "d"}, {"//f", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parentPath(in), out) << in;
}

TEST(EventPredicates, DaemonStartAndIncomplete) {
  auto start = EventLines().daemonStart().complete();
  EXPECT_TRUE(isAuditDaemonStartEvent(start));
  EXPECT_FALSE(isIncompleteEvent(start));
  // Built without an EOE record, so the event is still incomplete.
  auto plain = EventLines().syscall(kOpenat, true, "").incomplete();
  EXPECT_FALSE(isAuditDaemonStartEvent(plain));
  EXPECT_TRUE(isIncompleteEvent(plain));
  plain.Records[0].Type = "daemon_start";  // the type compares case-sensitively
  EXPECT_FALSE(isAuditDaemonStartEvent(plain));
}

// Handlers and flushes at once: every accepted path lands in exactly one batch.
TEST(PendingSyncsRace, EveryPathTakenByExactlyOneFlush) {
  PendingSyncs pending(16);
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 5000;
  std::atomic<int> writersLeft{kWriters};
  std::mutex batchesMu;
  std::vector<SyncMap> batches;
  auto takeOne = [&] {
    auto b = pending.take(16).merged();
    std::lock_guard lock(batchesMu);
    batches.push_back(std::move(b));
  };
  {
    // The jthreads join at the end of this scope, so the final take runs only after every insert.
    std::vector<std::jthread> threads;
    threads.reserve(kWriters + 1);
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < kPerWriter; ++i) {
          const std::string p = "/w" + std::to_string(w) + "/" + std::to_string(i);
          // Paths are unique per writer, so checking and then inserting cannot queue the same path
          // twice.
          if (!pending.contains(p)) {
            if (pending.insert(p, {false, true, false}) >= 100) takeOne();
          }
        }
        --writersLeft;
      });
    }
    threads.emplace_back([&] {
      while (writersLeft > 0) takeOne();
    });
  }
  takeOne();  // the shutdown flush
  std::map<std::string, int> seen;
  for (const auto& b : batches) {
    for (const auto& [path, scope] : b) ++seen[path];
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kPerWriter));
  for (const auto& [path, n] : seen) ASSERT_EQ(n, 1) << path;
}

}  // namespace
}  // namespace quelby
