#include "auparse/auparse.h"

#include <algorithm>

#include "util/path.h"

namespace auparse {
namespace {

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

namespace {

// What a spare event or record may keep of its earlier use; larger storage is released, so that
// one huge event costs its memory only while it exists.
constexpr std::size_t kSpareTextBytes = 256;
constexpr std::size_t kSpareRecordSlots = 16;

void clearText(std::string& s) {
  if (s.capacity() > kSpareTextBytes) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

// Decimal digits without a leading zero (but "0"), at most `maxDigits` of them.
bool plainDecimal(std::string_view s, std::size_t maxDigits, std::uint64_t& value) {
  if (s.empty() || s.size() > maxDigits || (s.size() > 1 && s[0] == '0')) return false;
  value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

std::size_t PendingEvents::NumericIdHash::operator()(const NumericId& id) const noexcept {
  // The map mixes the bits further.
  return static_cast<std::size_t>(id.seconds * 0x9E3779B97F4A7C15ULL ^ id.millisAndSerial);
}

bool PendingEvents::numericId(std::string_view id, NumericId& out) {
  // <seconds>.<3 digits>:<serial>, the numbers without leading zeros: exactly one text for each
  // pair of numbers. The bounds keep millis * 10^16 + serial within 64 bits.
  constexpr std::uint64_t kSerialLimit = 10'000'000'000'000'000ULL;  // 10^16
  const std::size_t dot = id.find('.');
  if (dot == std::string_view::npos || id.size() < dot + 5 || id[dot + 4] != ':') return false;
  std::uint64_t seconds = 0;
  std::uint64_t serial = 0;
  if (!plainDecimal(id.substr(0, dot), 19, seconds) ||
      !plainDecimal(id.substr(dot + 5), 16, serial)) {
    return false;
  }
  std::uint64_t millis = 0;
  for (char c : id.substr(dot + 1, 3)) {
    if (c < '0' || c > '9') return false;
    millis = millis * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = {seconds, millis * kSerialLimit + serial};
  return true;
}

PendingEvents::PendingEvents(const quelby::Clock* clock, std::size_t maxPending,
                             std::chrono::nanoseconds maxAge)
    : clock_(clock != nullptr ? clock : &quelby::SystemClock()),
      maxPending_(maxPending),
      maxAge_(maxAge) {}

PendingEvents::~PendingEvents() = default;

PendingEvents::Entry* PendingEvents::lookup(std::string_view id, NumericId& number,
                                            bool& numeric) const {
  numeric = numericId(id, number);
  if (numeric) {
    const auto it = byNumber_.find(number);
    return it == byNumber_.end() ? nullptr : it->second;
  }
  const auto it = byText_.find(id);
  return it == byText_.end() ? nullptr : it->second;
}

PendingEvents::Entry& PendingEvents::insert(std::string_view id, const NumericId& number,
                                            bool numeric) {
  Entry* e = nullptr;
  if (freeEntries_.empty()) {
    e = &entries_.emplace_back();
  } else {
    e = freeEntries_.back();
    freeEntries_.pop_back();
  }
  e->event = spareEvent();
  e->event.AuditEventId.assign(id);
  e->numeric = numeric;
  e->number = number;
  if (numeric) {
    byNumber_.emplace(number, e);
  } else {
    byText_.emplace(std::string(id), e);
  }
  return *e;
}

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

void PendingEvents::release(Entry& e) {
  unlink(e);
  if (e.numeric) {
    byNumber_.erase(e.number);
  } else {
    byText_.erase(byText_.find(std::string_view(e.event.AuditEventId)));
  }
  freeEntries_.push_back(&e);
}

void PendingEvents::drop(Entry& e) {
  release(e);
  keepSpare(std::move(e.event));
}

void PendingEvents::keepSpare(AuditEvent&& event) {
  if (spareEvents_.size() < kSpareEvents) spareEvents_.push_back(std::move(event));
}

AuditEvent PendingEvents::spareEvent() {
  if (spareEvents_.empty()) {
    quelby::MutexLock lock(returnedMu_);
    spareEvents_.swap(returned_);
  }
  if (spareEvents_.empty()) return {};
  AuditEvent e = std::move(spareEvents_.back());
  spareEvents_.pop_back();
  // Its records become the storage of the records to come.
  for (Record& r : e.Records) {
    if (spareRecords_.size() >= kSpareRecords) break;
    for (std::string* text : {&r.eventId, &r.Type, &r.Cwd, &r.Name, &r.NameType}) {
      if (text->capacity() > kSpareTextBytes) std::string().swap(*text);
    }
    spareRecords_.push_back(std::move(r));
  }
  if (e.Records.capacity() > kSpareRecordSlots) {
    std::vector<Record>().swap(e.Records);
  } else {
    e.Records.clear();
  }
  clearText(e.AuditEventId);
  clearText(e.syscallNameCache);
  e.Timestamp = kNoInstant;
  e.IsComplete = e.IsFileMonitor = e.IsProcessMonitor = e.IsInternalAudit = false;
  e.syscallNumberCache = 0;
  return e;
}

void PendingEvents::nextRecord() {
  if (spareRecords_.empty()) {
    parsed_ = Record{};
    return;
  }
  parsed_ = std::move(spareRecords_.back());
  spareRecords_.pop_back();
}

std::optional<AuditEvent> PendingEvents::Add(std::string_view line) {
  if (line.empty()) return std::nullopt;
  quelby::MutexLock lock(mu_);
  if (!parseRecord(line, parsed_).empty()) return std::nullopt;
  const Record& record = parsed_;
  const bool endOfEvent = record.Type == "EOE";
  NumericId number;
  bool numeric = false;
  Entry* entry = lookup(record.eventId, number, numeric);
  std::optional<AuditEvent> complete;
  AuditEvent* event = nullptr;
  if (entry == nullptr) {
    // An EOE record alone is a whole event: it never waits.
    if (endOfEvent) {
      complete.emplace(spareEvent());
      complete->AuditEventId.assign(record.eventId);
      complete->Timestamp = record.timestamp;
      event = &*complete;
    } else {
      while (pendingCount() > 0 && pendingCount() >= maxPending_) {
        drop(*oldest_);
        ++evicted_;
      }
      if (maxPending_ == 0) {
        ++evicted_;
        return std::nullopt;
      }
      Entry& e = insert(record.eventId, number, numeric);
      e.event.Timestamp = record.timestamp;
      // How late the record came by its header, read once: a later step of the wall clock does
      // not change it. A header ahead of the wall clock counts as on time.
      const auto wallNow = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->wall());
      std::chrono::nanoseconds late{0};
      if (record.timestamp != kNoInstant && record.timestamp < wallNow) {
        late = record.timestamp < wallNow - maxAge_ ? maxAge_ : wallNow - record.timestamp;
      }
      e.expires = clock_->steady() + (maxAge_ - late);
      // Never before an event seen earlier: the sweep stops at the first one not expired.
      if (newest_ != nullptr) e.expires = std::max(e.expires, newest_->expires);
      append(e);
      entry = &e;
    }
  }
  if (entry != nullptr) event = &entry->event;
  event->IsFileMonitor |= record.IsFileMonitor;
  event->IsProcessMonitor |= record.IsProcessMonitor;
  event->IsInternalAudit |= record.IsInternalAudit;
  event->Records.push_back(std::move(parsed_));
  nextRecord();
  if (!endOfEvent) return std::nullopt;
  if (entry != nullptr) {
    release(*entry);
    complete.emplace(std::move(entry->event));
  }
  complete->IsComplete = true;
  return complete;
}

void PendingEvents::Recycle(std::vector<AuditEvent>& events) {
  {
    quelby::MutexLock lock(returnedMu_);
    for (AuditEvent& e : events) {
      if (returned_.size() >= kSpareEvents) break;
      returned_.push_back(std::move(e));
    }
  }
  // The events beyond the bound are freed here, outside the lock.
  events.clear();
}

void PendingEvents::Recycle(AuditEvent&& event) {
  quelby::MutexLock lock(returnedMu_);
  if (returned_.size() < kSpareEvents) returned_.push_back(std::move(event));
}

std::uint64_t PendingEvents::CleanStaleEvents() {
  quelby::MutexLock lock(mu_);
  const auto now = clock_->steady();
  std::uint64_t removed = 0;
  // Expiry follows the order seen: the walk ends at the first event not expired.
  while (oldest_ != nullptr && now > oldest_->expires) {
    drop(*oldest_);
    ++removed;
  }
  return removed;
}

std::uint64_t PendingEvents::TakeEvicted() {
  quelby::MutexLock lock(mu_);
  return std::exchange(evicted_, 0);
}

void PendingEvents::setLimits(std::size_t maxPending, std::chrono::nanoseconds maxAge) {
  quelby::MutexLock lock(mu_);
  maxPending_ = maxPending;
  maxAge_ = maxAge;
}

std::size_t PendingEvents::size() const {
  quelby::MutexLock lock(mu_);
  return pendingCount();
}

std::optional<AuditEvent> PendingEvents::find(std::string_view id) const {
  quelby::MutexLock lock(mu_);
  NumericId number;
  bool numeric = false;
  const Entry* e = lookup(id, number, numeric);
  if (e == nullptr) return std::nullopt;
  return e->event;
}

}  // namespace auparse
