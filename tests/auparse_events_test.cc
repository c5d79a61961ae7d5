#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "auparse/auparse.h"
#include "support/eventually.h"
#include "support/feed_line.h"

namespace auparse {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

Instant at(std::int64_t s, std::int64_t ms = 0) {
  return Instant(nanoseconds(0)) + seconds(s) + milliseconds(ms);
}

std::string header(std::string_view type, std::string_view id) {
  return "type=" + std::string(type) + " msg=audit(" + std::string(id) + "):";
}

std::string syscallLine(std::string_view id, std::string_view key) {
  return header("SYSCALL", id) + " arch=c000003e syscall=82 success=yes ppid=1 pid=2 auid=1000 " +
         "uid=1000 comm=\"mv\" key=\"" + std::string(key) + "\"";
}

class Assembler : public ::testing::Test {
 protected:
  quelby::ManualClock clock_;  // the wall clock at 1700000000
  PendingEvents pending_{&clock_};
  EventQueue queue_{16};

  void feed(const std::vector<std::string>& lines) {
    for (const auto& l : lines) FeedLine(pending_, l, queue_);
  }
};

TEST_F(Assembler, CollectsRecordsUntilEndOfEvent) {
  const std::string id = "1700000000.123:4567";
  const std::vector<std::string> lines = {
      syscallLine(id, "quelby_filemon"),
      header("CWD", id) + " cwd=\"/home/u\"",
      header("PATH", id) + " item=0 name=\"/home/u\" mode=040755 nametype=PARENT",
      header("PATH", id) + " item=1 name=\"b\" mode=0100644 nametype=CREATE",
  };
  feed(lines);
  EXPECT_EQ(queue_.size(), 0u);
  ASSERT_TRUE(pending_.find(id).has_value());
  EXPECT_FALSE(pending_.find(id)->IsComplete);
  FeedLine(pending_, header("EOE", id), queue_);

  auto event = queue_.TryTake();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->AuditEventId, id);
  EXPECT_EQ(event->Timestamp, at(1700000000, 123));
  EXPECT_TRUE(event->IsComplete);
  EXPECT_TRUE(event->IsFileMonitor);
  EXPECT_FALSE(event->IsProcessMonitor);
  EXPECT_FALSE(event->IsInternalAudit);
  ASSERT_EQ(event->Records.size(), 5u);
  const char* types[] = {"SYSCALL", "CWD", "PATH", "PATH", "EOE"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(event->Records[i].Type, types[i]);
  EXPECT_EQ(event->Records[1].Cwd, "/home/u");
  EXPECT_EQ(event->Records[2].Name, "/home/u");
  EXPECT_EQ(event->Records[3].Name, "b");
  EXPECT_EQ(event->syscallNumberCache, 0);
  EXPECT_EQ(pending_.size(), 0u);
}

// Lines arrive as views into a read buffer that is overwritten by the next read.
TEST_F(Assembler, KeepsNothingOfTheLineItWasGiven) {
  const std::string id = "1700000000.123:4567";
  std::string buffer;
  for (const std::string& line :
       {syscallLine(id, "quelby_filemon"), header("CWD", id) + " cwd=\"/home/u\"",
        header("PATH", id) + " item=0 name=\"b\" mode=0100644 nametype=CREATE",
        header("EOE", id)}) {
    buffer = line;
    FeedLine(pending_, std::string_view(buffer), queue_);
    buffer.assign(buffer.size(), 'X');
  }
  auto event = queue_.TryTake();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->AuditEventId, id);
  ASSERT_EQ(event->Records.size(), 4u);
  EXPECT_EQ(event->Records[0].eventId, id);
  EXPECT_EQ(event->Records[1].Cwd, "/home/u");
  EXPECT_EQ(event->Records[2].Name, "b");
  EXPECT_EQ(event->Records[2].NameType, "CREATE");
  EXPECT_EQ(event->Records[3].Type, "EOE");
}

TEST_F(Assembler, InterleavedEventsStaySeparate) {
  feed({syscallLine("1.1:1", "a"), syscallLine("1.1:2", "b"), header("CWD", "1.1:1") + " cwd=/",
        header("EOE", "1.1:2"), header("EOE", "1.1:1")});
  auto first = queue_.TryTake();
  auto second = queue_.TryTake();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->AuditEventId, "1.1:2");
  EXPECT_EQ(first->Records.size(), 2u);
  EXPECT_EQ(second->AuditEventId, "1.1:1");
  EXPECT_EQ(second->Records.size(), 3u);
}

TEST_F(Assembler, LoneEndOfEventIsACompleteEvent) {
  FeedLine(pending_, header("EOE", "5.6:7"), queue_);
  auto event = queue_.TryTake();
  ASSERT_TRUE(event.has_value());
  EXPECT_TRUE(event->IsComplete);
  ASSERT_EQ(event->Records.size(), 1u);
  EXPECT_EQ(event->Records[0].Type, "EOE");
  EXPECT_EQ(pending_.size(), 0u);
}

TEST_F(Assembler, FlagsOfAllRecordsAreMerged) {
  const std::string id = "1.2:3";
  feed({syscallLine(id, "quelby_procmon"), syscallLine(id, "other"),
        syscallLine(id, "quelby_audit"), header("EOE", id)});
  auto event = queue_.TryTake();
  ASSERT_TRUE(event.has_value());
  EXPECT_FALSE(event->IsFileMonitor);
  EXPECT_TRUE(event->IsProcessMonitor);
  EXPECT_TRUE(event->IsInternalAudit);
}

TEST_F(Assembler, RejectedLinesChangeNothing) {
  const std::string id = "1.2:3";
  FeedLine(pending_, syscallLine(id, "x"), queue_);
  const AuditEvent before = *pending_.find(id);
  feed({"", "type=USER_LOGIN msg=audit(1.2:3): res=success",
        "type=EOE msg=audit(1:2.3):", "type=EOE no header"});
  EXPECT_EQ(pending_.size(), 1u);
  EXPECT_EQ(pending_.find(id)->Records, before.Records);
  EXPECT_EQ(queue_.size(), 0u);
}

TEST_F(Assembler, RecordsAfterEndOfEventStartANewEvent) {
  const std::string id = "1.2:3";
  feed({syscallLine(id, "quelby_filemon"), header("EOE", id), header("CWD", "9.9:3") + " x",
        header("CWD", id) + " cwd=/late"});
  auto event = queue_.TryTake();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->Records.size(), 2u);
  auto late = pending_.find(id);
  ASSERT_TRUE(late.has_value());
  ASSERT_EQ(late->Records.size(), 1u);
  EXPECT_EQ(late->Records[0].Cwd, "/late");
  EXPECT_FALSE(late->IsFileMonitor);
  EXPECT_FALSE(late->IsComplete);
}

TEST_F(Assembler, SweepRemovesEventsOlderThanThirtySeconds) {
  FeedLine(pending_, header("DAEMON_START", "1700000000.000:1") + " op=start ver=3", queue_);
  clock_.advance(seconds(10));
  FeedLine(pending_, header("CWD", "1700000010.000:2") + " cwd=/", queue_);

  clock_.advance(seconds(20));  // exactly 30 s: kept
  EXPECT_EQ(pending_.CleanStaleEvents(), 0u);
  EXPECT_EQ(pending_.size(), 2u);

  clock_.advance(nanoseconds(1));
  EXPECT_EQ(pending_.CleanStaleEvents(), 1u);
  EXPECT_FALSE(pending_.find("1700000000.000:1").has_value());
  EXPECT_TRUE(pending_.find("1700000010.000:2").has_value());

  clock_.advance(seconds(10));
  EXPECT_EQ(pending_.CleanStaleEvents(), 1u);
  EXPECT_EQ(pending_.size(), 0u);
  EXPECT_EQ(queue_.size(), 0u);  // expired events are dropped, not handed on
}

// The header may only make an event older: one that came late by it has waited that long
// already; one ahead of the wall clock waits as one on time.
TEST_F(Assembler, AHeaderTimeOnlyShortensTheWait) {
  const struct {
    const char* what;
    std::string header;             // seconds.millis of the record's header; the wall: 1700000000
    std::chrono::nanoseconds left;  // kept this long after it was seen, removed 1 ns later
  } cases[] = {
      {"header an hour behind", "1699996400.000", seconds(0)},
      {"header 10 s behind", "1699999990.000", seconds(20)},
      {"header at first seen", "1700000000.000", seconds(30)},
      {"header 10 s ahead", "1700000010.000", seconds(30)},
      {"header a year ahead", "1731536000.000", seconds(30)},
      {"header beyond any clock", "99999999999999999999.000", seconds(30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    quelby::ManualClock clock;
    PendingEvents pending(&clock);
    FeedLine(pending, header("CWD", c.header + ":1") + " cwd=/", queue_);
    clock.advance(c.left);
    EXPECT_EQ(pending.CleanStaleEvents(), 0u);
    clock.advance(nanoseconds(1));
    EXPECT_EQ(pending.CleanStaleEvents(), 1u);
    EXPECT_EQ(pending.size(), 0u);
  }
}

// The wall clock stepped back an hour (an administrator, a time daemon): events seen before and
// after the step still expire 30 s after they were seen; a step forward ends none early.
TEST_F(Assembler, AWallClockStepNeitherHoldsBackNorHastensExpiry) {
  FeedLine(pending_, header("CWD", "1700000000.000:1") + " cwd=/", queue_);
  clock_.advance(seconds(5));
  clock_.setWall(clock_.wall() - std::chrono::hours(1));
  // The kernel's headers step with the wall clock.
  FeedLine(pending_, header("CWD", "1699996405.000:2") + " cwd=/", queue_);
  clock_.advance(seconds(25));
  EXPECT_EQ(pending_.CleanStaleEvents(), 0u);
  clock_.advance(nanoseconds(1));
  EXPECT_EQ(pending_.CleanStaleEvents(), 1u);
  EXPECT_FALSE(pending_.find("1700000000.000:1"));
  clock_.advance(seconds(5));
  EXPECT_EQ(pending_.CleanStaleEvents(), 1u);
  EXPECT_EQ(pending_.size(), 0u);

  FeedLine(pending_, header("CWD", "1699996435.000:3") + " cwd=/", queue_);
  clock_.setWall(clock_.wall() + std::chrono::hours(2));
  clock_.advance(seconds(29));
  EXPECT_EQ(pending_.CleanStaleEvents(), 0u);
  EXPECT_EQ(pending_.size(), 1u);
}

// One that came late never expires before one seen earlier: the sweep goes in the order seen.
TEST_F(Assembler, ALateEventExpiresNoEarlierThanThoseSeenBeforeIt) {
  FeedLine(pending_, header("CWD", "1700000000.000:1") + " cwd=/", queue_);
  clock_.advance(seconds(10));
  FeedLine(pending_, header("CWD", "1699999900.000:2") + " cwd=/", queue_);  // 110 s late
  EXPECT_EQ(pending_.CleanStaleEvents(), 0u);
  clock_.advance(seconds(20) + nanoseconds(1));
  EXPECT_EQ(pending_.CleanStaleEvents(), 2u);
  EXPECT_EQ(pending_.size(), 0u);
}

TEST_F(Assembler, BeyondTheBoundTheEventsSeenFirstExpireEarly) {
  PendingEvents pending(&clock_, /*maxPending=*/3);
  for (int id = 1; id <= 3; ++id) {
    FeedLine(pending, header("CWD", "1700000000.000:" + std::to_string(id)) + " cwd=/", queue_);
  }
  // Records of events already pending, and a lone EOE, take no room.
  FeedLine(pending, header("PATH", "1700000000.000:1") + " item=0 name=\"/a\"", queue_);
  FeedLine(pending, header("EOE", "1700000000.000:9"), queue_);
  EXPECT_EQ(pending.TakeEvicted(), 0u);
  EXPECT_EQ(pending.size(), 3u);

  FeedLine(pending, header("CWD", "1700000000.000:4") + " cwd=/", queue_);
  FeedLine(pending, header("CWD", "1700000000.000:5") + " cwd=/", queue_);
  EXPECT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending.TakeEvicted(), 2u);
  EXPECT_EQ(pending.TakeEvicted(), 0u);  // counted once
  EXPECT_FALSE(pending.find("1700000000.000:1"));
  EXPECT_FALSE(pending.find("1700000000.000:2"));
  for (const char* kept : {"1700000000.000:3", "1700000000.000:4", "1700000000.000:5"}) {
    EXPECT_TRUE(pending.find(kept)) << kept;
  }

  // A completed event leaves room behind it; an evicted one is not handed on.
  FeedLine(pending, header("EOE", "1700000000.000:4"), queue_);
  FeedLine(pending, header("CWD", "1700000000.000:6") + " cwd=/", queue_);
  EXPECT_EQ(pending.TakeEvicted(), 0u);
  std::vector<std::string> handed;
  while (auto e = queue_.TryTake()) handed.push_back(e->AuditEventId);
  EXPECT_EQ(handed, (std::vector<std::string>{"1700000000.000:9", "1700000000.000:4"}));
  // The sweep still finds them all, in any state of the bound.
  clock_.advance(seconds(31));
  EXPECT_EQ(pending.CleanStaleEvents(), 3u);
  EXPECT_EQ(pending.size(), 0u);
}

// Ids are kept apart by their text: ids that name the same numbers in another spelling are
// other events, and each event carries its id as written.
TEST_F(Assembler, IdsThatDifferAsTextAreDifferentEvents) {
  const std::pair<std::string, std::string> cases[] = {
      {"1700000000.123:45", "1700000000.123:045"},
      {"1700000000.123:45", "01700000000.123:45"},
      {"1700000000.123:45", "1700000000.1230:45"},
      {"1700000000.12:345", "1700000000.123:45"},
      {"1.123:9999999999999999", "1.124:0"},
      {"1.123:10000000000000000", "1.124:0"},
      {"0.000:0", "0.0:0"},
      {"9999999999999999999.999:9999999999999999", "9999999999999999999.999:09999999999999999"},
      {"18446744073709551616.000:1", "0.000:1"},
      {"1.002:3", "1.2:3"},
      {"1.000:3", "1.000:3x"},
      {"x.y:1", "1.000:1"},
  };
  for (const auto& [a, b] : cases) {
    SCOPED_TRACE(a + " / " + b);
    feed({header("CWD", a) + " cwd=/a", header("CWD", b) + " cwd=/b", header("EOE", a)});
    auto first = queue_.TryTake();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->AuditEventId, a);
    ASSERT_EQ(first->Records.size(), 2u);
    EXPECT_EQ(first->Records[0].Cwd, "/a");
    ASSERT_EQ(pending_.size(), 1u);
    ASSERT_TRUE(pending_.find(b).has_value());
    EXPECT_EQ(pending_.find(b)->AuditEventId, b);
    feed({header("EOE", b)});
    auto second = queue_.TryTake();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->AuditEventId, b);
    ASSERT_EQ(second->Records.size(), 2u);
    EXPECT_EQ(second->Records[0].Cwd, "/b");
    EXPECT_EQ(pending_.size(), 0u);
    pending_.Recycle(std::move(*first));
  }
}

// Lines of a few kinds of event, the texts long enough to live on the heap.
std::vector<std::string> eventLines(const std::string& id, int kind) {
  const std::string dir = "/home/user-with-a-long-name/" + std::to_string(kind);
  switch (kind % 4) {
    case 0:
      return {syscallLine(id, "quelby_filemon"), header("CWD", id) + " cwd=\"" + dir + "\"",
              header("PATH", id) + " item=0 name=\"" + dir + "\" mode=040755 nametype=PARENT",
              header("PATH", id) + " item=1 name=\"new-file.txt\" mode=0100644 nametype=CREATE",
              header("EOE", id)};
    case 1:
      return {syscallLine(id, "quelby_procmon"), header("CWD", id) + " cwd=2F746D70",
              header("EOE", id)};
    case 2:
      return {header("DAEMON_START", id) + " op=start", header("EOE", id)};
    default:
      return {header("EOE", id)};
  }
}

void expectSameEvent(const AuditEvent& got, const AuditEvent& want) {
  EXPECT_EQ(got.AuditEventId, want.AuditEventId);
  EXPECT_EQ(got.Timestamp, want.Timestamp);
  EXPECT_EQ(got.Records, want.Records);
  EXPECT_EQ(got.IsComplete, want.IsComplete);
  EXPECT_EQ(got.IsFileMonitor, want.IsFileMonitor);
  EXPECT_EQ(got.IsProcessMonitor, want.IsProcessMonitor);
  EXPECT_EQ(got.IsInternalAudit, want.IsInternalAudit);
  EXPECT_EQ(got.syscallNumberCache, want.syscallNumberCache);
  EXPECT_EQ(got.syscallNameCache, want.syscallNameCache);
}

// Events given back after handling, or dropped by the sweep or the bound, lend their storage to
// later events; those must come out exactly as from an assembler that never reuses anything.
TEST_F(Assembler, EventsBuiltFromReusedStorageAreLikeNewOnes) {
  PendingEvents fresh(&clock_, /*maxPending=*/4);
  PendingEvents reusing(&clock_, /*maxPending=*/4);
  std::vector<AuditEvent> handled;
  int serial = 0;
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> lines;
    for (int kind = 0; kind < 4; ++kind) {
      const auto event = eventLines("1700000000.000:" + std::to_string(++serial), kind + round);
      lines.insert(lines.end(), event.begin(), event.end());
    }
    // Events that never end: some pushed out by the bound, the rest by the sweep.
    for (int i = 0; i < round % 6; ++i) {
      lines.push_back(header("CWD", "1700000000.000:" + std::to_string(++serial)) + " cwd=/x");
    }
    lines.push_back(header("PATH", "1700000000.000:" + std::to_string(serial)) + " name=\"" +
                    std::string(2000, 'n') + "\"");
    for (const std::string& line : lines) {
      const auto want = fresh.Add(line);
      auto got = reusing.Add(line);
      ASSERT_EQ(got.has_value(), want.has_value()) << line;
      if (!got) continue;
      expectSameEvent(*got, *want);
      // Handled: the queries fill the caches before the event is given back.
      (void)got->GetSyscall();
      (void)got->IsRenameEvent();
      handled.push_back(std::move(*got));
    }
    if (round % 3 == 0) {
      reusing.Recycle(handled);
      EXPECT_TRUE(handled.empty());
    }
    if (round % 5 == 4) {
      clock_.advance(seconds(31));
      EXPECT_EQ(reusing.CleanStaleEvents(), fresh.CleanStaleEvents());
    }
    EXPECT_EQ(reusing.TakeEvicted(), fresh.TakeEvicted());
    EXPECT_EQ(reusing.size(), fresh.size());
  }
}

// As in the process: the handler gives events back on its own thread while lines go on arriving.
TEST(AssemblerReuse, EventsComeBackFromTheHandlerThread) {
  PendingEvents pending;
  EventQueue events(8);
  constexpr int kEvents = 2000;
  std::thread handler([&] {
    std::vector<AuditEvent> batch;
    int seen = 0;
    while (seen < kEvents && events.TakeSome(batch, 4)) {
      for (const AuditEvent& e : batch) {
        const std::string id = "1700000000.000:" + std::to_string(seen++);
        EXPECT_EQ(e.AuditEventId, id);
        ASSERT_EQ(e.Records.size(), 3u);
        for (const Record& r : e.Records) EXPECT_EQ(r.eventId, id);
        EXPECT_EQ(e.Records[1].Cwd, "/srv/" + id);
      }
      pending.Recycle(batch);
    }
  });
  for (int i = 0; i < kEvents; ++i) {
    const std::string id = "1700000000.000:" + std::to_string(i);
    for (const std::string& line :
         {syscallLine(id, "quelby_filemon"), header("CWD", id) + " cwd=\"/srv/" + id + "\"",
          header("EOE", id)}) {
      FeedLine(pending, line, events);
    }
  }
  handler.join();
  EXPECT_EQ(pending.size(), 0u);
}

TEST(AssemblerHandOff, SweepCompletesWhileReceiveWaitsOnAFullQueue) {
  quelby::ManualClock clock;
  clock.setWall(quelby::Clock::WallTime(seconds(1700000100)));
  PendingEvents pending(&clock);
  EventQueue events(1);
  ASSERT_TRUE(events.TryPut(AuditEvent{}));  // full
  FeedLine(pending, header("CWD", "1700000000.0:1") + " cwd=/", events);
  clock.advance(seconds(31));  // stale by now

  std::thread assembler([&] { FeedLine(pending, header("EOE", "1700000099.0:2"), events); });
  // The blocked writer's item counts in size(): wait until Receive sits in the hand-off.
  ASSERT_TRUE(quelby::testing::Eventually([&] { return events.size() == 2; }));

  auto sweep = std::async(std::launch::async, [&] { return pending.CleanStaleEvents(); });
  const bool finished = sweep.wait_for(seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(finished) << "the sweep waited for the blocked hand-off";
  // Unblock the assembler either way so the threads can be joined.
  ASSERT_TRUE(events.TryTake().has_value());
  assembler.join();
  EXPECT_EQ(sweep.get(), 1u);
  auto handed = events.TryTake();
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->AuditEventId, "1700000099.0:2");
}

TEST(GlobalAssembler, TheSweepUsesTheProcessWideMap) {
  EventQueue events(4);
  const std::string id = "12.0:424242";
  // With no time to wait, an event has expired as soon as the clock moves on.
  gPendingEvents.setLimits(kMaxPendingEvents, nanoseconds(0));
  FeedLine(gPendingEvents, header("CWD", id) + " cwd=/", events);
  ASSERT_TRUE(gPendingEvents.find(id).has_value());
  ASSERT_TRUE(quelby::testing::Eventually([] { return gPendingEvents.CleanStaleEvents() >= 1; }));
  EXPECT_FALSE(gPendingEvents.find(id).has_value());
  gPendingEvents.setLimits(kMaxPendingEvents, kPendingAge);

  FeedLine(gPendingEvents, header("EOE", id), events);
  auto event = events.TryTake();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->AuditEventId, id);
}

}  // namespace
}  // namespace auparse
