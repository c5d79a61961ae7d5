// Feeds arbitrary bytes to the parser and the assembler: no input may crash or hang them. The
// field reader's promises are checked on every line. The lines are views into the input, which
// is gone after each run: an assembler that kept any of it would read freed memory.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auparse/auparse.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

// Fields come in order, inside the line, with names free of separators and "=", quoted values
// free of quotes, unquoted values free of separators; a record's type is its leading field.
void checkFields(std::string_view line, const auparse::ParseResult& parsed) {
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  auto inside = [&](std::string_view v) {
    return v.empty() || (v.data() >= begin && v.data() + v.size() <= end);
  };
  auparse::FieldReader reader(line);
  const char* last = begin;
  std::size_t count = 0;
  for (auparse::Field f; reader.next(f);) {
    require(++count <= line.size());
    require(inside(f.name) && inside(f.value));
    require(f.name.find_first_of(" \x1d=") == std::string_view::npos);
    require(f.name.empty() || f.name.data() >= last);
    if (!f.name.empty()) last = f.name.data() + f.name.size();
    if (f.quoted) {
      require(f.value.find('"') == std::string_view::npos);
    } else {
      require(f.value.find_first_of(" \x1d") == std::string_view::npos);
      require(f.value != "(null)" && f.value != "?");
    }
    (void)auparse::decodeValue(f);
  }
  if (parsed.error.empty()) {
    std::string_view rest = line;
    if (rest.starts_with("node=")) rest.remove_prefix(rest.find_first_of(" \x1d") + 1);
    const std::string lead = "type=" + parsed.record.Type;
    require(rest.starts_with(lead));
    require(rest.size() == lead.size() || rest[lead.size()] == ' ' || rest[lead.size()] == '\x1d');
  }
}

// A clock that moves one second each time it is read, so that two assemblers fed the same lines
// see the same times and the sweep has something to remove.
class SteppingClock final : public quelby::Clock {
 public:
  SteadyTime steady() const override { return SteadyTime(std::chrono::seconds(++t_)); }
  WallTime wall() const override { return WallTime(std::chrono::seconds(t_)); }

 private:
  mutable std::int64_t t_ = 0;
};

void requireSameEvent(const auparse::AuditEvent& a, const auparse::AuditEvent& b) {
  require(a.AuditEventId == b.AuditEventId && a.Timestamp == b.Timestamp &&
          a.Records == b.Records && a.IsComplete == b.IsComplete &&
          a.IsFileMonitor == b.IsFileMonitor && a.IsProcessMonitor == b.IsProcessMonitor &&
          a.IsInternalAudit == b.IsInternalAudit && a.syscallNumberCache == b.syscallNumberCache &&
          a.syscallNameCache == b.syscallNameCache);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The same lines go to an assembler that is given every handled event back and to one that
  // never is: reused storage must not change any event.
  static SteppingClock reusingClock;
  static SteppingClock freshClock;
  static auparse::PendingEvents reusing(&reusingClock);
  static auparse::PendingEvents fresh(&freshClock);

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);

    auparse::ParseResult parsed = auparse::parseRecord(line);
    checkFields(line, parsed);
    if (parsed.error.empty()) {
      (void)auparse::extractHeader(line);
      (void)auparse::resolvePath(parsed.record.Cwd, parsed.record.Name);
    }
    auto event = reusing.Add(line);
    const auto reference = fresh.Add(line);
    require(event.has_value() == reference.has_value());
    if (event) {
      requireSameEvent(*event, *reference);
      (void)event->GetSyscall();
      (void)event->GetSyscallSuccess();
      (void)event->GetProcessContext();
      (void)event->IsRenameEvent();
      (void)event->IsDirectoryCreationEvent();
      (void)event->GetFilePaths();
      reusing.Recycle(std::move(*event));
    }
    start = end + 1;
  }
  require(reusing.size() == fresh.size());
  require(reusing.TakeEvicted() == fresh.TakeEvicted());
  // Keeps the pending map from growing without bound across inputs.
  if (reusing.size() > 10000) require(reusing.CleanStaleEvents() == fresh.CleanStaleEvents());
  return 0;
}
