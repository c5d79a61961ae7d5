#include "auparse/record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <string_view>

namespace auparse {
namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr char kGS = '\x1d';

Instant at(std::int64_t s, std::int64_t ms = 0) {
  return Instant(nanoseconds(0)) + seconds(s) + milliseconds(ms);
}

std::string syscallLine(std::string_view fields) {
  return "type=SYSCALL msg=audit(1700000000.123:4567): arch=c000003e syscall=59 success=yes " +
         std::string(fields);
}

// ---- rejection ----

struct RejectCase {
  std::string line;
  std::string_view error;
};

TEST(ParseRecord, RejectsLinesWithAZeroRecord) {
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

TEST(ParseRecord, FirstMarkerOfTheTableWinsWhereverItStands) {
  const TypeCase cases[] = {
      {"type=EOE msg=audit(1.2:3):", "EOE"},
      {"type=DAEMON_START msg=audit(1.2:3): op=start ver=3.0.9", "DAEMON_START"},
      // A PATH record whose value holds another marker: SYSCALL ranks first.
      {"type=PATH msg=audit(1.2:3): name=\"type=SYSCALL\"", "SYSCALL"},
      // objtype=CWD holds the CWD marker, which outranks PATH.
      {"type=PATH msg=audit(1.2:3): item=0 name=\"x\" objtype=CWD", "CWD"},
      {"type=EOE msg=audit(1.2:3): note=type=PATH", "PATH"},
      {"type=SYSCALLX msg=audit(1.2:3):", "SYSCALL"},
      {"node=h type=CWD msg=audit(1.2:3): cwd=\"/\"", "CWD"},
      {"type=type=EOE msg=audit(1.2:3):", "EOE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ParseResult r = parseRecord(c.line);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.record.Type, c.type);
    EXPECT_EQ(r.record.RawData, c.line);
  }
}

// ---- header ----

struct HeaderCase {
  std::string line;
  std::string id;
  Instant timestamp;
};

TEST(ExtractHeader, ReadsIdAndTimestamp) {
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
  Header far = extractHeader("msg=audit(99999999999999999999999.1:1):");
  EXPECT_EQ(far.timestamp, Instant::max());
  Header early = extractHeader("msg=audit(-99999999999999999999999.1:1):");
  EXPECT_NE(early.timestamp, kNoInstant);
  EXPECT_LT(early.timestamp, at(-9'000'000'000));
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
  const ValueCase cases[] = {
      {"ppid=10 pid=20 auid=1000 uid=0", "pid", "20"},
      {"ppid=10 pid=20 auid=1000 uid=0", "ppid", "10"},
      {"ppid=10 pid=20 auid=1000 uid=0", "uid", "0"},
      {"pid=5 x", "pid", "5"},  // at the start of the line
      {"a" + std::string(1, kGS) + "pid=7 x", "pid", "7"},
      // The second occurrence is taken whatever precedes it; there is no third search.
      {"xpid=1 ypid=2 pid=3", "pid", "2"},
      {"xpid=1 ypid", "pid", ""},
      {"ARCH=x86_64 SYSCALL=execve", "syscall", ""},  // names are case-sensitive
      {"pid", "pid", ""},
      {"a pid=", "pid", ""},  // nothing after "="
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " / " + c.name);
    EXPECT_EQ(extractValue(c.line, c.name), c.value);
  }
}

TEST(ExtractValue, QuotedUnquotedAndEndOfLineValues) {
  const ValueCase cases[] = {
      {R"(name="/tmp/x" b)", "name", "/tmp/x"},
      {R"(cwd="/a\"b" x)", "cwd", R"(/a\"b)"},  // escaped quote kept, backslash too
      // Any backslash before a quote hides it, even an escaped one: no closing quote here.
      {R"(cwd="/a\\" b)", "cwd", ""},
      {R"(cwd="/a\\" b")", "cwd", R"(/a\\" b)"},
      {R"(cwd="unterminated x)", "cwd", ""},
      {R"(name="" x)", "name", ""},
      {"key=\"quelby_filemon\"" + std::string(1, kGS) + "ARCH=x86_64", "key", "quelby_filemon"},
      {"key=(null)" + std::string(1, kGS) + "ARCH=x86_64 x", "key",
       "(null)" + std::string(1, kGS) + "ARCH=x86_64"},
      {"a=b\tc d", "a", "b\tc"},  // tab does not end a value
      {"a=b\xA0"
       "c d",
       "a", "b"},                         // U+00A0 as a single byte does
      {"key=(null) x", "key", "(null)"},  // clean-up applies only at the end of the line
      {"x key=(null)", "key", ""},
      {"x key=?", "key", ""},
      {"x key=?,", "key", ""},
      {"x key='abc' ", "key", "'abc'"},
      {"x msg='op=x res=1'", "msg", "'op=x"},
      {"x res=success'", "res", "success"},
      {"x a=''\"b c\"' ", "a", "''\"b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " / " + c.name);
    EXPECT_EQ(extractValue(c.line, c.name), c.value);
  }
}

TEST(CleanValue, TrimsAndDropsPlaceholders) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"  ", ""},
      {"'?'", ""},
      {"\"?,\" ", ""},
      {"(null)", ""},
      {"'(null)", ""},
      {" 'a b' ", "a b"},
      {"\"'x'\"", "x"},
      {"a?", "a?"},
      {"?x", "?x"},
      {"\t(null)", "\t(null)"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(std::string(in));
    EXPECT_EQ(cleanValue(in), out);
  }
  EXPECT_EQ(trimQuotesAndSpace(" '\"a\"' "), "a");
  EXPECT_EQ(trimQuotesAndSpace("'?'"), "?");
}

TEST(DecodeString, DecodesOnlyEvenHexadecimal) {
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
}

TEST(NewFileMode, MapsTypeAndPermissionBits) {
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
  EXPECT_EQ(rec.RawData, line);
  EXPECT_EQ(rec.Cwd, "");
  EXPECT_EQ(rec.Name, "");
}

struct SyscallCase {
  std::string fields;
  Record want;  // only the SYSCALL fields are compared
};

TEST(ParseRecord, SyscallFieldEdgeCases) {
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
  const SyscallCase cases[] = {
      {"ppid=10 pid=0 uid=5", rec([](Record& r) { r.Uid = 5; })},  // ppid not read
      {"ppid=10 pid=-3", rec([](Record& r) { r.Pid = -3; })},
      {"ppid=10 pid=+4", rec([](Record& r) { r.Pid = 4, r.Ppid = 10; })},
      {"ppid=x pid=4", rec([](Record& r) { r.Pid = 4; })},
      {"pid=99999999999999999999 ppid=-99999999999999999999",
       rec([](Record& r) { r.Pid = kMax, r.Ppid = kMin; })},
      {"pid=9223372036854775807 ppid=-9223372036854775808",
       rec([](Record& r) { r.Pid = kMax, r.Ppid = kMin; })},
      {"uid=1x", rec([](Record&) {})},
      {"key=\"quelby_filemon\"", rec([](Record& r) { r.IsFileMonitor = true; })},
      {"key=7175656C62795F66696C656D6F6E", rec([](Record& r) { r.IsFileMonitor = true; })},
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
  const std::pair<std::string, std::string> cases[] = {
      {R"(type=CWD msg=audit(1.2:3): cwd="/home/u")", "/home/u"},
      {"type=CWD msg=audit(1.2:3): cwd=2F686F6D65", "/home"},
      {R"(type=CWD msg=audit(1.2:3): cwd="/a\"b")", R"(/a\"b)"},
      {R"(type=CWD msg=audit(1.2:3): cwd="/a)", ""},
      {R"(type=CWD msg=audit(1.2:3): cwd="beef")", "\xBE\xEF"},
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
  const Case cases[] = {
      {R"(item=0 name="/tmp/x" inode=5 mode=0100644 nametype=CREATE)", "/tmp/x", 0644, "CREATE"},
      {"item=0 name=2F746D702F61 mode=040755 nametype=PARENT", "/tmp/a", kModeDir | 0755, "PARENT"},
      {R"(item=0 name="cafe" mode=9 nametype=NORMAL)", "\xCA\xFE", 0, "NORMAL"},
      {R"(item=0 name="x" mode=020620 objtype=DELETE)", "x", kModeCharDevice | 0620, "DELETE"},
      {R"(item=0 name="x" mode=0x1ff objtype=UNKNOWN nametype=(null))", "x", 0, "UNKNOWN"},
      {R"(item=0 mode=-0644 name=(null))", "", 0, ""},
      {R"(item=0 name=(null) nametype=NORMAL)", "(null)", 0, "NORMAL"},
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
  const std::string line = "type=CWD msg=audit(1.2:3): cwd=\"/a\0b\xFF\" \0"s;
  ParseResult r = parseRecord(line);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.record.Cwd, "/a\0b\xFF"s);
  EXPECT_EQ(r.record.RawData, line);
}

}  // namespace
}  // namespace auparse
