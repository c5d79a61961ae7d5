#include "auparse/auparse.h"

#include <algorithm>

#include "util/path.h"

namespace auparse {
namespace {

Instant systemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Replaces every "//" by "/", left to right without overlap.
std::string collapseDoubleSlashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '/') ++i;
  }
  return out;
}

}  // namespace

PendingEvents gPendingEvents;

std::string resolvePath(std::string_view cwd, std::string_view name) {
  if (name.starts_with('/')) return collapseDoubleSlashes(name);
  std::string joined;
  joined.reserve(cwd.size() + 1 + name.size());
  joined.append(cwd).append("/").append(name);
  return collapseDoubleSlashes(quelby::CleanPath(joined));
}

const Record* AuditEvent::firstSyscall() const {
  for (const Record& r : Records) {
    if (r.Type == "SYSCALL") return &r;
  }
  return nullptr;
}

std::pair<std::int64_t, std::string> AuditEvent::GetSyscall() {
  if (syscallNumberCache > 0) return {syscallNumberCache, syscallNameCache};
  const Record* r = firstSyscall();
  syscallNumberCache = r ? r->Syscall : 0;
  if (!r || r->Arch == 0 || r->Syscall == 0) return {syscallNumberCache, {}};
  // An unknown code has no name, and the empty name no table.
  const SyscallTable* table = findSyscallTable(findArchName(static_cast<std::uint32_t>(r->Arch)));
  std::string_view name = table ? table->Name(r->Syscall) : std::string_view{};
  if (name.empty()) return {syscallNumberCache, {}};
  syscallNameCache.assign(name);
  return {syscallNumberCache, syscallNameCache};
}

std::optional<bool> AuditEvent::GetSyscallSuccess() const {
  const Record* r = firstSyscall();
  if (!r) return std::nullopt;
  return r->Success;
}

ProcessContext AuditEvent::GetProcessContext() const {
  const Record* r = firstSyscall();
  if (!r) return {};
  return {r->Pid, r->Ppid, r->Uid};
}

bool AuditEvent::IsRenameEvent() {
  if (!IsComplete) return false;
  const std::string name = GetSyscall().second;
  return name == "rename" || name == "renameat" || name == "renameat2";
}

bool AuditEvent::IsDirectoryCreationEvent() {
  if (!IsComplete) return false;
  const std::string name = GetSyscall().second;
  return name == "mkdir" || name == "mkdirat";
}

std::vector<MutatedPath> AuditEvent::GetFilePaths() const {
  std::vector<MutatedPath> result;
  if (!IsComplete || Records.empty()) return result;
  std::string_view cwd;
  std::vector<const Record*> paths;
  for (const Record& r : Records) {
    if (r.Type == "CWD") {
      cwd = r.Cwd;
    } else if (r.Type == "PATH") {
      paths.push_back(&r);
    }
  }
  if (cwd.empty() || paths.empty()) return result;
  const Record* parent = nullptr;
  for (const Record* p : paths) {
    if (p->NameType == "PARENT") {
      if (!parent && !p->Name.empty()) parent = p;
      continue;
    }
    // An item without a name (an object reached through a descriptor) names no path: joined
    // to the working directory it would name that directory instead.
    if (p->Name.empty()) continue;
    result.push_back(
        {resolvePath(cwd, p->Name), p->NameType == "DELETE", (p->Mode & kModeDir) != 0});
  }
  // Only the parent directory was recorded (e.g. a failed lookup): report that one.
  if (result.empty() && parent) {
    result.push_back({resolvePath(cwd, parent->Name), false, (parent->Mode & kModeDir) != 0});
  }
  return result;
}

PendingEvents::PendingEvents(Clock now, std::size_t maxPending, std::chrono::nanoseconds maxAge)
    : now_(now ? std::move(now) : Clock(systemNow)), maxPending_(maxPending), maxAge_(maxAge) {}

PendingEvents::~PendingEvents() = default;

void PendingEvents::unlink(Entry& e) {
  (e.older ? e.older->newer : oldest_) = e.newer;
  (e.newer ? e.newer->older : newest_) = e.older;
  e.older = e.newer = nullptr;
}

void PendingEvents::append(Entry& e) {
  e.older = newest_;
  e.newer = nullptr;
  (newest_ ? newest_->newer : oldest_) = &e;
  newest_ = &e;
}

void PendingEvents::drop(Entry& e) {
  unlink(e);
  // Found first: the key to erase by lives in the node that goes.
  events_.erase(events_.find(*e.id));
}

std::optional<AuditEvent> PendingEvents::Add(std::string_view line) {
  if (line.empty()) return std::nullopt;
  ParseResult parsed = parseRecord(line);
  if (!parsed.error.empty()) return std::nullopt;
  Record& record = parsed.record;
  const bool endOfEvent = record.Type == "EOE";
  std::lock_guard lock(mu_);
  auto it = events_.find(record.eventId);
  if (it == events_.end()) {
    // An EOE record alone is a whole event: it never waits.
    if (endOfEvent) {
      std::optional<AuditEvent> complete(std::in_place);
      complete->AuditEventId = record.eventId;
      complete->Timestamp = record.timestamp;
      complete->IsComplete = true;
      complete->Records.push_back(std::move(record));
      return complete;
    }
    while (!events_.empty() && events_.size() >= maxPending_) {
      drop(*oldest_);
      ++evicted_;
    }
    if (maxPending_ == 0) {
      ++evicted_;
      return std::nullopt;
    }
    it = events_.try_emplace(record.eventId).first;
    Entry& e = it->second;
    e.id = &it->first;
    e.event.Timestamp = record.timestamp;
    // Kept in the order seen even when the clock steps back, so the sweep can stop early.
    e.firstSeen = newest_ ? std::max(now_(), newest_->firstSeen) : now_();
    // A header ahead of the moment it was seen counts, but only up to maxAge ahead.
    const Instant from = std::clamp(record.timestamp, e.firstSeen, e.firstSeen + maxAge_);
    e.expires = from + maxAge_;
    append(e);
  }
  Entry& entry = it->second;
  AuditEvent& event = entry.event;
  event.IsFileMonitor |= record.IsFileMonitor;
  event.IsProcessMonitor |= record.IsProcessMonitor;
  event.IsInternalAudit |= record.IsInternalAudit;
  event.Records.push_back(std::move(record));
  if (!endOfEvent) return std::nullopt;
  unlink(entry);
  auto node = events_.extract(it);
  std::optional<AuditEvent> complete(std::move(node.mapped().event));
  complete->AuditEventId = std::move(node.key());
  complete->IsComplete = true;
  return complete;
}

void PendingEvents::Receive(std::string_view line, EventQueue& events) {
  // The hand-off happens after Add has released the lock: the sweep runs on the thread that
  // drains this queue.
  if (auto complete = Add(line)) events.Put(std::move(*complete));
}

std::uint64_t PendingEvents::CleanStaleEvents() {
  std::lock_guard lock(mu_);
  const Instant now = now_();
  std::uint64_t removed = 0;
  // Every event expires at least maxAge after it was first seen: the walk ends at the first one
  // seen too recently to have expired, and passes over only the few whose header lay ahead.
  for (Entry* e = oldest_; e != nullptr && now - maxAge_ > e->firstSeen;) {
    Entry* next = e->newer;
    if (now > e->expires) {
      drop(*e);
      ++removed;
    }
    e = next;
  }
  return removed;
}

std::uint64_t PendingEvents::TakeEvicted() {
  std::lock_guard lock(mu_);
  return std::exchange(evicted_, 0);
}

void PendingEvents::setLimits(std::size_t maxPending, std::chrono::nanoseconds maxAge) {
  std::lock_guard lock(mu_);
  maxPending_ = maxPending;
  maxAge_ = maxAge;
}

std::size_t PendingEvents::size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

std::optional<AuditEvent> PendingEvents::find(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = events_.find(std::string(id));
  if (it == events_.end()) return std::nullopt;
  AuditEvent copy = it->second.event;
  copy.AuditEventId = it->first;
  return copy;
}

void Receive(std::string_view line, EventQueue& events) {
  gPendingEvents.Receive(line, events);
}

std::uint64_t CleanStaleEvents() {
  return gPendingEvents.CleanStaleEvents();
}

}  // namespace auparse
