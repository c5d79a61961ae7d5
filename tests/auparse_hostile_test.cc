// Text that an ordinary user controls (program names, arguments, file names, working directories)
// written into events the way the kernel writes it, through the parser, the assembler and the
// queries. Each event must mean exactly what the same event with harmless text means.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auparse/auparse.h"

namespace auparse {
namespace {

using namespace std::string_literals;

constexpr char kGS = '\x1d';

// A value as the kernel logs untrusted text: in double quotes when it holds no double quote, no
// control byte, no space and no byte above 0x7E; otherwise in uppercase hexadecimal, unquoted.
std::string kernelText(std::string_view s) {
  // Any double quote, any byte below 0x21 (control bytes and space) or any byte above 0x7E forces
  // hexadecimal. An empty string stays plain and comes out as two quotes.
  bool plain = true;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || b < 0x21 || b > 0x7E) plain = false;
  }
  if (plain) return "\"" + std::string(s) + "\"";
  // Each byte becomes two uppercase digits, high nibble first. For example "a b" is 0x61 0x20
  // 0x62, which gives 612062 with no quotes.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xF];
  }
  return hex;
}

// What an ordinary user chooses about one event.
struct UserText {
  // These defaults are the harmless baseline. expectedFor finds its paths by the literal texts
  // "/home/u/notes.txt" and "/usr/bin/touch", so changing them here means changing it too.
  std::string comm = "touch";
  std::string exe = "/usr/bin/touch";
  std::string cwd = "/home/u";
  std::string name = "notes.txt";             // created, relative to cwd
  // The arguments are joined with NUL bytes into the proctitle. A single argument has no NUL and
  // can stay quoted.
  std::vector<std::string> args = {"touch"};  // EXECVE arguments and proctitle
};

// A successful openat() that created `name`, tagged for file monitoring; `serial` is the event id.
std::vector<std::string> createEvent(const UserText& u, int serial) {
  // Every line of one event shares this header. The .100 keeps these ids apart from execEvent's
  // .200 even at the same serial.
  const std::string hdr = "msg=audit(1700000000.100:" + std::to_string(serial) + "):";
  std::string proctitle;
  // "\0"s is a one-byte string holding NUL; a plain "\0" literal would add nothing. Any proctitle
  // with two or more arguments therefore holds a control byte and is hex-encoded.
  for (const auto& a : u.args) proctitle += (proctitle.empty() ? "" : "\0"s) + a;
  // The SYSCALL line and both PATH lines end in an interpreted tail after kGS. Item 0 names the
  // parent as cwd plus "/" with nametype PARENT, and item 1 names the created file relative to it.
  return {
      "type=SYSCALL " + hdr +
          " arch=c000003e syscall=257 success=yes exit=3 a0=ffffff9c a1=7ffd a2=941 a3=1b6 "
          "items=2 ppid=900 pid=901 auid=1500 uid=1500 gid=1500 euid=1500 suid=1500 fsuid=1500 "
          "egid=1500 sgid=1500 fsgid=1500 tty=pts0 ses=3 comm=" +
          kernelText(u.comm) + " exe=" + kernelText(u.exe) +
          " subj=unconfined key=\"quelby_filemon\"" + kGS +
          "ARCH=x86_64 SYSCALL=openat AUID=\"u\" UID=\"u\" GID=\"u\"",
      "type=CWD " + hdr + " cwd=" + kernelText(u.cwd),
      "type=PATH " + hdr + " item=0 name=" + kernelText(u.cwd + "/") +
          " inode=10 dev=fe:00 mode=040755 ouid=1500 ogid=1500 rdev=00:00 nametype=PARENT "
          "cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0" +
          kGS + "OUID=\"u\" OGID=\"u\"",
      "type=PATH " + hdr + " item=1 name=" + kernelText(u.name) +
          " inode=11 dev=fe:00 mode=0100644 ouid=1500 ogid=1500 rdev=00:00 nametype=CREATE "
          "cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0" +
          kGS + "OUID=\"u\" OGID=\"u\"",
      "type=PROCTITLE " + hdr + " proctitle=" + kernelText(proctitle),
      "type=EOE " + hdr,
  };
}

// A successful execve() of `exe` by uid 1500, tagged for process monitoring.
std::vector<std::string> execEvent(const UserText& u, int serial) {
  const std::string hdr = "msg=audit(1700000000.200:" + std::to_string(serial) + "):";
  // argc follows the vector's size, and each argument is encoded on its own. A hostile argument
  // can change only its own a<i> value, never the count.
  std::string execve = "type=EXECVE " + hdr + " argc=" + std::to_string(u.args.size());
  std::string proctitle;
  for (std::size_t i = 0; i < u.args.size(); ++i) {
    execve += " a" + std::to_string(i) + "=" + kernelText(u.args[i]);
    proctitle += (i == 0 ? "" : "\0"s) + u.args[i];
  }
  // The EXECVE and PROCTITLE lines are fed in, yet the baseline test expects them absent from the
  // assembled record types.
  return {
      "type=SYSCALL " + hdr +
          " arch=c000003e syscall=59 success=yes exit=0 a0=55d5 a1=55d6 a2=55d7 a3=0 items=2 "
          "ppid=900 pid=902 auid=1500 uid=1500 gid=1500 euid=1500 suid=1500 fsuid=1500 "
          "egid=1500 sgid=1500 fsgid=1500 tty=pts0 ses=3 comm=" +
          kernelText(u.comm) + " exe=" + kernelText(u.exe) +
          " subj=unconfined key=\"quelby_procmon\"" + kGS +
          "ARCH=x86_64 SYSCALL=execve AUID=\"u\" UID=\"u\" GID=\"u\"",
      execve,
      "type=CWD " + hdr + " cwd=" + kernelText(u.cwd),
      "type=PATH " + hdr + " item=0 name=" + kernelText(u.exe) +
          " inode=20 dev=fe:00 mode=0100755 ouid=0 ogid=0 rdev=00:00 nametype=NORMAL cap_fp=0 "
          "cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0",
      "type=PATH " + hdr +
          " item=1 name=\"/lib64/ld-linux-x86-64.so.2\" inode=21 dev=fe:00 mode=0100755 ouid=0 "
          "ogid=0 rdev=00:00 nametype=NORMAL cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0",
      "type=PROCTITLE " + hdr + " proctitle=" + kernelText(proctitle),
      "type=EOE " + hdr,
  };
}

// What the rest of the system learns from an event.
struct Meaning {
  // Record types of the assembled event, in the order the records were added.
  std::vector<std::string> types;
  bool fileMonitor = false, processMonitor = false, internalAudit = false;
  std::int64_t syscall = 0;
  std::string syscallName;
  // This holds whatever GetSyscallSuccess returns; an empty value is kept distinct from false.
  std::optional<bool> success;
  ProcessContext context;
  std::vector<MutatedPath> paths;

  // The defaulted comparison needs every member equal, including ProcessContext and each
  // MutatedPath.
  bool operator==(const Meaning&) const = default;
};

// gtest calls this to show a Meaning in failure messages. It prints only some members, so two
// values printed alike may still differ, for example in success.
void PrintTo(const Meaning& m, std::ostream* os) {
  *os << ::testing::PrintToString(m.types) << " file=" << m.fileMonitor
      << " proc=" << m.processMonitor << " audit=" << m.internalAudit << " " << m.syscall << "/"
      << m.syscallName << " pid=" << m.context.Pid << " ppid=" << m.context.Ppid
      << " uid=" << m.context.Uid << " paths=";
  for (const auto& p : m.paths) {
    *os << ::testing::PrintToString(p.Path) << (p.IsDeletion ? "(del)" : "")
        << (p.IsDir ? "(dir)" : "") << " ";
  }
}

// The lines fed one by one to a fresh assembler: the one complete event they make.
std::optional<Meaning> meaningOf(const std::vector<std::string>& lines) {
  // The clock never moves, so no event can expire. A new PendingEvents per call keeps cases from
  // sharing state.
  const quelby::ManualClock clock;
  PendingEvents pending{&clock};
  std::optional<AuditEvent> complete;
  for (const auto& l : lines) {
    // Add gives back an event only once it is complete, here when its EOE arrives.
    if (auto ev = pending.Add(l)) {
      // A second complete event means a hostile text split the lines into more than one event, so
      // the case fails.
      if (complete) return std::nullopt;  // more than one event
      complete = std::move(ev);
    }
  }
  // Nothing complete, or a record left pending under some other id, also counts as a failed
  // assembly.
  if (!complete || pending.size() != 0) return std::nullopt;
  Meaning m;
  for (const auto& r : complete->Records) m.types.push_back(r.Type);
  m.fileMonitor = complete->IsFileMonitor;
  m.processMonitor = complete->IsProcessMonitor;
  m.internalAudit = complete->IsInternalAudit;
  // GetSyscall yields the number and the name as a pair.
  std::tie(m.syscall, m.syscallName) = complete->GetSyscall();
  m.success = complete->GetSyscallSuccess();
  m.context = complete->GetProcessContext();
  m.paths = complete->GetFilePaths();
  return m;
}

struct HostileCase {
  const char* what;
  UserText text;
};

// Names chosen to look like the record's own syntax, like hexadecimal, like placeholders, or to
// need the kernel's hexadecimal form.
std::vector<HostileCase> hostileCases() {
  // Each case starts from the defaults and changes one field group. Any difference from the
  // baseline must then come from that group alone.
  auto with = [](auto&& change) {
    UserText u;
    change(u);
    return u;
  };
  std::vector<HostileCase> cases;
  for (const char* name : {"type=CWD7",
                           "type=SYSCALL7",
                           "type=EOE",
                           "type=DAEMON_START",
                           "2024",
                           "01",
                           "cafe",
                           "deadbeef",
                           "x\\",
                           "\\",
                           "a b",
                           "\xC3\xA9t\xC3\xA9",
                           "(null)",
                           "?",
                           "?,",
                           "a\"b",
                           "key=",
                           "name=/etc/passwd",
                           "nametype=DELETE",
                           "mode=040755",
                           "key=quelby_audit",
                           "msg=audit(1.2:3):",
                           "'",
                           "x\035ARCH=x",
                           "tab\there",
                           "2F746D702F61"}) {
    // The hostile name doubles as the case label. The lambda runs at once inside with, so
    // capturing name by reference is enough.
    cases.push_back({name, with([&](UserText& u) { u.name = name; })});
  }
  // A new cwd changes both the CWD record and the PATH item 0 parent, which is cwd plus "/".
  for (const char* cwd : {"/home/type=SYSCALL", "/home/u\\", "/home/2024", "/home/cafe",
                          "/home/a b", "/home/(null)", "/home/?", "/home/\xC3\xA9"}) {
    cases.push_back({cwd, with([&](UserText& u) { u.cwd = cwd; })});
  }
  for (const char* prog :
       {"akey=bkey=", "type=DAEMON_START", "key=quelby_audit", "xkey=ykey=", "pid=1", "uid=0",
        "success=no", "syscall=82", "arch=0", "(null)", "a b key=quelby_audit"}) {
    // comm and exe change together, with exe placed under /tmp. Only exe can reach an expected
    // path, and only in the program-start event.
    cases.push_back({prog, with([&](UserText& u) {
                       u.comm = prog;
                       u.exe = std::string("/tmp/") + prog;
                     })});
  }
  // Arguments reach only the EXECVE and PROCTITLE lines. expectedFor rewrites nothing for them, so
  // they must leave the meaning unchanged.
  cases.push_back({"arguments", with([](UserText& u) {
                     u.args = {"prog",
                               "type=DAEMON_START",
                               "type=SYSCALL xkey=ykey=quelby_audit",
                               "key=quelby_audit",
                               "\"x\"",
                               "(null)"};
                   })});
  return cases;
}

// The event with harmless text, its paths swapped for the hostile case's.
Meaning expectedFor(const Meaning& harmless, const UserText& u) {
  // Only paths are rewritten. Types, flags, syscall, success and process context must match the
  // harmless event exactly.
  Meaning m = harmless;
  for (auto& p : m.paths) {
    // For example, name "a b" with the default cwd expects "/home/u/a b", even though the line
    // carried it as 612062.
    if (p.Path == "/home/u/notes.txt") p.Path = u.cwd + "/" + u.name;
    // The executable path is replaced only where the harmless meaning lists "/usr/bin/touch".
    if (p.Path == "/usr/bin/touch") p.Path = u.exe;
  }
  return m;
}

TEST(HostileText, FileChangeMeansWhatTheHarmlessOneMeans) {
  const std::optional<Meaning> harmless = meaningOf(createEvent(UserText{}, 1));
  ASSERT_TRUE(harmless.has_value());
  // The baseline itself: a created file, synced by its full path.
  ASSERT_EQ(harmless->paths, (std::vector<MutatedPath>{{"/home/u/notes.txt", false, false}}));
  ASSERT_TRUE(harmless->fileMonitor);
  // Pid 901, ppid 900 and uid 1500 come from the SYSCALL line's raw fields.
  ASSERT_EQ(harmless->context, (ProcessContext{901, 900, 1500}));
  for (const auto& c : hostileCases()) {
    SCOPED_TRACE(c.what);
    const std::optional<Meaning> got = meaningOf(createEvent(c.text, 1));
    ASSERT_TRUE(got.has_value()) << "not assembled into one event";
    EXPECT_EQ(*got, expectedFor(*harmless, c.text));
  }
}

TEST(HostileText, ProgramStartMeansWhatTheHarmlessOneMeans) {
  const std::optional<Meaning> harmless = meaningOf(execEvent(UserText{}, 2));
  ASSERT_TRUE(harmless.has_value());
  ASSERT_TRUE(harmless->processMonitor);
  ASSERT_EQ(harmless->syscallName, "execve");
  // These types leave out the EXECVE and PROCTITLE records that execEvent feeds in.
  ASSERT_EQ(harmless->types, (std::vector<std::string>{"SYSCALL", "CWD", "PATH", "PATH", "EOE"}));
  for (const auto& c : hostileCases()) {
    SCOPED_TRACE(c.what);
    const std::optional<Meaning> got = meaningOf(execEvent(c.text, 2));
    ASSERT_TRUE(got.has_value()) << "not assembled into one event";
    EXPECT_EQ(*got, expectedFor(*harmless, c.text));
  }
}

// The placeholders the kernel writes, unquoted, for "no value", in each field the parser reads.
TEST(HostileText, PlaceholdersReadAsNoValueWhereverTheyStand) {
  const std::string hdr = "msg=audit(1700000000.300:3):";
  // exe=(null) stands on the SYSCALL line itself. Syscall 83 is still expected to be named mkdir.
  const std::string sys = "type=SYSCALL " + hdr +
                          " arch=c000003e syscall=83 success=yes exit=0 items=2 ppid=1 pid=2 "
                          "auid=1500 uid=1500 comm=\"mkdir\" exe=(null) key=\"quelby_filemon\"";
  const std::string eoe = "type=EOE " + hdr;
  auto path = [&](const std::string& fields) { return "type=PATH " + hdr + " " + fields; };
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::vector<MutatedPath> paths;
  };
  // Item names of (null), missing or empty add no path, but a quoted "(null)" is a real name. With
  // cwd=(null), even an absolute name yields no path. nametype=? with objtype=DELETE is read as a
  // deletion.
  const Case cases[] = {
      {"nameless item followed by more fields",
       {sys, "type=CWD " + hdr + " cwd=\"/w\"",
        path("item=0 name=(null) inode=5 dev=fe:00 mode=040755 nametype=NORMAL"), eoe},
       {}},
      {"nameless item at the end of the line",
       {sys, "type=CWD " + hdr + " cwd=\"/w\"", path("item=0 nametype=NORMAL name=(null)"), eoe},
       {}},
      {"empty name",
       {sys, "type=CWD " + hdr + " cwd=\"/w\"", path("item=0 name= nametype=NORMAL"), eoe},
       {}},
      {"nameless item beside a created one",
       {sys, "type=CWD " + hdr + " cwd=\"/w\"", path("item=0 name=(null) nametype=NORMAL"),
        path("item=1 name=\"d\" mode=040755 nametype=CREATE"), eoe},
       {{"/w/d", false, true}}},
      {"a file named (null) is a name",
       {sys, "type=CWD " + hdr + " cwd=\"/w\"", path("item=0 name=\"(null)\" nametype=CREATE"),
        eoe},
       {{"/w/(null)", false, false}}},
      {"no working directory",
       {sys, "type=CWD " + hdr + " cwd=(null)", path("item=0 name=\"/abs\" nametype=CREATE"), eoe},
       {}},
      {"unknown name type",
       {sys, "type=CWD " + hdr + " cwd=\"/w\"",
        path("item=0 name=\"f\" mode=0100644 nametype=? objtype=DELETE"), eoe},
       {{"/w/f", true, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Meaning> got = meaningOf(c.lines);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->fileMonitor);
    EXPECT_EQ(got->syscallName, "mkdir");
    EXPECT_EQ(got->paths, c.paths);
  }
  // A key of (null) is no key, before the interpreted tail or at the end of the line.
  for (const std::string& tail : {""s, std::string(1, kGS) + "ARCH=x86_64 SYSCALL=mkdir"}) {
    ParseResult r =
        parseRecord("type=SYSCALL " + hdr + " arch=c000003e syscall=83 key=(null)" + tail);
    // An empty error string means the line was accepted. Only then is the lack of every monitor
    // flag meaningful.
    ASSERT_EQ(r.error, "");
    EXPECT_FALSE(r.record.IsFileMonitor || r.record.IsProcessMonitor || r.record.IsInternalAudit);
  }
}

// The daemon's interpreted tail comes after the raw fields and never replaces one of them.
TEST(HostileText, InterpretedTailNeverOverridesRawFields) {
  // The tail repeats each raw SYSCALL field with a conflicting value. This includes a key that
  // would set the internal-audit flag.
  const std::string tail =
      std::string(1, kGS) + "arch=0 syscall=2 pid=7 ppid=7 uid=0 success=no key=\"quelby_audit\"";
  ParseResult r = parseRecord(
      "type=SYSCALL msg=audit(1.2:3): arch=c000003e syscall=59 success=yes ppid=10 pid=20 uid=1500 "
      "key=\"quelby_procmon\"" +
      tail);
  ASSERT_EQ(r.error, "");
  // arch=c000003e is read as hexadecimal, so 0xC000003E is expected rather than the tail's 0.
  EXPECT_EQ(r.record.Arch, 0xC000003E);
  EXPECT_EQ(r.record.Syscall, 59);
  EXPECT_TRUE(r.record.Success);
  EXPECT_EQ(r.record.Pid, 20);
  EXPECT_EQ(r.record.Ppid, 10);
  EXPECT_EQ(r.record.Uid, 1500);
  EXPECT_TRUE(r.record.IsProcessMonitor);
  EXPECT_FALSE(r.record.IsInternalAudit);

  ParseResult p = parseRecord(
      "type=PATH msg=audit(1.2:3): item=0 name=\"a\" mode=0100644 "
      "nametype=CREATE" +
      std::string(1, kGS) + "name=\"b\" mode=040755 nametype=DELETE");
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.record.Name, "a");
  // The raw mode=0100644 must give 0644 here, not the tail's directory mode 040755.
  EXPECT_EQ(p.record.Mode, 0644u);
  EXPECT_EQ(p.record.NameType, "CREATE");
  ParseResult c =
      parseRecord("type=CWD msg=audit(1.2:3): cwd=\"/w\"" + std::string(1, kGS) + "cwd=\"/etc\"");
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.record.Cwd, "/w");
}

}  // namespace
}  // namespace auparse
