#include "auparse/record.h"

#include <array>
#include <cstddef>
#include <limits>

namespace auparse {
namespace {

constexpr char kGroupSeparator = '\x1d';

struct RecordType {
  std::string_view marker;  // what follows "type="
  std::string_view name;
};

// Earlier rows win when a line holds several markers.
constexpr std::array<RecordType, 5> kRecordTypes = {{
    {"SYSCALL", "SYSCALL"},
    {"CWD", "CWD"},
    {"PATH", "PATH"},
    {"EOE", "EOE"},
    {"DAEMON_START", "DAEMON_START"},
}};
constexpr std::size_t kSyscall = 0, kCwd = 1, kPath = 2;

// Index into kRecordTypes of the best marker anywhere in the line, or kRecordTypes.size().
// One pass over the "type=" occurrences instead of one search per marker.
std::size_t findRecordType(std::string_view line) {
  constexpr std::string_view kPrefix = "type=";
  std::size_t best = kRecordTypes.size();
  for (std::size_t p = line.find(kPrefix); p != std::string_view::npos;
       p = line.find(kPrefix, p + kPrefix.size())) {
    std::string_view rest = line.substr(p + kPrefix.size());
    for (std::size_t i = 0; i < best; ++i) {
      if (rest.starts_with(kRecordTypes[i].marker)) {
        best = i;
        break;
      }
    }
    if (best == 0) break;
  }
  return best;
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

// Position of the first "name=" at or after `from`, or npos.
std::size_t findKey(std::string_view line, std::string_view name, std::size_t from) {
  for (std::size_t p = line.find(name, from); p != std::string_view::npos;
       p = line.find(name, p + 1)) {
    if (p + name.size() < line.size() && line[p + name.size()] == '=') return p;
  }
  return std::string_view::npos;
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

std::string_view trimQuotesAndSpace(std::string_view value) {
  auto trimmed = [](char c) { return c == '\'' || c == '"' || c == ' '; };
  while (!value.empty() && trimmed(value.front())) value.remove_prefix(1);
  while (!value.empty() && trimmed(value.back())) value.remove_suffix(1);
  return value;
}

std::string_view cleanValue(std::string_view value) {
  std::string_view t = trimQuotesAndSpace(value);
  if (t == "?" || t == "?," || t == "(null)") return {};
  return t;
}

std::string decodeString(std::string_view value) {
  if (!isHexString(value)) return std::string(value);
  std::string out(value.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = hexByte(value[2 * i], value[2 * i + 1]);
  return out;
}

std::string_view extractValue(std::string_view line, std::string_view name) {
  std::size_t p = findKey(line, name, 0);
  if (p == std::string_view::npos) return {};
  // A match glued to a longer name ("ppid" for "pid", "auid" for "uid") gets one more try.
  if (p != 0 && line[p - 1] != ' ' && line[p - 1] != kGroupSeparator) {
    p = findKey(line, name, p + name.size() + 1);
    if (p == std::string_view::npos) return {};
  }
  std::size_t start = p + name.size() + 1;
  if (start >= line.size()) return {};
  if (line[start] == '"') {
    for (std::size_t i = start + 1; i < line.size(); ++i) {
      if (line[i] == '"' && line[i - 1] != '\\') return line.substr(start + 1, i - start - 1);
    }
    return {};
  }
  for (std::size_t i = start; i < line.size(); ++i) {
    if (line[i] == ' ' || static_cast<unsigned char>(line[i]) == 0xA0) {
      return line.substr(start, i - start);
    }
  }
  return cleanValue(line.substr(start));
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

ParseResult parseRecord(std::string line) {
  if (line.empty()) return {{}, kErrInvalidSourceRecord};
  const std::size_t type = findRecordType(line);
  if (type == kRecordTypes.size()) return {{}, kErrUnsupportedRecordType};
  const std::string_view view = line;
  Header header = extractHeader(view);
  if (header.id.empty()) return {{}, kErrInvalidSourceRecord};

  ParseResult result;
  Record& r = result.record;
  r.eventId.assign(header.id);
  r.timestamp = header.timestamp;
  r.Type.assign(kRecordTypes[type].name);
  switch (type) {
    case kSyscall: {
      if (auto v = extractValue(view, "arch"); !v.empty()) r.Arch = parseInt(v, 16);
      if (auto v = extractValue(view, "syscall"); !v.empty()) r.Syscall = parseInt(v, 10);
      if (auto v = extractValue(view, "pid"); !v.empty()) r.Pid = parseInt(v, 10);
      if (r.Pid > 0) {
        if (auto v = extractValue(view, "ppid"); !v.empty()) r.Ppid = parseInt(v, 10);
      }
      if (auto v = extractValue(view, "uid"); !v.empty()) r.Uid = parseInt(v, 10);
      r.Success = extractValue(view, "success") == "yes";
      if (auto v = extractValue(view, "key"); !v.empty()) {
        if (decodedEquals(v, "quelby_filemon")) {
          r.IsFileMonitor = true;
        } else if (decodedEquals(v, "quelby_procmon")) {
          r.IsProcessMonitor = true;
        } else if (decodedEquals(v, "quelby_audit")) {
          r.IsInternalAudit = true;
        }
      }
      break;
    }
    case kCwd:
      if (auto v = extractValue(view, "cwd"); !v.empty()) r.Cwd = decodeString(v);
      break;
    case kPath: {
      if (auto v = extractValue(view, "name"); !v.empty()) r.Name = decodeString(v);
      std::uint64_t mode = 0;
      if (auto v = extractValue(view, "mode"); !v.empty() && parseOctal(v, mode)) {
        r.Mode = NewFileMode(mode);
      }
      if (auto v = extractValue(view, "nametype"); !v.empty()) {
        r.NameType = decodeString(v);
      } else if (auto o = extractValue(view, "objtype"); !o.empty()) {
        r.NameType = decodeString(o);
      }
      break;
    }
    default:
      break;  // EOE and DAEMON_START carry nothing else we use
  }
  // Last: the views above point into the line's buffer.
  r.RawData = std::move(line);
  return result;
}

}  // namespace auparse
