// Replays a stream recorded from a real audit daemon (tests/data/audit_capture.log, made by
// scripts/capture-audit-fixture) and checks the assembled events against what the capture shows.

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auparse/auparse.h"
#include "support/feed_line.h"

namespace {

using auparse::AuditEvent;
using auparse::MutatedPath;
using ::testing::ElementsAreArray;

// Root of every expected path in both tests; the assembled paths are compared with strings built
// from it, so it has to match the directory the captures name.
constexpr const char* kFixtureDir = "/srv/quelby-fixture";

// Reads the recorded stream in binary mode, one element per line with the newline removed. A
// missing file gives an empty vector rather than an error, which SetUp turns into a failed
// assertion.
std::vector<std::string> readCapture() {
  std::ifstream in(std::string(QUELBY_SOURCE_DIR) + "/tests/data/audit_capture.log",
                   std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string fixture(const std::string& rest) {
  return kFixtureDir + rest;
}

// One row per assembled event, in the order the queue hands them out. In these rows the first flag
// of a MutatedPath is set on names that go away (a rename's old name, an unlinked file), and the
// second on directories.
struct Expected {
  const char* id;
  std::vector<std::string> types;  // records kept, in order
  std::int64_t syscall;
  const char* syscallName;
  bool success;
  bool fileMonitor, processMonitor, internalAudit;
  bool rename, mkdir;
  std::vector<MutatedPath> paths;
};

// The shared record lists are named by their number of PATH records: two, one or four between CWD
// and EOE.
std::vector<Expected> expectedEvents() {
  const std::vector<std::string> two{"SYSCALL", "CWD", "PATH", "PATH", "EOE"};
  const std::vector<std::string> one{"SYSCALL", "CWD", "PATH", "EOE"};
  const std::vector<std::string> four{"SYSCALL", "CWD", "PATH", "PATH", "PATH", "PATH", "EOE"};
  // Every watched-tree path below is written out in full, including the relative name of event 74,
  // which has been resolved against its CWD.
  const std::string w = fixture("/watched");
  return {
      // The daemon registering itself: no rule key, no working directory.
      {"1797307882.437:64",
       {"SYSCALL", "EOE"},
       44,
       "sendto",
       true,
       false,
       false,
       false,
       false,
       false,
       {}},
      {"1797307882.549:68",
       two,
       257,
       "openat",
       true,
       true,
       false,
       false,
       false,
       false,
       {{w + "/notes.txt", false, false}}},
      {"1797307882.549:69",
       one,
       257,
       "openat",
       true,
       true,
       false,
       false,
       false,
       false,
       {{w + "/notes.txt", false, false}}},
      {"1797307882.553:70",
       two,
       83,
       "mkdir",
       true,
       true,
       false,
       false,
       false,
       true,
       {{w + "/reports", false, true}}},
      {"1797307882.553:71",
       two,
       257,
       "openat",
       true,
       true,
       false,
       false,
       false,
       false,
       {{w + "/reports/q3.txt", false, false}}},
      {"1797307882.557:72",
       four,
       316,
       "renameat2",
       true,
       true,
       false,
       false,
       true,
       false,
       {{w + "/notes.txt", true, false}, {w + "/notes-old.txt", false, false}}},
      {"1797307882.557:73",
       four,
       316,
       "renameat2",
       true,
       true,
       false,
       false,
       true,
       false,
       {{w + "/reports", true, true}, {w + "/archive", false, true}}},
      // A relative name, resolved against the working directory of the call.
      {"1797307882.561:74",
       two,
       257,
       "openat",
       true,
       true,
       false,
       false,
       false,
       false,
       {{w + "/archive/draft.txt", false, false}}},
      {"1797307882.561:75",
       two,
       263,
       "unlinkat",
       true,
       true,
       false,
       false,
       false,
       false,
       {{w + "/archive/q3.txt", true, false}}},
      {"1797307882.561:76",
       two,
       257,
       "openat",
       true,
       false,
       false,
       true,
       false,
       false,
       {{fixture("/data/auditd-ping"), false, false}}},
      {"1797307882.565:77",
       two,
       59,
       "execve",
       true,
       false,
       true,
       false,
       false,
       false,
       {{"/bin/true", false, false}, {"/lib64/ld-linux-x86-64.so.2", false, false}}},
      {"1797307882.569:78",
       one,
       59,
       "execve",
       false,
       false,
       true,
       false,
       false,
       false,
       {{"/nonexistent/quelby-missing", false, false}}},
  };
}

// SetUp feeds every captured line through one PendingEvents and then drains the queue. Events that
// got their EOE end up in events_, and anything still waiting stays in pending_ for the sweep
// test.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This is eight seconds past the last header second (1797307882). The expiry test counts its
    // ages from this value: the daemon start at .438 is 7.562 s old here.
    clock_.setWall(quelby::Clock::WallTime(std::chrono::seconds{1797307890}));
    lines_ = readCapture();
    ASSERT_FALSE(lines_.empty()) << "capture file missing or empty";
    for (const auto& line : lines_) FeedLine(pending_, line, queue_);
    while (auto ev = queue_.TryTake()) events_.push_back(std::move(*ev));
  }

  // Linear search that returns the first event with that id, or nullptr. The pointer is valid only
  // while events_ is not changed.
  const AuditEvent* byId(const std::string& id) const {
    for (const auto& ev : events_) {
      if (ev.AuditEventId == id) return &ev;
    }
    return nullptr;
  }

  // The capture is read just after its last record was written.
  quelby::ManualClock clock_;
  // clock_ is declared first, so it is constructed before pending_ takes its address.
  auparse::PendingEvents pending_{&clock_};
  // The capacity of 256 is far above the dozen events the capture yields, so the queue never fills
  // during SetUp.
  auparse::EventQueue queue_{256};
  std::vector<std::string> lines_;
  std::vector<AuditEvent> events_;
};

// Order matters here: row i is compared with event i. The size assertion comes first, so a short
// queue never indexes past events_.
TEST_F(CaptureTest, AssemblesEveryKernelEventInOrder) {
  const auto expected = expectedEvents();
  ASSERT_EQ(events_.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& ev = events_[i];
    const auto& want = expected[i];
    SCOPED_TRACE(want.id);
    EXPECT_EQ(ev.AuditEventId, want.id);
    EXPECT_TRUE(ev.IsComplete);
    std::vector<std::string> types;
    for (const auto& r : ev.Records) types.push_back(r.Type);
    EXPECT_THAT(types, ElementsAreArray(want.types));
    EXPECT_EQ(ev.IsFileMonitor, want.fileMonitor);
    EXPECT_EQ(ev.IsProcessMonitor, want.processMonitor);
    EXPECT_EQ(ev.IsInternalAudit, want.internalAudit);
  }
}

TEST_F(CaptureTest, AnswersQueriesAsTheCaptureShows) {
  for (auto want : expectedEvents()) {
    SCOPED_TRACE(want.id);
    const AuditEvent* found = byId(want.id);
    ASSERT_NE(found, nullptr);
    AuditEvent ev = *found;
    // These are x86-64 system call numbers (257 openat, 59 execve, 316 renameat2), each paired
    // with the name the event reports.
    const auto [nr, name] = ev.GetSyscall();
    EXPECT_EQ(nr, want.syscall);
    EXPECT_EQ(name, want.syscallName);
    // The comparison is against an engaged optional, so an event without a success field fails
    // instead of passing as false.
    EXPECT_EQ(ev.GetSyscallSuccess(), std::optional<bool>(want.success));
    EXPECT_EQ(ev.IsRenameEvent(), want.rename);
    EXPECT_EQ(ev.IsDirectoryCreationEvent(), want.mkdir);
    EXPECT_THAT(ev.GetFilePaths(), ElementsAreArray(want.paths));
  }
}

TEST_F(CaptureTest, ExecutionsByTheTestUserCarryTheirProcessContext) {
  // Both programs were started by setpriv (pid 6142) as uid 1500; the second one did not exist.
  const struct {
    const char* id;
    auparse::ProcessContext context;
  } cases[] = {
      {"1797307882.565:77", {6148, 6142, 1500}},
      {"1797307882.569:78", {6149, 6142, 1500}},
  };
  // Each context is pid, parent pid, then user id. Both executions share setpriv as parent,
  // including the one that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const AuditEvent* ev = byId(c.id);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->GetProcessContext(), c.context);
  }
}

TEST_F(CaptureTest, EventTimestampsComeFromTheRecordHeaders) {
  const AuditEvent* ev = byId("1797307882.549:68");
  ASSERT_NE(ev, nullptr);
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Only the part of the header before the colon is time: 1797307882 s plus 549 ms. The ":68"
  // after it is the event's serial number.
  EXPECT_EQ(ev->Timestamp, auparse::Instant{seconds{1797307882} + milliseconds{549}});
}

TEST_F(CaptureTest, DaemonStartWithoutEndOfEventStaysPendingUntilTheSweep) {
  // User-space records are rejected by the parser; only the daemon's start record is left over.
  EXPECT_EQ(pending_.size(), 1u);
  // This is the id of the daemon's own start record, the single entry the size check above allows.
  const auto daemonStart = pending_.find("1797307882.438:2248");
  ASSERT_TRUE(daemonStart.has_value());
  ASSERT_EQ(daemonStart->Records.size(), 1u);
  EXPECT_EQ(daemonStart->Records[0].Type, "DAEMON_START");
  // No EOE ever followed this record, so it is still incomplete.
  EXPECT_FALSE(daemonStart->IsComplete);

  // Its header is 7.562 s old when it is read: it expires that much before 30 s are up.
  clock_.advance(std::chrono::milliseconds{22438});
  // Now 7.562 + 22.438 = 30.000 s have passed since the header. An event exactly at the limit is
  // not yet stale.
  EXPECT_EQ(pending_.CleanStaleEvents(), 0u);
  // One nanosecond past 30 s is enough for the sweep to remove it.
  clock_.advance(std::chrono::nanoseconds{1});
  EXPECT_EQ(pending_.CleanStaleEvents(), 1u);
  EXPECT_EQ(pending_.size(), 0u);
  // An expired event is dropped from the pending set, not delivered to the queue.
  EXPECT_FALSE(queue_.TryTake().has_value());
}

}  // namespace

namespace {

// The capture of text an ordinary user chose (scripts/capture-audit-fixture --user-text),
// through the parser, the assembler and the queries.
TEST(UserTextCapture, EveryEventMeansWhatTheKernelRecorded) {
  std::ifstream in(std::string(QUELBY_SOURCE_DIR) + "/tests/data/audit_capture_user_text.log",
                   std::ios::binary);
  // This clock is never set or advanced, since this test runs no sweep.
  const quelby::ManualClock clock;
  auparse::PendingEvents pending{&clock};
  auparse::EventQueue queue{256};
  for (std::string line; std::getline(in, line);) FeedLine(pending, line, queue);
  std::vector<AuditEvent> events;
  while (auto ev = queue.TryTake()) events.push_back(std::move(*ev));

  // The trailing slash lets each expected name be appended directly.
  const std::string u = fixture("/watched/user/");
  struct Want {
    const char* id;
    const char* kind;  // "file", "proc", "audit" or "none"
    const char* syscall;
    std::vector<MutatedPath> changed;  // file events only
  };
  // These file names are chosen to look like record syntax or to contain a space, a backslash, a
  // slash under a backslashed directory, and non-ASCII bytes. Each must come out of the parser
  // exactly as created.
  const Want want[] = {
      {"1797334422.034:21759", "none", "sendto", {}},
      {"1797334422.174:21763", "proc", "execve", {}},
      {"1797334422.186:21764", "proc", "execve", {}},
      {"1797334422.186:21765", "file", "mkdir", {{u + "2024", false, true}}},
      {"1797334422.198:21766", "file", "openat", {{u + "cafe", false, false}}},
      {"1797334422.198:21767", "file", "openat", {{u + "type=CWD", false, false}}},
      {"1797334422.198:21768", "file", "openat", {{u + "x\\", false, false}}},
      {"1797334422.198:21769", "proc", "execve", {}},
      {"1797334422.198:21770", "file", "mkdir", {{u + "a b", false, true}}},
      {"1797334422.210:21771", "file", "openat", {{u + "\xC3\xA9t\xC3\xA9", false, false}}},
      {"1797334422.210:21772", "proc", "execve", {}},
      {"1797334422.210:21773", "file", "mkdir", {{u + "w\\", false, true}}},
      {"1797334422.214:21774", "file", "openat", {{u + "w\\/inside.txt", false, false}}},
      {"1797334422.214:21775", "proc", "execve", {}},
      {"1797334422.214:21776", "proc", "execve", {}},
      {"1797334422.226:21777", "audit", "openat", {}},
  };
  // Size is checked before the loop indexes want[i].
  ASSERT_EQ(events.size(), std::size(want));
  for (std::size_t i = 0; i < events.size(); ++i) {
    AuditEvent& ev = events[i];
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(ev.AuditEventId, want[i].id);
    // When an event carries more than one flag, the first in this chain decides its kind.
    const std::string kind = ev.IsFileMonitor      ? "file"
                             : ev.IsProcessMonitor ? "proc"
                             : ev.IsInternalAudit  ? "audit"
                                                   : "none";
    EXPECT_EQ(kind, want[i].kind);
    EXPECT_EQ(ev.GetSyscall().second, want[i].syscall);
    // Every call in this capture succeeded, the non-file events included.
    EXPECT_EQ(ev.GetSyscallSuccess(), std::optional<bool>(true));
    // A DAEMON_START that appears inside a program's arguments must not become a record of its
    // own.
    for (const auto& r : ev.Records) EXPECT_NE(r.Type, "DAEMON_START");
    // Paths are compared only for file events; the other rows leave changed empty.
    if (kind == "file") {
      EXPECT_THAT(ev.GetFilePaths(), ElementsAreArray(want[i].changed));
    }
  }
  // The argument type=DAEMON_START stays an argument: only the daemon's own record is one.
  ASSERT_EQ(pending.size(), 1u);
  // The one event left pending is the daemon's start record itself, holding a single record.
  const auto daemonStart = pending.find("1797334422.027:4476");
  ASSERT_TRUE(daemonStart.has_value());
  EXPECT_EQ(daemonStart->Records.size(), 1u);
}

}  // namespace
