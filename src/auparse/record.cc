#include "auparse/record.h"

#include <array>
#include <cstddef>
#include <limits>

namespace auparse {
namespace {

constexpr char kGroupSeparator = '\x1d';

bool isSeparator(char c) {
  return c == ' ' || c == kGroupSeparator;
}

struct RecordType {
  std::string_view value;  // of the leading "type=" field
  std::string_view name;
};

constexpr std::array<RecordType, 5> kRecordTypes = {{
    {"SYSCALL", "SYSCALL"},
    {"CWD", "CWD"},
    {"PATH", "PATH"},
    {"EOE", "EOE"},
    {"DAEMON_START", "DAEMON_START"},
}};
constexpr std::size_t kSyscall = 0, kCwd = 1, kPath = 2;

// Index into kRecordTypes of the line's type, or kRecordTypes.size(). Only the leading field
// counts (after the "node=" field that a daemon naming its host puts first): the type of a record
// is never taken from text further on, which may be a user's.
std::size_t recordTypeOf(std::string_view line) {
  auto token = [&line] {
    std::size_t end = 0;
    while (end < line.size() && !isSeparator(line[end])) ++end;
    const std::string_view t = line.substr(0, end);
    line.remove_prefix(end < line.size() ? end + 1 : end);
    return t;
  };
  std::string_view t = token();
  if (t.starts_with("node=")) t = token();
  constexpr std::string_view kPrefix = "type=";
  if (!t.starts_with(kPrefix)) return kRecordTypes.size();
  t.remove_prefix(kPrefix.size());
  for (std::size_t i = 0; i < kRecordTypes.size(); ++i) {
    if (t == kRecordTypes[i].value) return i;
  }
  return kRecordTypes.size();
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Signed integer in `base` with an optional sign; 0 when malformed, the nearest limit when out
// of range. A bad number must never reject the record it came from.
std::int64_t parseInt(std::string_view s, int base) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // Up to 15 digits stay far inside 64 bits in base 10 or 16: no range test per digit. Nearly
  // every number in the stream is this short.
  if (s.size() <= 15) {
    std::uint64_t value = 0;
    for (char c : s) {
      const int d = digitValue(c);
      if (d >= base) return 0;
      value = value * static_cast<unsigned>(base) + static_cast<std::uint64_t>(d);
    }
    const auto v = static_cast<std::int64_t>(value);
    return negative ? -v : v;
  }
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : s) {
    int d = digitValue(c);
    if (d >= base) return 0;
    if (!overflow) {
      if (value > (kMaxMagnitude - static_cast<std::uint64_t>(d)) / static_cast<unsigned>(base)) {
        overflow = true;
      } else {
        value = value * static_cast<unsigned>(base) + static_cast<std::uint64_t>(d);
      }
    }
  }
  if (negative) {
    if (overflow) return std::numeric_limits<std::int64_t>::min();
    return value == kMaxMagnitude ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(value);
  }
  if (overflow || value >= kMaxMagnitude) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(value);
}

// Unsigned octal digits only; false when malformed or beyond 64 bits.
bool parseOctal(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return false;
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 3)) return false;
    value = (value << 3) | static_cast<std::uint64_t>(c - '0');
  }
  out = value;
  return true;
}

bool isHexString(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  for (char c : s) {
    if (digitValue(c) >= 16) return false;
  }
  return true;
}

char hexByte(char hi, char lo) {
  return static_cast<char>(digitValue(hi) * 16 + digitValue(lo));
}

// Compares the decoded form of a key with `want` without building a string: keys arrive on every
// SYSCALL line.
bool decodedEquals(std::string_view value, std::string_view want) {
  if (!isHexString(value)) return value == want;
  if (value.size() / 2 != want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (hexByte(value[2 * i], value[2 * i + 1]) != want[i]) return false;
  }
  return true;
}

Instant makeInstant(std::int64_t seconds, std::int64_t millis) {
  // Clamped: a nanosecond clock spans only about 292 years either side of 1970. The low end
  // stays above kNoInstant so that a parsed time always counts as set.
  constexpr std::int64_t kLo = std::numeric_limits<std::int64_t>::min() + 1;
  constexpr std::int64_t kHi = std::numeric_limits<std::int64_t>::max();
  std::int64_t carry = millis / 1000;
  std::int64_t rest = millis % 1000;
  if (rest < 0) {
    rest += 1000;
    --carry;
  }
  std::int64_t sec = 0;
  std::int64_t ns = 0;
  if (__builtin_add_overflow(seconds, carry, &sec)) {
    ns = seconds > 0 ? kHi : kLo;
  } else if (__builtin_mul_overflow(sec, std::int64_t{1'000'000'000}, &ns)) {
    ns = sec > 0 ? kHi : kLo;
  } else if (__builtin_add_overflow(ns, rest * 1'000'000, &ns)) {
    ns = kHi;  // rest is never negative
  } else if (ns < kLo) {
    ns = kLo;
  }
  return Instant(std::chrono::nanoseconds(ns));
}

}  // namespace

FileMode NewFileMode(std::uint64_t mode) {
  FileMode m = static_cast<FileMode>(mode & 0777);
  if (mode & 04000) m |= kModeSetuid;
  if (mode & 02000) m |= kModeSetgid;
  if (mode & 01000) m |= kModeSticky;
  switch (mode & 0170000) {
    case 0140000:
      m |= kModeSocket;
      break;
    case 0120000:
      m |= kModeSymlink;
      break;
    case 0060000:
      m |= kModeDevice;
      break;
    case 0040000:
      m |= kModeDir;
      break;
    case 0020000:
      m |= kModeCharDevice;
      break;
    case 0010000:
      m |= kModeNamedPipe;
      break;
    default:
      break;  // regular file and unknown types carry no type flag
  }
  return m;
}

std::string_view cleanValue(std::string_view value) {
  if (value == "?" || value == "(null)") return {};
  return value;
}

bool FieldReader::next(Field& field) {
  const std::size_t n = line_.size();
  while (pos_ < n) {
    while (pos_ < n && isSeparator(line_[pos_])) ++pos_;
    const std::size_t start = pos_;
    while (pos_ < n && line_[pos_] != '=' && !isSeparator(line_[pos_])) ++pos_;
    if (pos_ == n || line_[pos_] != '=') continue;  // no "=": not a field
    field.name = line_.substr(start, pos_ - start);
    ++pos_;
    if (pos_ < n && line_[pos_] == '"') {
      field.quoted = true;
      const std::size_t open = pos_ + 1;
      const std::size_t close = line_.find('"', open);
      if (close == std::string_view::npos) {
        field.value = {};  // unusable; the rest of the token is skipped below
      } else {
        field.value = line_.substr(open, close - open);
        pos_ = close + 1;
      }
      while (pos_ < n && !isSeparator(line_[pos_])) ++pos_;
    } else {
      field.quoted = false;
      const std::size_t open = pos_;
      while (pos_ < n && !isSeparator(line_[pos_])) ++pos_;
      field.value = cleanValue(line_.substr(open, pos_ - open));
    }
    return true;
  }
  return false;
}

Field findField(std::string_view line, std::string_view name) {
  FieldReader fields(line);
  Field f;
  while (fields.next(f)) {
    if (f.name == name) return f;
  }
  return {};
}

std::string_view extractValue(std::string_view line, std::string_view name) {
  return findField(line, name).value;
}

std::string decodeString(std::string_view value) {
  if (!isHexString(value)) return std::string(value);
  std::string out(value.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = hexByte(value[2 * i], value[2 * i + 1]);
  return out;
}

std::string decodeValue(const Field& field) {
  std::string out;
  decodeValue(field, out);
  return out;
}

void decodeValue(const Field& field, std::string& out) {
  const std::string_view v = field.value;
  if (field.quoted || !isHexString(v)) {
    out.assign(v);
    return;
  }
  out.resize(v.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = hexByte(v[2 * i], v[2 * i + 1]);
}

Header extractHeader(std::string_view line) {
  constexpr std::string_view kOpen = "audit(";
  std::string_view v = extractValue(line, "msg");
  if (!v.starts_with(kOpen)) return {};
  std::string_view rest = v.substr(kOpen.size());
  std::size_t close = rest.rfind(')');
  if (close == std::string_view::npos) return {};
  std::size_t dot = rest.find('.');
  std::size_t colon = rest.find(':');
  if (dot == std::string_view::npos || colon == std::string_view::npos || colon < dot) return {};
  std::int64_t seconds = parseInt(rest.substr(0, dot), 10);
  std::int64_t millis = parseInt(rest.substr(dot + 1, colon - dot - 1), 10);
  return Header{rest.substr(0, close), makeInstant(seconds, millis)};
}

namespace {

// Whether `key` is one of ours, compared as decoded text without building a string: keys arrive
// on every SYSCALL line.
void readKey(const Field& key, Record& r) {
  auto is = [&](std::string_view want) {
    return key.quoted ? key.value == want : decodedEquals(key.value, want);
  };
  if (is("quelby_filemon")) {
    r.IsFileMonitor = true;
  } else if (is("quelby_procmon")) {
    r.IsProcessMonitor = true;
  } else if (is("quelby_audit")) {
    r.IsInternalAudit = true;
  }
}

// One pass over the fields; the first field of each name counts, and the pass ends once every
// field the record uses was seen.
void readSyscall(std::string_view line, Record& r) {
  constexpr unsigned kArch = 1, kNr = 2, kPid = 4, kPpid = 8, kUid = 16, kSuccess = 32, kKey = 64;
  constexpr unsigned kAll = 127;
  unsigned seen = 0;
  std::string_view ppid;
  FieldReader fields(line);
  Field f;
  while (seen != kAll && fields.next(f)) {
    const std::string_view name = f.name;
    unsigned bit = 0;
    switch (name.size()) {  // most fields of the line are none of ours
      case 3:
        bit = name == "pid" ? kPid : name == "uid" ? kUid : name == "key" ? kKey : 0;
        break;
      case 4:
        bit = name == "arch" ? kArch : name == "ppid" ? kPpid : 0;
        break;
      case 7:
        bit = name == "syscall" ? kNr : name == "success" ? kSuccess : 0;
        break;
      default:
        break;
    }
    if (bit == 0 || (seen & bit) != 0) continue;
    seen |= bit;
    if (f.value.empty()) continue;
    switch (bit) {
      case kArch:
        r.Arch = parseInt(f.value, 16);
        break;
      case kNr:
        r.Syscall = parseInt(f.value, 10);
        break;
      case kPid:
        r.Pid = parseInt(f.value, 10);
        break;
      case kPpid:
        ppid = f.value;
        break;
      case kUid:
        r.Uid = parseInt(f.value, 10);
        break;
      case kSuccess:
        r.Success = f.value == "yes";
        break;
      default:
        readKey(f, r);
        break;
    }
  }
  // The parent only means something for a real process.
  if (r.Pid > 0 && !ppid.empty()) r.Ppid = parseInt(ppid, 10);
}

void readPath(std::string_view line, Record& r) {
  Field name, mode, nameType, objType;
  FieldReader fields(line);
  Field f;
  // objtype is needed only when nametype is unusable, so the pass may end before it.
  while ((name.name.empty() || mode.name.empty() || nameType.name.empty()) && fields.next(f)) {
    Field* slot = nullptr;
    if (f.name == "name") {
      slot = &name;
    } else if (f.name == "mode") {
      slot = &mode;
    } else if (f.name == "nametype") {
      slot = &nameType;
    } else if (f.name == "objtype") {
      slot = &objType;
    }
    if (slot && slot->name.empty()) *slot = f;
  }
  if (!name.value.empty()) decodeValue(name, r.Name);
  std::uint64_t m = 0;
  if (!mode.value.empty() && parseOctal(mode.value, m)) r.Mode = NewFileMode(m);
  if (!nameType.value.empty()) {
    decodeValue(nameType, r.NameType);
    return;
  }
  while (objType.name.empty() && fields.next(f)) {
    if (f.name == "objtype") objType = f;
  }
  if (!objType.value.empty()) decodeValue(objType, r.NameType);
}

// Every field back to zero; the texts keep their storage.
void reset(Record& r) {
  r.eventId.clear();
  r.timestamp = kNoInstant;
  r.Type.clear();
  r.Success = false;
  r.Arch = r.Syscall = r.Uid = r.Pid = r.Ppid = 0;
  r.Cwd.clear();
  r.Name.clear();
  r.NameType.clear();
  r.Mode = 0;
  r.IsFileMonitor = r.IsProcessMonitor = r.IsInternalAudit = false;
}

}  // namespace

ParseResult parseRecord(std::string_view line) {
  ParseResult result;
  result.error = parseRecord(line, result.record);
  return result;
}

std::string_view parseRecord(std::string_view line, Record& r) {
  reset(r);
  if (line.empty()) return kErrInvalidSourceRecord;
  const std::size_t type = recordTypeOf(line);
  if (type == kRecordTypes.size()) return kErrUnsupportedRecordType;
  Header header = extractHeader(line);
  if (header.id.empty()) return kErrInvalidSourceRecord;

  r.eventId.assign(header.id);
  r.timestamp = header.timestamp;
  r.Type.assign(kRecordTypes[type].name);
  switch (type) {
    case kSyscall:
      readSyscall(line, r);
      break;
    case kCwd:
      if (Field f = findField(line, "cwd"); !f.value.empty()) decodeValue(f, r.Cwd);
      break;
    case kPath:
      readPath(line, r);
      break;
    default:
      break;  // EOE and DAEMON_START carry nothing else we use
  }
  return {};
}

}  // namespace auparse
