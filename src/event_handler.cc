/*
 * Dispatches each audit event to exactly one handling path by testing completeness, a daemon-start
 * record and the three monitor flags in a fixed order, counting each case in telemetry. File
 * changes become targeted syncs in the pending set, with a directory-creation cache that lets
 * files inside a fresh, still-pending directory be skipped; a flush starts once the batch size is
 * reached. Successful execve calls by accounts at or above the minimum uid become process-start
 * notices.
 */
#include "event_handler.h"

#include <utility>

#include "util/path.h"

namespace quelby {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// now + secs, pinned to the clock's range instead of overflowing.
SteadyTime addSeconds(SteadyTime now, std::int64_t secs) {
  using Rep = SteadyTime::duration::rep;
  // Ticks per second of the steady clock, e.g. 1000000000 with a nanosecond duration; the multiply
  // and add below are checked, so a huge TTL saturates at max() (or min() for a negative one)
  // instead of wrapping.
  constexpr Rep kPerSec =
      std::chrono::duration_cast<SteadyTime::duration>(std::chrono::seconds(1)).count();
  const Rep base = now.time_since_epoch().count();
  Rep delta = 0;
  if (__builtin_mul_overflow(secs, kPerSec, &delta)) {
    return secs > 0 ? SteadyTime::max() : SteadyTime::min();
  }
  Rep sum = 0;
  if (__builtin_add_overflow(base, delta, &sum)) {
    return delta > 0 ? SteadyTime::max() : SteadyTime::min();
  }
  return SteadyTime(SteadyTime::duration(sum));
}

}  // namespace

bool isIncompleteEvent(const auparse::AuditEvent& event) {
  return !event.IsComplete;
}

bool isAuditDaemonStartEvent(const auparse::AuditEvent& event) {
  for (const auto& r : event.Records) {
    if (r.Type == "DAEMON_START") return true;
  }
  return false;
}

std::string parentPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // A bare name has no slash, so the empty text is cleaned; for "/x" the slash is at 0 and "/" is
  // kept, giving the root.
  if (slash == std::string_view::npos) return CleanPath("");
  return CleanPath(path.substr(0, slash + 1));
}

void EventHandler::onAuditEvent(auparse::AuditEvent& event) {
  Telemetry& t = *d_.telemetry;
  t.incrementAuditRecordsBy(event.Records.size());

  // The tests run in this order and the first match returns, so an event carrying several flags is
  // handled only by the earliest branch.
  if (isIncompleteEvent(event)) {
    t.incrementIncompleteEvents();
    return;
  }
  if (isAuditDaemonStartEvent(event)) {
    t.incrementDaemonStartEvents();
    if (d_.notifier.daemonStart) {
      // The failure callback captures the telemetry pointer rather than the handler, since it runs
      // whenever the publish fails, not necessarily during this call.
      d_.notifier.daemonStart([tel = d_.telemetry] { tel->incrementRpcPublishErrors(); });
    }
    return;
  }
  if (event.IsInternalAudit) {
    t.incrementInternalAuditEvents();
    t.recordLastHeard("internal_audit");
    return;
  }
  if (event.IsProcessMonitor) {
    t.incrementProcessAuditEvents();
    syscallSampling(*d_.settings(), event);
    onProcessStartEvent(event);
    return;
  }
  if (event.IsFileMonitor) {
    // Counted before the switch is tested, so the report shows traffic while the feature is off.
    t.incrementFileMutationEvents();
    // One snapshot is taken and passed to every step below, so a settings change during the event
    // cannot mix two configurations.
    const auto s = d_.settings();
    if (!s->Enabled) return;
    syscallSampling(*s, event);
    if (!isFileMutationEventOfInterest(*s, event)) {
      t.incrementFileMutationEventsDropped();
      return;
    }
    routeFileMutation(*s, event);
    return;
  }
  t.recordLastHeard("external");
  t.incrementExternalEvents();
}

void EventHandler::syscallSampling(const AuditdSettings& s, auparse::AuditEvent& event) {
  if (!s.SyscallSampling) return;
  auto [number, name] = event.GetSyscall();
  if (!name.empty()) {
    d_.telemetry->recordSyscall(name);
  } else if (number > 0) {
    d_.telemetry->recordSyscall("unknown_" + std::to_string(number));
  }
}

bool isFileMutationEventOfInterest(const AuditdSettings& s, auparse::AuditEvent& event) {
  if (!event.IsFileMonitor) return false;
  // An unknown outcome (no value) lets the event through; only an explicit failure drops it.
  if (auto ok = event.GetSyscallSuccess(); ok.has_value() && !*ok) return false;
  if (!s.DiscardedSyscalls.empty()) {
    const auto name = event.GetSyscall().second;
    if (!name.empty() && s.DiscardedSyscalls.Contains(name)) return false;
  }
  return true;
}

void EventHandler::routeFileMutation(const AuditdSettings& s, auparse::AuditEvent& event) {
  // Directory creation wins over rename, and deletions are never synced. A created directory is
  // synced as delta and shallow, a renamed directory in full and deep, a renamed file whole, and
  // any other path as a delta.
  const bool dirCreation = event.IsDirectoryCreationEvent();
  const bool rename = !dirCreation && event.IsRenameEvent();
  for (const auto& p : event.GetFilePaths()) {
    if (p.IsDeletion) continue;
    if (dirCreation) {
      onDirectoryMutationEvent(s, p.Path, true, true);
    } else if (rename && p.IsDir) {
      onDirectoryMutationEvent(s, p.Path, false, false);
    } else if (rename) {
      onFileMutationEvent(s, p.Path, false);
    } else {
      // Whatever the mode says, a change by another call is synced as a file.
      onFileMutationEvent(s, p.Path, true);
    }
  }
}

void EventHandler::onDirectoryMutationEvent(const AuditdSettings& s, const std::string& path,
                                            bool isDelta, bool isShallow) {
  // A path already pending is left alone, and its cache expiry is not refreshed.
  if (d_.pending->contains(path)) return;
  d_.dirCreations->add(path, addSeconds(d_.clock->steady(), s.DirectoryCreationTTLSecs));
  enqueueTargetedSync(s, path, SyncScope{true, isDelta, isShallow});
}

void EventHandler::onFileMutationEvent(const AuditdSettings& s, const std::string& path,
                                       bool isDelta) {
  if (d_.pending->contains(path)) return;
  // A file directly inside a freshly made directory is covered by that directory's sync, but only
  // while that sync waits: once it is written, the main agent syncs the directory as it is then,
  // and a file made after that must be reported for itself.
  const std::string parent = parentPath(path);
  // Skips only while all three hold: the parent is cached, its expiry still lies ahead, and its
  // own sync is still pending.
  if (auto expiry = d_.dirCreations->get(parent);
      expiry && d_.clock->steady() < *expiry && d_.pending->contains(parent)) {
    return;
  }
  enqueueTargetedSync(s, path, SyncScope{false, isDelta, false});
}

void EventHandler::enqueueTargetedSync(const AuditdSettings& s, const std::string& path,
                                       SyncScope scope) {
  const std::size_t count = d_.pending->insert(path, scope);
  const std::int64_t batch = s.CommandBatchSize;
  // A batch size of 0 or below flushes after every insert; with 100, the insert that brings the
  // returned count to 100 starts a flush.
  if (batch <= 0 || count >= static_cast<std::uint64_t>(batch)) d_.startFlush();
}

void EventHandler::onProcessStartEvent(auparse::AuditEvent& event) {
  if (auto ok = event.GetSyscallSuccess(); ok.has_value() && !*ok) return;
  const auto name = event.GetSyscall().second;
  if (name != "execve" && name != "execveat") return;
  const auto ctx = event.GetProcessContext();
  if (ctx.Pid < 1) return;
  const OsAccountIds ids = d_.accountIds();
  // Compared as the kernel's 32-bit id, signed: the unset id 4294967295 reads as -1 and is left
  // out.
  const auto uid32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(ctx.Uid));
  if (uid32 < ids.UidMin) return;
  if (d_.notifier.processStart) d_.notifier.processStart(ctx.Pid, ctx.Ppid, ctx.Uid);
}

}  // namespace quelby
