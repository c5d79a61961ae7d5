/*
 * Reads the system and user UID ranges from a login.defs-style file, keeping defaults for any key
 * that is absent or unparsable. ReadOsAccountIds reads in 4096-byte chunks and assembles lines.
 * lineDone strips a CR, and applyLine splits the line on white space and sets one of four fields.
 * OsAccountIdsCache reads the file once and serves the cached result afterwards.
 */
#include "system.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

namespace quelby {

OsAccountIdsCache gOsAccountIds("/etc/login.defs");

namespace {

constexpr std::size_t kMaxLine = 65536;  // a line this long or longer ends the reading

// Length of the white-space character at the start of `s`, or 0. Besides the ASCII ones this
// knows the Unicode spaces, so a value separated by, say, a no-break space still splits.
std::size_t whiteSpaceAt(std::string_view s) {
  // The caller must pass a non-empty view; splitFields only calls this with i below the line size.
  const auto b0 = static_cast<unsigned char>(s[0]);
  // '\t' through '\r' covers tab, line feed, vertical tab, form feed and carriage return.
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (b0 < 0x80) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  // Requiring 0xC2 or more rejects overlong forms. For example, C2 A0 decodes to 0xA0, the
  // no-break space, and counts as 2 bytes.
  if ((b0 & 0xE0) == 0xC0 && b0 >= 0xC2 && cont(1)) {
    const unsigned cp = ((b0 & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    return (cp == 0x85 || cp == 0xA0) ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    // For example, E3 80 80 decodes to 0x3000, the ideographic space, and counts as 3 bytes.
    const unsigned cp = ((b0 & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    if (cp < 0x800) return 0;  // overlong form
    const bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                       cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
    return space ? 3 : 0;
  }
  // Four-byte sequences and malformed bytes count as field bytes, taken one at a time.
  return 0;
}

// Fields are maximal runs without white space, so "  UID_MIN\t 1000 " gives exactly {"UID_MIN",
// "1000"} with no empty fields.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < line.size()) {
    const std::size_t ws = whiteSpaceAt(line.substr(i));
    if (ws > 0) {
      if (start != std::string_view::npos) fields.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
      i += ws;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) fields.push_back(line.substr(start));
  return fields;
}

// Base-10 signed 32-bit integer: optional sign, then digits only.
std::optional<std::int32_t> parseInt32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    // The cap is the magnitude of INT32_MIN. Checking it after every digit stops a long digit
    // string before the int64 can overflow.
    if (magnitude > 2147483648LL) return std::nullopt;  // keeps the product in range
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  // This rejects +2147483648, whose magnitude passed the cap above.
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

void applyLine(std::string_view line, OsAccountIds& ids) {
  const auto fields = splitFields(line);
  // Only two-field lines count, so "UID_MIN 1000 # users" has four fields and is ignored.
  if (fields.size() != 2) return;
  struct Key {
    std::string_view name;
    std::int32_t OsAccountIds::*value;
    bool OsAccountIds::*fallback;
  };
  static constexpr std::array<Key, 4> kKeys{{
      {"SYS_UID_MIN", &OsAccountIds::SysUidMin, &OsAccountIds::SysUidMinIsFallback},
      {"SYS_UID_MAX", &OsAccountIds::SysUidMax, &OsAccountIds::SysUidMaxIsFallback},
      {"UID_MIN", &OsAccountIds::UidMin, &OsAccountIds::UidMinIsFallback},
      {"UID_MAX", &OsAccountIds::UidMax, &OsAccountIds::UidMaxIsFallback},
  }};
  for (const auto& key : kKeys) {
    if (fields[0] != key.name) continue;
    // An unparsable value leaves the earlier value and its fallback flag as they were. When a key
    // repeats, the last valid value wins.
    if (auto v = parseInt32(fields[1])) {
      ids.*key.value = *v;
      ids.*key.fallback = false;
    }
    return;
  }
}

void lineDone(std::string& line, OsAccountIds& ids) {
  // This accepts CRLF line ends.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  applyLine(line, ids);
  line.clear();
}

}  // namespace

OsAccountIds DefaultOsAccountIds() {
  return OsAccountIds{};
}

OsAccountIdsResult ReadOsAccountIds(const std::string& path) {
  // Starting from the defaults means an open or read failure still returns usable ids alongside
  // the error.
  OsAccountIdsResult result{DefaultOsAccountIds(), std::nullopt};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = "open " + path + ": " + std::generic_category().message(errno);
    return result;
  }
  std::array<char, 4096> buf{};
  std::string line;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = "read " + path + ": " + std::generic_category().message(errno);
      break;
    }
    if (n == 0) {
      // A final line without a line feed is still applied.
      if (!line.empty()) lineDone(line, result.ids);
      break;
    }
    bool tooLong = false;
    for (std::string_view chunk(buf.data(), static_cast<std::size_t>(n)); !chunk.empty();) {
      const std::size_t lf = chunk.find('\n');
      const std::string_view part = chunk.substr(0, lf);
      // The length is checked before appending, so it counts across chunks. A line of exactly
      // 65536 bytes stops the reading, and values from earlier lines are kept.
      if (line.size() + part.size() >= kMaxLine) {
        tooLong = true;
        break;
      }
      line.append(part);
      // A line with no line feed yet stays in `line` and is completed by the next read.
      if (lf == std::string_view::npos) break;
      lineDone(line, result.ids);
      chunk.remove_prefix(lf + 1);
    }
    if (tooLong) {
      result.error = "read " + path + ": line too long";
      break;
    }
  }
  ::close(fd);
  return result;
}

OsAccountIdsResult OsAccountIdsCache::Get() {
  std::optional<std::string> error;
  // Only the call that runs the read sees its error. Every later call gets the cached ids with no
  // error.
  std::call_once(once_, [&] {
    auto first = ReadOsAccountIds(path_);
    ids_ = first.ids;
    error = std::move(first.error);
  });
  return {ids_, std::move(error)};
}

OsAccountIdsResult GetOsAccountIds() {
  return gOsAccountIds.Get();
}

}  // namespace quelby
