/*
 * Tests reading single audit log lines: parseRecord takes the record type from the leading field
 * and the id and time from the msg=audit(...) header, then fills in only the Record fields that
 * belong to that type. The helpers it relies on are tested one by one: extractValue and findField
 * look up a field by name, FieldReader splits a line into fields, cleanValue clears placeholders,
 * decodeString and decodeValue undo hexadecimal encoding, and NewFileMode maps mode bits. Cases
 * cover rejected lines, the space and 0x1D separators, quoting, integer limits and raw bytes. The
 * last test checks that parsing a line into a Record that already holds another line gives the
 * same result as parsing it into a fresh one.
 */
#include "auparse/record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace auparse {
namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The tests show this byte separating fields just as a space does, for instance before the
// upper-case fields that follow the key.
constexpr char kGS = '\x1d';

// Counts from the zero Instant: at(1, 5) is 1 s plus 5 ms, and a negative ms borrows from the
// seconds.
Instant at(std::int64_t s, std::int64_t ms = 0) {
  return Instant(nanoseconds(0)) + seconds(s) + milliseconds(ms);
}

std::string syscallLine(std::string_view fields) {
  // The fixed prefix supplies a valid header, arch, syscall 59 and success=yes, so each case adds
  // only the fields it checks.
  return "type=SYSCALL msg=audit(1700000000.123:4567): arch=c000003e syscall=59 success=yes " +
         std::string(fields);
}

// ---- rejection ----

struct RejectCase {
  std::string line;
  std::string_view error;
};

TEST(ParseRecord, RejectsLinesWithAZeroRecord) {
  // A failed line always leaves the record equal to a default Record. A supported type with a
  // broken header (no msg, no "." before ":", no closing ")", a misspelt "audit(" or an empty id)
  // gives kErrInvalidSourceRecord. A type that is not matched exactly and case-sensitively, or
  // that is not the leading field, gives kErrUnsupportedRecordType. Only a single "node=..." field
  // followed by one space may come before it.
  const RejectCase cases[] = {
      {"", kErrInvalidSourceRecord},
      {"type=USER_LOGIN msg=audit(1700000000.123:1): res=success", kErrUnsupportedRecordType},
      {"type=syscall msg=audit(1.2:3): arch=c000003e", kErrUnsupportedRecordType},
      {"type=SYSCALL arch=c000003e syscall=59", kErrInvalidSourceRecord},  // no msg
      {"type=SYSCALL msg=audit(1700000000:4567): syscall=59", kErrInvalidSourceRecord},
      {"type=SYSCALL msg=audit(1:2.3): syscall=59", kErrInvalidSourceRecord},
      {"type=CWD msg=audit(1.2:3: cwd=/", kErrInvalidSourceRecord},  // no ")"
      {"type=EOE msg=audi(1.2:3):", kErrInvalidSourceRecord},
      {"type=EOE msg=audit(", kErrInvalidSourceRecord},
      {"type=EOE msg=audit(): x", kErrInvalidSourceRecord},  // empty id
      // The type is the leading field's value, whole; nothing further on counts.
      {"type=SYSCALLX msg=audit(1.2:3):", kErrUnsupportedRecordType},
      {"type=type=EOE msg=audit(1.2:3):", kErrUnsupportedRecordType},
      {"type=\"EOE\" msg=audit(1.2:3):", kErrUnsupportedRecordType},
      {" type=EOE msg=audit(1.2:3):", kErrUnsupportedRecordType},
      {"x type=EOE msg=audit(1.2:3):", kErrUnsupportedRecordType},
      {"node=h x type=EOE msg=audit(1.2:3):", kErrUnsupportedRecordType},
      {"node=h  type=EOE msg=audit(1.2:3):", kErrUnsupportedRecordType},
      {"type=EXECVE msg=audit(1.2:3): argc=2 a0=\"x\" a1=\"type=DAEMON_START\"",
       kErrUnsupportedRecordType},
      {"type=PROCTITLE msg=audit(1.2:3): proctitle=\"type=SYSCALL\"", kErrUnsupportedRecordType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ParseResult r = parseRecord(c.line);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.record, Record{});
  }
}

// ---- record type ----

struct TypeCase {
  std::string line;
  std::string type;
};

TEST(ParseRecord, TypeComesOnlyFromTheLeadingField) {
  // Later text that merely looks like "type=..." never changes the type, whether it sits in a
  // quoted value or in an unquoted one. The 0x1D byte may end the type field just as a space does.
  const TypeCase cases[] = {
      {"type=EOE msg=audit(1.2:3):", "EOE"},
      {"type=DAEMON_START msg=audit(1.2:3): op=start ver=3.0.9", "DAEMON_START"},
      {"type=PATH msg=audit(1.2:3): name=\"type=SYSCALL\"", "PATH"},
      {"type=PATH msg=audit(1.2:3): item=0 name=\"x\" objtype=CWD", "PATH"},
      {"type=EOE msg=audit(1.2:3): note=type=PATH", "EOE"},
      {"type=CWD msg=audit(1.2:3): cwd=\"/type=SYSCALL\"", "CWD"},
      {"type=SYSCALL msg=audit(1.2:3): comm=\"type=DAEMON_START\"", "SYSCALL"},
      // A daemon that names its host puts the node first.
      {"node=h type=CWD msg=audit(1.2:3): cwd=\"/\"", "CWD"},
      {"type=EOE" + std::string(1, kGS) + "msg=audit(1.2:3):", "EOE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ParseResult r = parseRecord(c.line);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.record.Type, c.type);
    EXPECT_EQ(r.record.eventId, "1.2:3");
  }
}

// ---- header ----

struct HeaderCase {
  std::string line;
  std::string id;
  Instant timestamp;
};

TEST(ExtractHeader, ReadsIdAndTimestamp) {
  // The digits after "." count whole milliseconds rather than a decimal fraction, so "1.5" is 1 s
  // plus 5 ms and "1.1500" is 1 s plus 1500 ms, which gives 2.5 s. A leading sign is accepted.
  // Text that is not a number ("x.y") gives time zero but keeps the id. The id runs up to the last
  // ")", and quotes around the msg value are dropped.
  const HeaderCase cases[] = {
      {"type=EOE msg=audit(1700000000.123:4567):", "1700000000.123:4567", at(1700000000, 123)},
      {"type=EOE msg=audit(x.y:1):", "x.y:1", at(0)},
      {"type=EOE msg=audit(1.5:1):", "1.5:1", at(1, 5)},          // one digit is 5 ms
      {"type=EOE msg=audit(1.1500:1):", "1.1500:1", at(2, 500)},  // carries into seconds
      {"type=EOE msg=audit(1.-1:1):", "1.-1:1", at(0, 999)},      // borrows from seconds
      {"type=EOE msg=audit(+3.+4:1):", "+3.+4:1", at(3, 4)},
      {"type=EOE msg=audit(1.2:3)x): y", "1.2:3)x", at(1, 2)},  // the last ")" closes
      {"type=EOE msg=\"audit(7.8:9):\"", "7.8:9", at(7, 8)},
      {"type=EOE msg=audit(1.2:3)", "1.2:3", at(1, 2)},  // value at the end of the line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Header h = extractHeader(c.line);
    EXPECT_EQ(h.id, c.id);
    EXPECT_EQ(h.timestamp, c.timestamp);
  }
}

TEST(ExtractHeader, OutOfRangeTimesAreClampedAndStillSet) {
  // Twenty-three digits of seconds are beyond the int64 range and clamp to Instant::max.
  Header far = extractHeader("msg=audit(99999999999999999999999.1:1):");
  EXPECT_EQ(far.timestamp, Instant::max());
  // The negative value clamps too, and still gives a real instant rather than the "no time" value
  // kNoInstant.
  Header early = extractHeader("msg=audit(-99999999999999999999999.1:1):");
  EXPECT_NE(early.timestamp, kNoInstant);
  EXPECT_LT(early.timestamp, at(-9'000'000'000));
  // With ":" before ".", there is no header at all: the id is empty and the time stays kNoInstant.
  Header none = extractHeader("msg=audit(1:2.3):");
  EXPECT_EQ(none.id, "");
  EXPECT_EQ(none.timestamp, kNoInstant);
}

// ---- field values ----

struct ValueCase {
  std::string line;
  std::string name;
  std::string value;
};

TEST(ExtractValue, FindsTheRightField) {
  // A field counts only when its whole name matches, case-sensitively. The first match wins, and
  // text without "=" is skipped. A missing field and an empty value both read as "", and an empty
  // name matches a field that has nothing before its "=".
  const ValueCase cases[] = {
      {"ppid=10 pid=20 auid=1000 uid=0", "pid", "20"},
      {"ppid=10 pid=20 auid=1000 uid=0", "ppid", "10"},
      {"ppid=10 pid=20 auid=1000 uid=0", "uid", "0"},
      {"pid=5 x", "pid", "5"},  // at the start of the line
      {"a" + std::string(1, kGS) + "pid=7 x", "pid", "7"},
      // Only a field whose whole name matches, however many others end in it.
      {"xpid=1 ypid=2 pid=3", "pid", "3"},
      {"xpid=1 ypid", "pid", ""},
      {R"(comm="akey=bkey=" exe="/t/akey=bkey=" key="k")", "key", "k"},
      {R"(comm="akey=bkey=" exe="/t/akey=bkey=" key=(null))", "key", ""},
      {R"(comm="x" key="k")", "comm", "x"},
      {"pid=1 pid=2", "pid", "1"},  // the first wins
      {"pid=1" + std::string(1, kGS) + "pid=2", "pid", "1"},
      {"a=1" + std::string(1, kGS) + "pid=2", "pid", "2"},
      {"ARCH=x86_64 SYSCALL=execve", "syscall", ""},  // names are case-sensitive
      {"pid", "pid", ""},
      {"a pid=", "pid", ""},  // nothing after "="
      {"=1 pid=2", "", "1"},
      {"audit(1.2:3): pid=4", "pid", "4"},  // text without "=" is skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " / " + c.name);
    EXPECT_EQ(extractValue(c.line, c.name), c.value);
  }
}

TEST(ExtractValue, QuotedAndUnquotedValues) {
  // A quoted value ends at the next quote, since backslash escapes nothing, and text straight
  // after the closing quote is dropped. An unterminated quote empties that field, but the fields
  // after it are still found. Only exact unquoted "(null)" and "?" read as empty. Single quotes
  // are plain characters, so 'op=x res=1' splits at the space.
  const ValueCase cases[] = {
      {R"(name="/tmp/x" b)", "name", "/tmp/x"},
      // The kernel writes no quote inside quotes and backslashes as they are: a quoted value
      // runs to the next quote.
      {R"(cwd="/a\" x)", "cwd", R"(/a\)"},
      {R"(cwd="/a\\" b)", "cwd", R"(/a\\)"},
      {R"(cwd="/a\"b" x=1)", "cwd", R"(/a\)"},
      {R"(name="a b" c)", "name", "a b"},  // spaces inside quotes belong to the value
      {R"(cwd="unterminated x)", "cwd", ""},
      {R"(cwd="unterminated x=1 y=2)", "x", "1"},
      {R"(name="" x)", "name", ""},
      {R"(name="x"junk y=1)", "name", "x"},
      {"key=\"quelby_filemon\"" + std::string(1, kGS) + "ARCH=x86_64", "key", "quelby_filemon"},
      {"key=(null)" + std::string(1, kGS) + "ARCH=x86_64 x", "key", ""},
      {"key=(null)" + std::string(1, kGS) + "ARCH=x86_64 x", "ARCH", "x86_64"},
      {"a=b\tc d", "a", "b\tc"},  // only space and 0x1D separate fields
      {"a=b\xA0"
       "c d",
       "a",
       "b\xA0"
       "c"},
      // The placeholders for "no value" read as empty wherever they stand, unquoted; quoted,
      // they are names like any other.
      {"key=(null) x", "key", ""},
      {"x key=(null)", "key", ""},
      {"x key=?", "key", ""},
      {"x key=? y", "key", ""},
      {R"r(x name="(null)" y)r", "name", "(null)"},
      {R"(x name="?")", "name", "?"},
      {"x key=?,", "key", "?,"},
      {"x key='abc' ", "key", "'abc'"},
      {"x msg='op=x res=1'", "msg", "'op=x"},
      {"x res=success'", "res", "success'"},
      {"x a=''\"b c\"' ", "a", "''\"b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " / " + c.name);
    EXPECT_EQ(extractValue(c.line, c.name), c.value);
  }
}

TEST(FieldReader, SplitsALineIntoFields) {
  // The fields come out in order, each with its name, its value and whether it was quoted. "junk"
  // has no "=", so it is skipped, and so is the empty piece between the two spaces. "x=" yields an
  // empty value, and quotes are removed with the flag set.
  const std::string line =
      "type=PATH msg=audit(1.2:3): name=\"a b\" junk  mode=0100644 x=" + std::string(1, kGS) +
      "OUID=\"root\"";
  FieldReader reader(line);
  std::vector<std::tuple<std::string, std::string, bool>> got;
  for (Field f; reader.next(f);) got.emplace_back(f.name, f.value, f.quoted);
  const std::vector<std::tuple<std::string, std::string, bool>> want = {
      {"type", "PATH", false}, {"msg", "audit(1.2:3):", false},
      {"name", "a b", true},   {"mode", "0100644", false},
      {"x", "", false},        {"OUID", "root", true},
  };
  EXPECT_EQ(got, want);
  // findField reports a missing field as an empty name with an empty value.
  Field none = findField(line, "nametype");
  EXPECT_EQ(none.name, "");
  EXPECT_EQ(none.value, "");
}

TEST(CleanValue, TurnsPlaceholdersIntoEmptyText) {
  // Only the whole values "", "?" and "(null)" become empty, and every other text, however close,
  // is returned as it stands.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},     {"?", ""},    {"(null)", ""},           {"?,", "?,"},
      {"a?", "a?"}, {"?x", "?x"}, {"'(null)'", "'(null)'"}, {"(none)", "(none)"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(std::string(in));
    EXPECT_EQ(cleanValue(in), out);
  }
}

TEST(DecodeString, DecodesOnlyEvenHexadecimal) {
  // A value is decoded only when it is an even-length run of hex digits, in either case, and the
  // result may hold NUL bytes. Odd lengths, other characters and the empty string come back
  // unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"2F746D702F61", "/tmp/a"},
      {"cafe", "\xCA\xFE"},
      {"CaFe00", "\xCA\xFE\0"s},
      {"00", "\0"s},
      {"abc", "abc"},  // odd length
      {"zz", "zz"},
      {"/tmp/x", "/tmp/x"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(decodeString(in), out);
  }
  // Only an unquoted value is hexadecimal: the kernel quotes a name that needs no encoding.
  EXPECT_EQ(decodeValue({"name", "cafe", false}), "\xCA\xFE");
  // A quoted value is returned as written, even when all of its characters are hex digits.
  EXPECT_EQ(decodeValue({"name", "cafe", true}), "cafe");
  EXPECT_EQ(decodeValue({"name", "2024", true}), "2024");
  EXPECT_EQ(decodeValue({"name", "612062", false}), "a b");
}

TEST(NewFileMode, MapsTypeAndPermissionBits) {
  // The type bits select one kMode* flag, setuid, setgid and sticky add their own flags, and the
  // nine permission bits pass through. The unknown type 0170000 and bits above the mode give 0
  // here.
  const std::pair<std::uint64_t, FileMode> cases[] = {
      {040755, kModeDir | 0755},
      {0100644, 0644},
      {020620, kModeCharDevice | 0620},
      {060660, kModeDevice | 0660},
      {0140777, kModeSocket | 0777},
      {0120777, kModeSymlink | 0777},
      {010600, kModeNamedPipe | 0600},
      {0104755, kModeSetuid | 0755},
      {042755, kModeDir | kModeSetgid | 0755},
      {041777, kModeDir | kModeSticky | 0777},
      {0170000, 0},                // unknown type
      {0xFFFFFFFF00000000ull, 0},  // high bits ignored
  };
  for (const auto& [mode, want] : cases) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(NewFileMode(mode), want);
  }
}

// ---- fields per record type ----

TEST(ParseRecord, SyscallFieldsOfARealLine) {
  // A real SYSCALL line carries many fields, and only arch, syscall, success, pid, ppid, uid and
  // key are read. The key sits just before a 0x1D byte and sets the process-monitor flag, while
  // the CWD and PATH fields stay empty.
  const std::string line =
      "type=SYSCALL msg=audit(1700000000.123:4567): arch=c000003e syscall=59 success=yes "
      "exit=0 a0=55d5 a1=55d6 a2=55d7 a3=0 items=2 ppid=10 pid=20 auid=1000 uid=0 gid=0 "
      "euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=pts0 ses=3 comm=\"ls\" "
      "exe=\"/usr/bin/ls\" subj=unconfined key=\"quelby_procmon\"" +
      std::string(1, kGS) + "ARCH=x86_64 SYSCALL=execve AUID=\"u\" UID=\"root\"";
  ParseResult r = parseRecord(line);
  ASSERT_EQ(r.error, "");
  const Record& rec = r.record;
  EXPECT_EQ(rec.eventId, "1700000000.123:4567");
  EXPECT_EQ(rec.timestamp, at(1700000000, 123));
  EXPECT_EQ(rec.Type, "SYSCALL");
  EXPECT_EQ(rec.Arch, 0xC000003E);
  EXPECT_EQ(rec.Syscall, 59);
  EXPECT_TRUE(rec.Success);
  EXPECT_EQ(rec.Pid, 20);
  EXPECT_EQ(rec.Ppid, 10);
  EXPECT_EQ(rec.Uid, 0);
  EXPECT_TRUE(rec.IsProcessMonitor);
  EXPECT_FALSE(rec.IsFileMonitor);
  EXPECT_FALSE(rec.IsInternalAudit);
  EXPECT_EQ(rec.Cwd, "");
  EXPECT_EQ(rec.Name, "");
}

// This type is distinct from the SyscallCase in the queries test, since each lives in its own
// file's unnamed namespace.
struct SyscallCase {
  std::string fields;
  Record want;  // only the SYSCALL fields are compared
};

TEST(ParseRecord, SyscallFieldEdgeCases) {
  // Each expected record starts from the values that the syscallLine prefix sets and then applies
  // the case's own changes.
  auto rec = [](auto&& fill) {
    Record r;
    r.Arch = 0xC000003E;
    r.Syscall = 59;
    r.Success = true;
    fill(r);
    return r;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Ppid is read only when pid parses to a value above zero: pid=0 and pid=-3 leave it 0, and
  // pid=+4 reads it. Values past the int64 range clamp to its maximum or minimum, and leading
  // zeros are allowed. A trailing non-digit ("1x", "-00000000000000x") leaves the field 0. A
  // monitor flag is set only when the field named key equals one of three exact, case-sensitive
  // values. The value may be quoted or unquoted hexadecimal, but a quoted one is never decoded.
  const SyscallCase cases[] = {
      {"ppid=10 pid=0 uid=5", rec([](Record& r) { r.Uid = 5; })},  // ppid not read
      {"ppid=10 pid=-3", rec([](Record& r) { r.Pid = -3; })},
      {"ppid=10 pid=+4", rec([](Record& r) { r.Pid = 4, r.Ppid = 10; })},
      {"ppid=x pid=4", rec([](Record& r) { r.Pid = 4; })},
      {"pid=99999999999999999999 ppid=-99999999999999999999",
       rec([](Record& r) { r.Pid = kMax, r.Ppid = kMin; })},
      {"pid=9223372036854775807 ppid=-9223372036854775808",
       rec([](Record& r) { r.Pid = kMax, r.Ppid = kMin; })},
      // Either side of the length up to which no digit can leave the range.
      {"pid=999999999999999 ppid=-1000000000000000",
       rec([](Record& r) { r.Pid = 999999999999999, r.Ppid = -1000000000000000; })},
      {"pid=0000000000000000000000000000042 ppid=-00000000000000x",
       rec([](Record& r) { r.Pid = 42; })},
      {"uid=1x", rec([](Record&) {})},
      {"key=\"quelby_filemon\"", rec([](Record& r) { r.IsFileMonitor = true; })},
      {"key=7175656C62795F66696C656D6F6E", rec([](Record& r) { r.IsFileMonitor = true; })},
      // The key is the field named key, not text that ends in "key=".
      {R"(comm="akey=bkey=" exe="/t/akey=bkey=" key="quelby_procmon")",
       rec([](Record& r) { r.IsProcessMonitor = true; })},
      {R"(comm="xkey=quelby_audit" key=(null))", rec([](Record&) {})},
      {R"(comm="pid=9" pid=4 ppid=3 uid=2)",
       rec([](Record& r) { r.Pid = 4, r.Ppid = 3, r.Uid = 2; })},
      // A quoted key is never decoded, even when it looks like hexadecimal.
      {"key=\"7175656C62795F61756469740A\"", rec([](Record&) {})},
      {"key=\"quelby_audit\"" + std::string(1, kGS) + "ARCH=x86_64",
       rec([](Record& r) { r.IsInternalAudit = true; })},
      {"key=(null)", rec([](Record&) {})},
      {"key=(null)" + std::string(1, kGS) + "ARCH=x86_64", rec([](Record&) {})},
      // "quelby_filemon" and "quelby_audit" joined by 0x01, hexadecimal: no flag.
      {"key=7175656C62795F66696C656D6F6E01717565"
       "6C62795F6175646974",
       rec([](Record&) {})},
      {"key=\"Quelby_filemon\"", rec([](Record&) {})},
      {"key=quelby_filemon2", rec([](Record&) {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    ParseResult r = parseRecord(syscallLine(c.fields));
    ASSERT_EQ(r.error, "");
    const Record& got = r.record;
    EXPECT_EQ(got.Arch, c.want.Arch);
    EXPECT_EQ(got.Syscall, c.want.Syscall);
    EXPECT_EQ(got.Success, c.want.Success);
    EXPECT_EQ(got.Pid, c.want.Pid);
    EXPECT_EQ(got.Ppid, c.want.Ppid);
    EXPECT_EQ(got.Uid, c.want.Uid);
    EXPECT_EQ(got.IsFileMonitor, c.want.IsFileMonitor);
    EXPECT_EQ(got.IsProcessMonitor, c.want.IsProcessMonitor);
    EXPECT_EQ(got.IsInternalAudit, c.want.IsInternalAudit);
  }
}

// arch is read as hexadecimal in either case, and syscall only as decimal, so "zz" and "0x3b" both
// give 0. success is true only for a lowercase "yes". -1 is accepted for both numbers, and the
// upper-case ARCH and SYSCALL fields are ignored.
TEST(ParseRecord, ArchSyscallAndSuccessValues) {
  struct Case {
    std::string line;
    std::int64_t arch, syscall;
    bool success;
  };
  const Case cases[] = {
      {"type=SYSCALL msg=audit(1.2:3): arch=c000003e syscall=82 success=no", 0xC000003E, 82, false},
      {"type=SYSCALL msg=audit(1.2:3): arch=zz syscall=0x3b", 0, 0, false},
      {"type=SYSCALL msg=audit(1.2:3): arch=C00000B7 syscall=221 success=YES", 0xC00000B7, 221,
       false},
      {"type=SYSCALL msg=audit(1.2:3): arch=-1 syscall=-1 success=yes", -1, -1, true},
      {"type=SYSCALL msg=audit(1.2:3): SYSCALL=execve ARCH=x86_64", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ParseResult r = parseRecord(c.line);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.record.Arch, c.arch);
    EXPECT_EQ(r.record.Syscall, c.syscall);
    EXPECT_EQ(r.record.Success, c.success);
  }
}

TEST(ParseRecord, CwdIsDecoded) {
  // A quoted cwd is taken literally, even "beef", while an unquoted even-length hexadecimal one is
  // decoded. An odd-length "2F6" is kept as written, and an unterminated quote or "(null)" gives
  // an empty cwd.
  const std::pair<std::string, std::string> cases[] = {
      {R"(type=CWD msg=audit(1.2:3): cwd="/home/u")", "/home/u"},
      {"type=CWD msg=audit(1.2:3): cwd=2F686F6D65", "/home"},
      {R"(type=CWD msg=audit(1.2:3): cwd="/a\")", R"(/a\)"},
      {R"(type=CWD msg=audit(1.2:3): cwd="/a)", ""},
      {R"(type=CWD msg=audit(1.2:3): cwd="beef")", "beef"},
      {R"(type=CWD msg=audit(1.2:3): cwd="/2024")", "/2024"},
      {"type=CWD msg=audit(1.2:3): cwd=2F612062", "/a b"},
      {"type=CWD msg=audit(1.2:3): cwd=(null)", ""},
      {"type=CWD msg=audit(1.2:3): cwd=2F6", "2F6"},
  };
  for (const auto& [line, cwd] : cases) {
    SCOPED_TRACE(line);
    ParseResult r = parseRecord(line);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.record.Type, "CWD");
    EXPECT_EQ(r.record.Cwd, cwd);
    EXPECT_EQ(r.record.Pid, 0);  // SYSCALL fields are not read
  }
}

TEST(ParseRecord, PathFields) {
  struct Case {
    std::string fields;
    std::string name;
    FileMode mode;
    std::string nameType;
  };
  // The mode is read as octal, and anything else ("9", "0x1ff", "-0644") gives 0. When nametype is
  // missing or is a placeholder, objtype supplies the name type. 1777777777777777777777 octal is
  // the largest 64-bit value: it keeps its permission and special bits and gets no type flag,
  // while one more gives 0. Field-like text inside a quoted name sets nothing.
  const Case cases[] = {
      {R"(item=0 name="/tmp/x" inode=5 mode=0100644 nametype=CREATE)", "/tmp/x", 0644, "CREATE"},
      {"item=0 name=2F746D702F61 mode=040755 nametype=PARENT", "/tmp/a", kModeDir | 0755, "PARENT"},
      {R"(item=0 name="cafe" mode=9 nametype=NORMAL)", "cafe", 0, "NORMAL"},
      {"item=0 name=63616665 mode=0100644 nametype=NORMAL", "cafe", 0644, "NORMAL"},
      {R"(item=0 name="x" mode=020620 objtype=DELETE)", "x", kModeCharDevice | 0620, "DELETE"},
      {R"(item=0 name="x" mode=0x1ff objtype=UNKNOWN nametype=(null))", "x", 0, "UNKNOWN"},
      {R"(item=0 mode=-0644 name=(null))", "", 0, ""},
      {R"(item=0 name=(null) nametype=NORMAL)", "", 0, "NORMAL"},
      {R"r(item=0 name="(null)" nametype=NORMAL)r", "(null)", 0, "NORMAL"},
      {R"(item=0 name= nametype=NORMAL)", "", 0, "NORMAL"},
      {R"(item=0 name="x\" nametype="NORMAL")", R"(x\)", 0, "NORMAL"},
      {R"(item=0 name="type=PATH" nametype=CREATE mode=040755)", "type=PATH", kModeDir | 0755,
       "CREATE"},
      {R"(item=0 name="mode=040755" mode=0100644 nametype=CREATE)", "mode=040755", 0644, "CREATE"},
      {R"(item=0 name="x" nametype=? objtype=PARENT)", "x", 0, "PARENT"},
      {"item=0 name=\"x\" mode=1777777777777777777777 nametype=NORMAL", "x",
       0777 | kModeSetuid | kModeSetgid | kModeSticky, "NORMAL"},
      {"item=0 name=\"x\" mode=2000000000000000000000 nametype=NORMAL", "x", 0, "NORMAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    ParseResult r = parseRecord("type=PATH msg=audit(1.2:3): " + c.fields);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.record.Type, "PATH");
    EXPECT_EQ(r.record.Name, c.name);
    EXPECT_EQ(r.record.Mode, c.mode);
    EXPECT_EQ(r.record.NameType, c.nameType);
  }
}

TEST(ParseRecord, KeepsArbitraryBytes) {
  // The NUL and 0xFF bytes inside the quotes stay in the cwd, and the NUL after the closing quote
  // and space is not part of it.
  const std::string line = "type=CWD msg=audit(1.2:3): cwd=\"/a\0b\xFF\" \0"s;
  ParseResult r = parseRecord(line);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.record.Cwd, "/a\0b\xFF"s);
}

// A record parsed into again must hold exactly what a fresh one would: nothing of the line
// before it, whatever either line was.
TEST(ParseRecord, AReusedRecordKeepsNothingOfItsLastLine) {
  const std::string longPath(300, 'p');
  // There are 12 lines, which makes 144 ordered pairs, self-pairs included. The rejected lines
  // check that a failed parse also wipes the first line's fields, and the long path and the
  // hexadecimal values with NUL bytes cover contents of different sizes.
  const std::vector<std::string> lines = {
      syscallLine("ppid=10 pid=20 auid=1000 uid=0 key=7175656C62795F70726F636D6F6E"),
      syscallLine("pid=0 uid=5 key=\"quelby_filemon\""),
      "type=CWD msg=audit(1.2:3): cwd=\"/" + longPath + "\"",
      "type=CWD msg=audit(1.2:3): cwd=2F610062",
      "type=PATH msg=audit(1700000000.001:99999): item=0 name=\"/" + longPath +
          "\" mode=040755 nametype=PARENT",
      "type=PATH msg=audit(1.2:3): item=1 name=(null) objtype=DELETE",
      "type=PATH msg=audit(1.2:3): item=1 name=cafe mode=9",
      "type=EOE msg=audit(1.2:3):",
      "type=DAEMON_START msg=audit(5.0:1): op=start",
      "type=USER_LOGIN msg=audit(1.2:3): res=success",
      "type=EOE no header",
      "",
  };
  for (const std::string& first : lines) {
    for (const std::string& second : lines) {
      SCOPED_TRACE(first + " | " + second);
      Record reused;
      (void)parseRecord(first, reused);
      // This overload fills the given record and returns only the error, which the test compares
      // with the single-argument result.
      const std::string_view error = parseRecord(second, reused);
      const ParseResult fresh = parseRecord(second);
      EXPECT_EQ(error, fresh.error);
      EXPECT_EQ(reused, fresh.record);
    }
  }
}

}  // namespace
}  // namespace auparse
