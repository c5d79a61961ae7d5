// Parsing of one audit text line into a Record. Pure functions: no state, no side effects, safe
// to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace auparse {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;  // UTC

// Marks an instant that was never set. Parsed timestamps never take this value.
inline constexpr Instant kNoInstant = Instant::min();

// File type and permissions of a PATH record, as a 32-bit word of flags.
using FileMode = std::uint32_t;
inline constexpr FileMode kModePerm = 0777;
inline constexpr FileMode kModeSticky = 1u << 20;
inline constexpr FileMode kModeCharDevice = 1u << 21;
inline constexpr FileMode kModeSetgid = 1u << 22;
inline constexpr FileMode kModeSetuid = 1u << 23;
inline constexpr FileMode kModeSocket = 1u << 24;
inline constexpr FileMode kModeNamedPipe = 1u << 25;
inline constexpr FileMode kModeDevice = 1u << 26;
inline constexpr FileMode kModeSymlink = 1u << 27;
inline constexpr FileMode kModeDir = 1u << 31;

// Converts the octal st_mode word that audit prints into a FileMode.
FileMode NewFileMode(std::uint64_t mode);

// One parsed audit line. Text fields hold arbitrary bytes (decoded hexadecimal may hold NUL).
// Fields that the record's type does not carry stay zero.
struct Record {
  std::string eventId;             // "<seconds>.<millis>:<serial>" from the header
  Instant timestamp = kNoInstant;  // instant of the header
  std::string Type;                // "SYSCALL", "CWD", "PATH", "EOE" or "DAEMON_START"
  bool Success = false;            // SYSCALL: success=yes
  std::int64_t Arch = 0;           // SYSCALL: audit architecture code
  std::int64_t Syscall = 0;        // SYSCALL: system-call number
  std::int64_t Uid = 0;            // SYSCALL
  std::int64_t Pid = 0;            // SYSCALL
  std::int64_t Ppid = 0;           // SYSCALL: only read when Pid > 0
  std::string Cwd;                 // CWD
  std::string Name;                // PATH, absolute or relative
  std::string NameType;            // PATH: NORMAL, CREATE, DELETE, PARENT, ...
  FileMode Mode = 0;               // PATH
  bool IsFileMonitor = false;      // SYSCALL: key "quelby_filemon"
  bool IsProcessMonitor = false;   // SYSCALL: key "quelby_procmon"
  bool IsInternalAudit = false;    // SYSCALL: key "quelby_audit"

  bool operator==(const Record&) const = default;
};

// Error values; an empty error means success.
inline constexpr std::string_view kErrInvalidSourceRecord = "invalid source record";
inline constexpr std::string_view kErrUnsupportedRecordType = "unsupported record type";

struct ParseResult {
  Record record;           // all zero when error is set
  std::string_view error;  // empty, kErrInvalidSourceRecord or kErrUnsupportedRecordType
};

// Parses one line (without its line end); the record keeps no reference to it. Lines of other
// record types are rejected without allocating.
ParseResult parseRecord(std::string_view line);
// The same into `out`, whose texts keep their storage: a record that is reused line after line
// allocates nothing once its texts have grown. Returns the error; `out` is all zero after one.
std::string_view parseRecord(std::string_view line, Record& out);

// One name=value field of a line. Views the line.
struct Field {
  std::string_view name;
  // Without its quotes. Empty when absent, when an unquoted value is one of the placeholders
  // "(null)" and "?", and when an opening quote is never closed.
  std::string_view value;
  // Written in double quotes: the kernel quotes only text that needs no encoding, so a quoted
  // value is taken literally and never decoded.
  bool quoted = false;
};

// Reads a line as a sequence of name=value fields, in order. Fields are separated by spaces and by
// the group separator (0x1D) that starts the daemon's interpreted tail; a quoted value runs to the
// next double quote, whatever it holds. Text without "=" between separators is skipped.
class FieldReader {
 public:
  explicit FieldReader(std::string_view line) : line_(line) {}
  // False at the end of the line.
  bool next(Field& field);

 private:
  std::string_view line_;
  std::size_t pos_ = 0;
};

struct Header {
  std::string_view id;             // empty when the line has no valid header; views the line
  Instant timestamp = kNoInstant;  // kNoInstant when there is no header
};
Header extractHeader(std::string_view line);

// The first field whose name is exactly `name`; a field with an empty name when there is none.
// The raw fields come before the interpreted tail, so the tail never overrides them.
Field findField(std::string_view line, std::string_view name);
// The value of field `name` (see Field::value). Views `line`.
std::string_view extractValue(std::string_view line, std::string_view name);

// An unquoted value with the placeholders the kernel writes for "no value" turned into empty text.
std::string_view cleanValue(std::string_view value);

// Decodes an even-length hexadecimal string into its bytes; any other value comes back unchanged.
std::string decodeString(std::string_view value);
// The text a field stands for: a quoted value as written, an unquoted one hex-decoded if it is hex.
std::string decodeValue(const Field& field);
// The same into `out`, reusing its storage.
void decodeValue(const Field& field, std::string& out);

}  // namespace auparse
