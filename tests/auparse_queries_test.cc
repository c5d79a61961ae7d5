/*
 * Checks the answers an AuditEvent derives from its records: the syscall number and its name for
 * the record's architecture, success and process context, rename and directory-creation kinds, and
 * the paths a complete event touches. It also checks the free function resolvePath and the names
 * AuditArch prints. Small helpers build records that carry only the fields one query reads, and
 * wrap them in an event whose completeness each case chooses. GetSyscall keeps its answer on the
 * event, so some tests change a record after the first call to show which answers come from that
 * cache.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "auparse/auparse.h"

namespace auparse {
namespace {

using namespace std::string_literals;

// The first code prints as "x86_64" in the AuditArch test below; cases mostly use these two so
// that other codes stand out.
constexpr std::int64_t kX8664 = 0xC000003E;
constexpr std::int64_t kAarch64 = 0xC00000B7;

// Every other field keeps its Record default, so the process fields of such a record read as zero.
Record syscallRecord(std::int64_t arch, std::int64_t number) {
  Record r;
  r.Type = "SYSCALL";
  r.Arch = arch;
  r.Syscall = number;
  return r;
}

Record cwdRecord(std::string cwd) {
  Record r;
  r.Type = "CWD";
  r.Cwd = std::move(cwd);
  return r;
}

// The default mode has no type bits, so an item reads as a directory only when a case adds
// kModeDir itself.
Record pathRecord(std::string name, std::string nameType, FileMode mode = 0644) {
  Record r;
  r.Type = "PATH";
  r.Name = std::move(name);
  r.NameType = std::move(nameType);
  r.Mode = mode;
  return r;
}

Record eoeRecord() {
  Record r;
  r.Type = "EOE";
  return r;
}

// complete defaults to true because the path and rename/mkdir queries give nothing for an
// incomplete event, while the syscall, success and process queries answer either way.
AuditEvent event(std::vector<Record> records, bool complete = true) {
  AuditEvent e;
  e.Records = std::move(records);
  e.IsComplete = complete;
  return e;
}

struct SyscallCase {
  std::int64_t arch;
  std::int64_t number;
  std::string name;
};

TEST(GetSyscall, NamesTheCallFromItsArchitectureTable) {
  // The number always comes back as given; an empty name means the number has no entry, the code
  // has no table, or the number is zero or negative. Bits above the low 32 of the code are
  // ignored, so 0x1'0000'0000 | kX8664 still names 59 as execve.
  const SyscallCase cases[] = {
      {kX8664, 59, "execve"},
      {kX8664, 82, "rename"},
      {kX8664, 83, "mkdir"},
      {kX8664, 0, ""},  // read: number 0 means no call
      {kX8664, 335, ""},
      {kX8664, 450, ""},
      {kX8664, -1, ""},
      {0x1'0000'0000 | kX8664, 59, "execve"},  // only the low 32 bits name the arch
      {0x1A2B, 59, ""},
      {0x8, 59, ""},   // mips: no table
      {0x28, 11, ""},  // armeb: no table
      {0x40000028, 11, "execve"},
      {0x80000015, 11, "execve"},  // ppc64
      {0xC0000015, 38, "rename"},  // ppc64le
      {kAarch64, 276, "renameat2"},
      {0, 59, ""},
  };
  for (const auto& c : cases) {
    // Arch codes show in decimal here, so 0xC000003E appears as 3221225534 in a failure message.
    SCOPED_TRACE(std::to_string(c.arch) + "/" + std::to_string(c.number));
    AuditEvent e = event({syscallRecord(c.arch, c.number)});
    auto [number, name] = e.GetSyscall();
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(name, c.name);
  }
}

TEST(GetSyscall, UsesTheFirstSyscallRecordAndCaches) {
  // The leading CWD record shows that the lookup skips records of other types, and the second
  // SYSCALL record shows that only the first one counts.
  AuditEvent e = event({cwdRecord("/"), syscallRecord(kX8664, 59), syscallRecord(kX8664, 82)});
  EXPECT_EQ(e.GetSyscall(), std::make_pair(std::int64_t{59}, std::string("execve")));
  // A cached number above 0 is answered without looking at the records again.
  e.Records[1].Syscall = 82;
  EXPECT_EQ(e.GetSyscall(), std::make_pair(std::int64_t{59}, std::string("execve")));
  // A copy carries the cache as it stood.
  AuditEvent copy = e;
  // The copy names execve although Records[1] now holds 82, so it kept the cached pair rather than
  // reading the records again.
  EXPECT_EQ(copy.GetSyscall().second, "execve");
}

TEST(GetSyscall, UnnamedNumbersAreCachedButZeroIsNot) {
  // 335 has no x86_64 name, yet it is still cached: after the record changes to 59 the event keeps
  // answering 335 with an empty name.
  AuditEvent unnamed = event({syscallRecord(kX8664, 335)});
  EXPECT_EQ(unnamed.GetSyscall().second, "");
  unnamed.Records[0].Syscall = 59;
  EXPECT_EQ(unnamed.GetSyscall(), std::make_pair(std::int64_t{335}, std::string()));

  // Zero is never cached, so the later change to 59 is read and named on the second call.
  AuditEvent zero = event({syscallRecord(kX8664, 0)});
  EXPECT_EQ(zero.GetSyscall().first, 0);
  zero.Records[0].Syscall = 59;
  EXPECT_EQ(zero.GetSyscall(), std::make_pair(std::int64_t{59}, std::string("execve")));

  // Without any SYSCALL record the answer is zero and an empty name.
  AuditEvent none = event({cwdRecord("/")});
  EXPECT_EQ(none.GetSyscall(), std::make_pair(std::int64_t{0}, std::string()));
}

TEST(EventQueries, SuccessAndProcessComeFromTheFirstSyscallRecord) {
  Record first = syscallRecord(kX8664, 59);
  first.Success = false;
  first.Pid = 20;
  first.Ppid = 10;
  first.Uid = 1000;
  Record second = syscallRecord(kX8664, 59);
  second.Success = true;
  second.Pid = 99;
  // The event is incomplete, yet success and process context are still answered, each taken from
  // the first SYSCALL record and never from the second one.
  const AuditEvent e = event({cwdRecord("/"), first, second}, false);
  EXPECT_EQ(e.GetSyscallSuccess(), std::optional<bool>(false));
  // The three values are pid 20, ppid 10 and uid 1000, in the order the first record set them.
  EXPECT_EQ(e.GetProcessContext(), (ProcessContext{20, 10, 1000}));

  const AuditEvent none = event({cwdRecord("/"), eoeRecord()});
  // Without a SYSCALL record, success has no value at all, while the process context falls back to
  // zeros.
  EXPECT_EQ(none.GetSyscallSuccess(), std::nullopt);
  EXPECT_EQ(none.GetProcessContext(), (ProcessContext{0, 0, 0}));
}

struct KindCase {
  std::int64_t arch;
  std::int64_t number;
  bool complete;
  bool rename;
  bool mkdir;
};

TEST(EventQueries, RenameAndDirectoryCreation) {
  // On x86_64, 82, 264 and 316 count as renames and 83 and 258 as directory creation, but only in
  // a complete event. Number 82 on kAarch64 and any number on the unknown code 0x1A2B are neither.
  const KindCase cases[] = {
      {kX8664, 82, true, true, false},    {kX8664, 264, true, true, false},
      {kX8664, 316, true, true, false},   {kX8664, 316, false, false, false},
      {kX8664, 83, true, false, true},    {kX8664, 258, true, false, true},
      {kX8664, 258, false, false, false}, {kX8664, 59, true, false, false},
      {kAarch64, 38, true, true, false},  // renameat
      {kAarch64, 34, true, false, true},  // mkdirat
      {kAarch64, 82, true, false, false}, {0x1A2B, 82, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.arch) + "/" + std::to_string(c.number));
    AuditEvent e = event({syscallRecord(c.arch, c.number)}, c.complete);
    EXPECT_EQ(e.IsRenameEvent(), c.rename);
    EXPECT_EQ(e.IsDirectoryCreationEvent(), c.mkdir);
  }
}

struct PathsCase {
  const char* what;
  std::vector<Record> records;
  bool complete;
  std::vector<MutatedPath> want;
};

TEST(GetFilePaths, Cases) {
  // Relative names join the last CWD and are cleaned, and absolute ones only lose doubled slashes
  // ("/tmp//x" becomes "/tmp/x"). The second flag is set for a "DELETE" item and not for "delete",
  // and the third follows kModeDir. PARENT items count only when no other item is named, and then
  // just the first one with a name. A missing or empty CWD, or an incomplete event, yields nothing
  // even for absolute names. Nameless items are skipped, and duplicates are kept.
  const PathsCase cases[] = {
      {"normal and delete",
       {syscallRecord(kX8664, 82), cwdRecord("/home/u"), pathRecord("a.txt", "NORMAL"),
        pathRecord("/tmp//x", "DELETE")},
       true,
       {{"/home/u/a.txt", false, false}, {"/tmp/x", true, false}}},
      {"relative with ..",
       {cwdRecord("/home/u"), pathRecord("../b", "CREATE")},
       true,
       {{"/home/b", false, false}}},
      {"only parents: the first named one",
       {cwdRecord("/w"), pathRecord("", "PARENT", kModeDir | 0755),
        pathRecord("p1", "PARENT", kModeDir | 0755), pathRecord("p2", "PARENT")},
       true,
       {{"/w/p1", false, true}}},
      {"parent and create",
       {cwdRecord("/w"), pathRecord("d", "PARENT"), pathRecord("f", "CREATE")},
       true,
       {{"/w/f", false, false}}},
      {"no cwd", {pathRecord("/abs", "NORMAL")}, true, {}},
      {"empty cwd", {cwdRecord(""), pathRecord("/abs", "NORMAL")}, true, {}},
      {"no path", {cwdRecord("/")}, true, {}},
      {"incomplete", {cwdRecord("/"), pathRecord("a", "NORMAL")}, false, {}},
      {"last cwd wins",
       {cwdRecord("/one"), pathRecord("a", "NORMAL"), cwdRecord("/two")},
       true,
       {{"/two/a", false, false}}},
      {"directory bit",
       {cwdRecord("/"), pathRecord("d", "CREATE", kModeDir | 0755)},
       true,
       {{"/d", false, true}}},
      {"duplicates stay",
       {cwdRecord("/"), pathRecord("a", "NORMAL"), pathRecord("/a", "delete")},
       true,
       {{"/a", false, false}, {"/a", false, false}}},
      {"a nameless item names no path",
       {cwdRecord("/x/y/"), pathRecord("", "NORMAL"), pathRecord("", "DELETE")},
       true,
       {}},
      {"nameless items beside named ones",
       {cwdRecord("/w"), pathRecord("", "NORMAL"), pathRecord("a", "CREATE"),
        pathRecord("", "CREATE")},
       true,
       {{"/w/a", false, false}}},
      {"a nameless item does not hide the parent",
       {cwdRecord("/w"), pathRecord("d", "PARENT", kModeDir | 0755), pathRecord("", "NORMAL")},
       true,
       {{"/w/d", false, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const AuditEvent e = event(c.records, c.complete);
    EXPECT_EQ(e.GetFilePaths(), c.want);
  }
}

TEST(ResolvePath, Cases) {
  // Relative names are joined to cwd and "." and ".." are resolved, with the trailing slash
  // dropped: "/a//b/" plus "./c/." gives "/a/b/c". Absolute names only have each "//" turned into
  // "/", scanning left to right, so "////x/" gives "//x/". An empty name yields the cwd, and a NUL
  // byte inside a name is kept.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/home/u", "../b", "/home/b"},
      {"/home/u", "/a/./b", "/a/./b"},  // absolute names stay as written
      {"/home/u", "///x", "//x"},       // left to right, without overlap
      {"/home/u", "////x/", "//x/"},
      {"/home/u", "/a/../b//", "/a/../b/"},
      {"/", "../../x", "/x"},  // ".." at the root is dropped
      {"/a//b/", "./c/.", "/a/b/c"},
      {"/a", "", "/a"},
      {"/", "", "/"},
      {"/a/b", "..", "/a"},
      {"rel", "../../x", "../x"},
      {"rel", "..", "."},
      {"/a", "b\0c"s, "/a/b\0c"s},
  };
  // Both traces are shown when a case fails, so a name holding a NUL byte is still reported as its
  // own string.
  for (const auto& [cwd, name, want] : cases) {
    SCOPED_TRACE(cwd + " + ");
    SCOPED_TRACE(name);
    EXPECT_EQ(resolvePath(cwd, name), want);
  }
}

TEST(AuditArch, NamesKnownAndUnknownCodes) {
  EXPECT_EQ(AuditArch{0xC000003E}.String(), "x86_64");
  EXPECT_EQ(AuditArch{0x40000003}.String(), "i386");
  // An unknown code prints as lowercase hexadecimal with no padding, inside "unknown[...]"; zero
  // gives "unknown[0]".
  EXPECT_EQ(AuditArch{0x1A2B}.String(), "unknown[1a2b]");
  EXPECT_EQ(AuditArch{0}.String(), "unknown[0]");
  EXPECT_EQ(AuditArch{0xFFFFFFFF}.String(), "unknown[ffffffff]");
}

}  // namespace
}  // namespace auparse
