/*
 * Checks how pending sync paths become command files. CommandQueue::flush splits what PendingSyncs
 * holds into a delta command and a full command, stamps each with a wall-clock reading and a trace
 * id, encodes it and hands it to a QueueDirectory; fakes for clock and directory record each call.
 * Failed writes put paths back into the pending set within a bound, with error lines limited to
 * one a minute plus a count. Real-directory tests cover owner-only creation, refusal of symbolic
 * links on each route and removal of partial files; threaded tests cover overlapping flushes and
 * Flusher's deadline.
 */
#include "sync_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "event_handler.h"
#include "support/dir_route_name.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/open_dir.h"
#include "util/wakeup.h"

namespace quelby {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode, so the bytes come back unchanged for comparison with what
// was written.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Entries come in directory order, which is unspecified, so callers compare counts or check each
// entry rather than rely on positions.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().string());
  return out;
}

std::function<std::shared_ptr<const AuditdSettings>()> fixedSettings(
    const std::shared_ptr<const AuditdSettings>& s) {
  // Every call hands back the same snapshot, so each reader in a test sees one unchanging settings
  // object.
  return [s] { return std::shared_ptr<const AuditdSettings>(s); };
}

// Group 1 is the millisecond timestamp and group 2 the 36-character trace id; tests compare both
// with the fields inside the file.
const std::regex kFileName(R"(^auditd-(\d+)-([0-9a-f-]{36})\.json$)");

// A writer with a fixed clock and fixed trace ids, whose file writes are recorded.
// Wall time read from `read`, in milliseconds since the epoch; the monotonic clock is the
// system's.
class WallMillisClock final : public Clock {
 public:
  explicit WallMillisClock(std::function<std::int64_t()> read) : read_(std::move(read)) {}
  // Only wall time is scripted; the monotonic reading is the real one.
  SteadyTime steady() const override { return SystemClock().steady(); }
  // The integer is taken as milliseconds since the epoch.
  WallTime wall() const override { return WallTime(std::chrono::milliseconds(read_())); }

 private:
  std::function<std::int64_t()> read_;
};

// A queue directory whose every write the test decides.
class FakeQueueDirectory final : public QueueDirectory {
 public:
  using Write = std::function<Status(const std::string& path, std::string_view data)>;
  explicit FakeQueueDirectory(Write write) : write_(std::move(write)) {}
  // Each write goes to the test's function, which can record the document, fail it, or block to
  // stand for a slow disk.
  Status writeFile(const std::string& path, std::string_view data) override {
    return write_(path, data);
  }

 private:
  Write write_;
};

class CommandWriter : public ::testing::Test {
 protected:
  struct Written {
    std::string path;
    std::string data;
  };

  AuditdSettings settings_;
  Telemetry tel_;
  PendingSyncs pending_{1000};
  // Each clock read returns now_ and then adds one, so within a flush the first command gets now_
  // and the second now_+1.
  std::int64_t now_ = 1718035200123;
  int ids_ = 0;
  std::vector<std::string> calls_;  // "now", "id" and "write", in order
  std::vector<Written> written_;
  // Returned from every write; tests set an error here to make writes fail and set Status::Ok() to
  // let them succeed.
  Status writeError_;
  WallMillisClock clock_{[this] {
    calls_.push_back("now");
    return now_++;
  }};
  FakeQueueDirectory directory_{[this](const std::string& path, std::string_view data) {
    calls_.push_back("write");
    written_.push_back({path, std::string(data)});
    return writeError_;
  }};

  // The settings lambda copies settings_ at each call, so a test can change CommandPath between
  // flushes and the next flush uses it.
  CommandQueue queue_{CommandQueue::Deps{
      .settings = [this] { return std::make_shared<const AuditdSettings>(settings_); },
      .telemetry = &tel_,
      .clock = &clock_,
      .traceId =
          [this] {
            calls_.push_back("id");
            return id(ids_++);
          },
      .directory = &directory_,
  }};

  // For a one-digit n the result is 36 characters, the length the file-name pattern expects, and
  // each call of the fixture's trace-id function gives a different one.
  static std::string id(int n) { return "3b241101-e2bb-4255-8caf-4136c566a96" + std::to_string(n); }

  // A short queue path keeps the expected names readable, such as /q/auditd-<ms>-<id>.json.
  void SetUp() override { settings_.CommandPath = "/q"; }
};

// Pins the exact JSON text. A Target here reads as path, directory, shallow; a target emits only
// its path or its directory, and shallow only when it is set.
TEST(SyncCommandEncoding, DocumentForm) {
  SyncCommand c;
  c.Timestamp = 1718035200123;
  c.Trace.Id = "3b241101-e2bb-4255-8caf-4136c566a962";
  c.Trace.Context.Type = "auditd";
  c.Task = "sync";
  c.Directives = {{Target{"", "/srv/www/new", true}}, {Target{"/srv/www/index.php", "", false}}};
  c.Settings.DeltaOnly = true;
  TaskPackage p;
  p.Commands = {c};
  EXPECT_EQ(EncodeTaskPackage(p),
            R"({"commands":[{"@timestamp":1718035200123,"trace":{"id":"3b241101-e2bb-4255-8caf-)"
            R"(4136c566a962","context":{"type":"auditd"}},"task":"sync","directives":[{"target":)"
            R"({"directory":"/srv/www/new","shallow":true}},{"target":{"path":"/srv/www/index.)"
            R"(php"}}],"settings":{"delta_only":true}}]})");
  p.Commands[0].Settings.DeltaOnly = false;
  const auto full = EncodeTaskPackage(p);
  // With DeltaOnly false the settings object is still written, but empty.
  EXPECT_TRUE(full.ends_with(R"("settings":{}}]})")) << full;
  EXPECT_EQ(CommandFileName(c), "auditd-1718035200123-3b241101-e2bb-4255-8caf-4136c566a962.json");
  // 62 is 7 for "auditd-", 13 timestamp digits, 1 hyphen, 36 for the id and 5 for ".json".
  EXPECT_EQ(CommandFileName(c).size(), 62u);
}

TEST_F(CommandWriter, FlushWritesOneFilePerKindDeltaFirst) {
  const auto doc = [](std::int64_t ts, const std::string& traceId, const std::string& target,
                      bool delta) {
    // The expected document is built in the encoder's field order, so any reordering fails the
    // byte comparison.
    return R"({"commands":[{"@timestamp":)" + std::to_string(ts) + R"(,"trace":{"id":")" + traceId +
           R"(","context":{"type":"auditd"}},"task":"sync","directives":[{"target":)" + target +
           R"(}],"settings":)" + (delta ? R"({"delta_only":true})" : "{}") + "}]}";
  };
  const auto name = [](std::int64_t ts, const std::string& traceId) {
    return "/q/auditd-" + std::to_string(ts) + "-" + traceId + ".json";
  };
  struct Case {
    std::string name;
    SyncMap pending;
    std::vector<Written> expected;
  };
  const std::int64_t t0 = 1718035200123;
  // Each scope triple reads as directory, delta, shallow, as the expected targets show. In the
  // escapes case, HTML-significant characters, an invalid byte, U+2028 and control characters are
  // escaped, while DEL passes through raw.
  const std::vector<Case> cases = {
      {"delta file",
       {{"/srv/www/index.php", {false, true, false}}},
       {{name(t0, id(0)), doc(t0, id(0), R"({"path":"/srv/www/index.php"})", true)}}},
      {"shallow delta directory",
       {{"/srv/www/new", {true, true, true}}},
       {{name(t0, id(0)), doc(t0, id(0), R"({"directory":"/srv/www/new","shallow":true})", true)}}},
      {"deep full directory",
       {{"/srv/moved", {true, false, false}}},
       {{name(t0, id(0)), doc(t0, id(0), R"({"directory":"/srv/moved"})", false)}}},
      {"full file",
       {{"/srv/b.txt", {false, false, false}}},
       {{name(t0, id(0)), doc(t0, id(0), R"({"path":"/srv/b.txt"})", false)}}},
      {"a file never carries shallow",
       {{"/srv/c", {false, true, true}}},
       {{name(t0, id(0)), doc(t0, id(0), R"({"path":"/srv/c"})", true)}}},
      {"both kinds: delta first, then full with its own time and id",
       {{"/srv/full", {true, false, false}}, {"/srv/delta", {false, true, false}}},
       {{name(t0, id(0)), doc(t0, id(0), R"({"path":"/srv/delta"})", true)},
        {name(t0 + 1, id(1)), doc(t0 + 1, id(1), R"({"directory":"/srv/full"})", false)}}},
      {"escapes",
       {{"/x\t<y>&\xff\xe2\x80\xa8\"\\\x7f\x01/z", {false, true, false}}},
       {{name(t0, id(0)), doc(t0, id(0),
                              R"({"path":"/x\t\u003cy\u003e\u0026\ufffd\u2028\"\\)"
                              "\x7f"
                              R"(\u0001/z"})",
                              true)}}},
      {"nothing pending", {}, {}},
  };
  // Each case starts from t0 with id 0 and zeroed counters, so expected names and times do not
  // depend on earlier cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    written_.clear();
    calls_.clear();
    now_ = t0;
    ids_ = 0;
    tel_.reset();
    for (const auto& [path, scope] : c.pending) pending_.insert(path, scope);
    // LogCapture collects the log entries made while it exists; a clean flush must log nothing.
    LogCapture log;
    queue_.flush(pending_);
    ASSERT_EQ(written_.size(), c.expected.size());
    for (std::size_t i = 0; i < written_.size(); ++i) {
      EXPECT_EQ(written_[i].path, c.expected[i].path);
      EXPECT_EQ(written_[i].data, c.expected[i].data);
    }
    // One enqueued count per written file, and none for the empty case.
    EXPECT_EQ(tel_.counter("commands_enqueued"), c.expected.size());
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(pending_.size(), 0u);
  }
}

// Each command reads the clock and draws its trace id only after the previous command's write has
// returned, which is why the second file carries t0+1 and id 1.
TEST_F(CommandWriter, SecondCommandIsStampedAfterTheFirstIsWritten) {
  pending_.insert("/a", {false, true, false});
  pending_.insert("/b", {false, false, false});
  queue_.flush(pending_);
  EXPECT_EQ(calls_, (std::vector<std::string>{"now", "id", "write", "now", "id", "write"}));
}

TEST_F(CommandWriter, BigBatchSplitsByKindWithEveryPathOnce) {
  std::set<std::string> delta;
  std::set<std::string> full;
  // Of the 500 paths, 333 (i not a multiple of 3) are delta and 167 are full; being a directory
  // alternates and does not decide the kind.
  for (int i = 0; i < 500; ++i) {
    const std::string p = "/srv/" + std::to_string(i);
    const bool isDelta = i % 3 != 0;
    pending_.insert(p, {i % 2 == 0, isDelta, false});
    (isDelta ? delta : full).insert(p);
  }
  queue_.flush(pending_);
  ASSERT_EQ(written_.size(), 2u);
  const auto targets = [](const std::string& data) {
    // A multiset, so a path written twice fails the comparison with the set.
    std::multiset<std::string> out;
    const auto cmd = boost::json::parse(data).at("commands").at(0);
    for (const auto& d : cmd.at("directives").as_array()) {
      const auto& t = d.at("target").as_object();
      out.insert(std::string((t.contains("path") ? t.at("path") : t.at("directory")).as_string()));
    }
    return out;
  };
  EXPECT_EQ(targets(written_[0].data), std::multiset<std::string>(delta.begin(), delta.end()));
  EXPECT_EQ(targets(written_[1].data), std::multiset<std::string>(full.begin(), full.end()));
}

TEST_F(CommandWriter, QueueDirectoryIsJoinedAndCleaned) {
  struct Case {
    std::string cmdPath;
    std::string expectedPrefix;
  };
  const std::vector<Case> cases = {
      {"/var//q/./cmd/", "/var/q/cmd/auditd-"}, {"", "auditd-"}, {"rel", "rel/auditd-"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdPath);
    written_.clear();
    settings_.CommandPath = c.cmdPath;
    pending_.insert("/a", {false, true, false});
    queue_.flush(pending_);
    ASSERT_EQ(written_.size(), 1u);
    EXPECT_TRUE(written_[0].path.starts_with(c.expectedPrefix)) << written_[0].path;
    // 55 is the rest of the name: 13 timestamp digits, a hyphen, a 36-character id and ".json".
    EXPECT_EQ(written_[0].path.size(), c.expectedPrefix.size() + 55) << written_[0].path;
  }
}

// Only a zero timestamp, an empty task, no directives or an empty trace id make a command count as
// empty; an empty context type and a negative timestamp still pass.
TEST_F(CommandWriter, IncompleteCommandIsDropped) {
  const auto good = [] {
    SyncCommand c;
    c.Timestamp = 1;
    c.Trace.Id = "x";
    c.Task = "sync";
    c.Directives = {{Target{"/a", "", false}}};
    return c;
  };
  struct Case {
    std::string name;
    std::function<void(SyncCommand&)> spoil;
    bool written;
  };
  const std::vector<Case> cases = {
      {"zero timestamp", [](SyncCommand& c) { c.Timestamp = 0; }, false},
      {"no task", [](SyncCommand& c) { c.Task.clear(); }, false},
      {"no directives", [](SyncCommand& c) { c.Directives.clear(); }, false},
      {"no trace id", [](SyncCommand& c) { c.Trace.Id.clear(); }, false},
      {"context type is not checked", [](SyncCommand& c) { c.Trace.Context.Type.clear(); }, true},
      {"negative timestamp is not zero", [](SyncCommand& c) { c.Timestamp = -1; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    written_.clear();
    tel_.reset();
    auto cmd = good();
    c.spoil(cmd);
    LogCapture log;
    // enqueue takes the prepared SyncCommand directly, so each spoiled field reaches the check
    // unchanged.
    queue_.enqueue(cmd);
    EXPECT_EQ(written_.size(), c.written ? 1u : 0u);
    EXPECT_EQ(tel_.counter("commands_enqueued"), c.written ? 1u : 0u);
    const auto entries = log.entries();
    if (c.written) {
      EXPECT_TRUE(entries.empty());
    } else {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].at("msg"), "Empty command dropped");
      EXPECT_EQ(entries[0].at("level"), "warning");
    }
  }
}

TEST_F(CommandWriter, FailedWriteIsLoggedWithItsPathCountAndKeptForTheNextFlush) {
  writeError_ = Status::Error("open /q/x: No space left on device");
  pending_.insert("/a", {false, true, false});
  pending_.insert("/b", {false, false, false});
  pending_.insert("/c", {true, false, false});
  LogCapture log;
  EXPECT_FALSE(queue_.flush(pending_));
  // Both commands failed; the first failure is said at once, the second is held back.
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("msg"), "Error enqueuing command");
  EXPECT_EQ(entries[0].at("level"), "error");
  EXPECT_EQ(entries[0].at("error"), "open /q/x: No space left on device");
  EXPECT_EQ(entries[0].at("paths"), 1);  // the delta command
  EXPECT_EQ(entries[0].at("count"), 1);
  EXPECT_EQ(tel_.counter("commands_enqueued"), 0u);
  // All three paths from the two failed commands are back in the pending set.
  EXPECT_EQ(pending_.size(), 3u);
  // Retries within the minute add nothing to the log.
  EXPECT_FALSE(queue_.flush(pending_));
  EXPECT_EQ(log.entries().size(), 1u);

  // Once writes work again, the same pending paths are written, delta first, and the set empties.
  writeError_ = Status::Ok();
  written_.clear();
  EXPECT_TRUE(queue_.flush(pending_));
  ASSERT_EQ(written_.size(), 2u);
  EXPECT_NE(written_[0].data.find(R"({"target":{"path":"/a"}})"), std::string::npos);
  EXPECT_NE(written_[1].data.find(R"({"target":{"path":"/b"}})"), std::string::npos);
  EXPECT_NE(written_[1].data.find(R"({"target":{"directory":"/c"}})"), std::string::npos);
  EXPECT_EQ(pending_.size(), 0u);
  EXPECT_EQ(tel_.counter("commands_enqueued"), 2u);
  // One line says writing works again, with every failure since the first line.
  entries = log.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].at("msg"), "Enqueuing commands works again");
  EXPECT_EQ(entries[1].at("level"), "info");
  EXPECT_EQ(entries[1].at("count"), 3);  // the delta and full commands, then the retry's delta
  // And only one.
  pending_.insert("/d", {false, true, false});
  EXPECT_TRUE(queue_.flush(pending_));
  EXPECT_EQ(log.entries().size(), 2u);
}

TEST(CommandRetry, FailedPathsMergeWithNewerOnesAndTheOldestGoBeyondTheBound) {
  struct Case {
    const char* name;
    bool deltaFails;
    bool fullFails;
    std::size_t bound;
    std::map<std::string, SyncScope> expected;  // pending after the flush
    std::size_t dropped;
  };
  // Scopes read as directory, delta, shallow: a delta file, a full file and a shallow delta
  // directory.
  const SyncScope fileDelta{false, true, false};
  const SyncScope fileFull{false, false, false};
  const SyncScope dirShallow{true, true, true};
  // Taken by the flush: /a, /b (delta), /c, /d (full). Accepted while it writes: /a again as a
  // full file, /n.
  const std::vector<Case> cases = {
      {"both fail: older scopes win",
       true,
       true,
       100,
       {{"/a", fileDelta},
        {"/b", dirShallow},
        {"/c", fileFull},
        {"/d", fileFull},
        {"/n", fileDelta}},
       0},
      {"only the full command fails",
       false,
       true,
       100,
       {{"/a", fileFull}, {"/c", fileFull}, {"/d", fileFull}, {"/n", fileDelta}},
       0},
      {"only the delta command fails",
       true,
       false,
       100,
       {{"/a", fileDelta}, {"/b", dirShallow}, {"/n", fileDelta}},
       0},
      // /a is pending anyway; of /b, /c and /d only one more fits beside /a and /n.
      {"bound reached", true, true, 3, {}, 2},
  };
  for (const auto& c : cases) {
    AuditdSettings settings;
    Telemetry tel;
    PendingSyncs pending(16);
    pending.insert("/a", fileDelta);
    pending.insert("/b", dirShallow);
    pending.insert("/c", fileFull);
    pending.insert("/d", fileFull);
    // Every write stands for events accepted during the flush: /a comes back as a full file and /n
    // as a new delta file, before the write succeeds or fails.
    FakeQueueDirectory directory([&](const std::string&, std::string_view doc) {
      pending.insert("/a", fileFull);
      pending.insert("/n", fileDelta);
      // The full command's settings object is empty, so the delta_only key tells the two documents
      // apart.
      const bool delta = doc.find("delta_only") != std::string_view::npos;
      if (delta ? c.deltaFails : c.fullFails) {
        return Status::Error("write: No space left on device");
      }
      return Status::Ok();
    });
    // A constant clock and a constant id give both documents the same name; this fake directory
    // ignores names.
    WallMillisClock clock([] { return std::int64_t{1}; });
    // maxRetained bounds how many paths may stay pending after a failed flush; the bound case sets
    // it to 3.
    CommandQueue queue(CommandQueue::Deps{
        .settings = [&] { return std::make_shared<const AuditdSettings>(settings); },
        .telemetry = &tel,
        .clock = &clock,
        .traceId = [] { return std::string("id"); },
        .directory = &directory,
        .maxRetained = c.bound,
    });
    LogCapture log;
    EXPECT_FALSE(queue.flush(pending)) << c.name;
    // Taking and merging what is left gives one scope per path to compare.
    SyncMap left = pending.take(0).merged();
    if (c.dropped == 0) {
      const std::map<std::string, SyncScope> got(left.begin(), left.end());
      EXPECT_EQ(got, c.expected) << c.name;
      for (const auto& e : log.entries()) EXPECT_NE(e.at("msg"), "Pending syncs dropped");
      continue;
    }
    EXPECT_EQ(left.size(), c.bound) << c.name;
    // What was accepted since the swap is never what goes.
    EXPECT_EQ(left.count("/a"), 1u) << c.name;
    EXPECT_EQ(left.count("/n"), 1u) << c.name;
    std::vector<boost::json::object> dropped;
    for (const auto& e : log.entries()) {
      if (e.at("msg") == "Pending syncs dropped") dropped.push_back(e);
    }
    ASSERT_EQ(dropped.size(), 1u) << c.name;
    EXPECT_EQ(dropped[0].at("level"), "warning");
    // The warning's paths field is the number dropped, two in the bound case.
    EXPECT_EQ(dropped[0].at("paths"), static_cast<std::int64_t>(c.dropped));
  }
}

// A nearly full disk that the main agent keeps emptying: a file fits only in the room left. The
// retry after a failed write must go on in files that fit, the paths that waited first.
TEST(CommandRetry, ARetryWritesFilesThatFitOldestFirst) {
  AuditdSettings settings;
  settings.CommandBatchSize = 100;
  Telemetry tel;
  PendingSyncs pending(16);
  // room is the free space: each accepted document uses up its size, and a document bigger than
  // what is left fails whole.
  std::size_t room = 0;
  std::vector<std::string> docs;
  FakeQueueDirectory directory([&](const std::string&, std::string_view doc) {
    if (doc.size() > room) return Status::Error("write: No space left on device");
    room -= doc.size();
    docs.emplace_back(doc);
    return Status::Ok();
  });
  ManualClock clock;
  CommandQueue queue(CommandQueue::Deps{
      .settings = [&] { return std::make_shared<const AuditdSettings>(settings); },
      .telemetry = &tel,
      .clock = &clock,
      .traceId = generateTraceId,
      .directory = &directory,
  });
  auto name = [](const char* kind, int i) {
    return "/srv/watched/" + std::string(kind) + "/file-" + std::to_string(10000 + i);
  };
  // 300 old paths are pending before the first flush, one in three a full file; with zero room
  // that flush fails and puts them back.
  for (int i = 0; i < 300; ++i) pending.insert(name("old", i), {false, i % 3 != 0, false});
  LogCapture log;
  EXPECT_FALSE(queue.flush(pending));  // no room at all
  // The 50 new delta paths arrive after the failure, so they must be written after every old path.
  for (int i = 0; i < 50; ++i) pending.insert(name("new", i), {false, true, false});

  // Room for about a sixth of what waits, then for the rest: each round the agent has emptied
  // the directory and 3 KiB are free.
  int rounds = 0;
  // Each round frees the simulated disk to 3072 bytes and flushes once; the cap of 40 rounds is
  // reached only if the retry stalls.
  while (pending.size() > 0 && rounds < 40) {
    room = 3072;
    ++rounds;
    const std::size_t before = pending.size();
    queue.flush(pending);
    // The first three rounds are exempt from the progress check; every later round must shrink the
    // pending set.
    if (rounds > 3) {
      EXPECT_LT(pending.size(), before) << "no progress in round " << rounds;
    }
  }
  EXPECT_EQ(pending.size(), 0u);
  EXPECT_LT(rounds, 40);

  // Every path once; every old one before any new one.
  std::map<std::string, int> order;  // path -> index of its file
  // Each path is recorded with the index of its file; a path seen twice fails the emplace.
  for (std::size_t f = 0; f < docs.size(); ++f) {
    const auto doc = boost::json::parse(docs[f]).as_object();
    const auto& command = doc.at("commands").as_array().at(0).as_object();
    EXPECT_LE(command.at("directives").as_array().size(), 100u);  // a batch at most
    for (const auto& d : command.at("directives").as_array()) {
      const std::string path(d.at("target").at("path").as_string());
      EXPECT_TRUE(order.emplace(path, static_cast<int>(f)).second) << path << " twice";
    }
  }
  // 350 is the 300 old paths plus the 50 new ones, each exactly once.
  ASSERT_EQ(order.size(), 350u);
  int lastOld = -1;
  int firstNew = static_cast<int>(docs.size());
  for (const auto& [path, file] : order) {
    if (path.find("/old/") != std::string::npos) lastOld = std::max(lastOld, file);
    if (path.find("/new/") != std::string::npos) firstNew = std::min(firstNew, file);
  }
  // The last file holding an old path must come before the first file holding a new one.
  EXPECT_LT(lastOld, firstNew);
  // One enqueued count per successful write; failed attempts are not counted.
  EXPECT_EQ(tel.counter("commands_enqueued"), docs.size());
  for (const auto& e : log.entries()) EXPECT_NE(e.at("msg"), "Pending syncs dropped");
}

// A directory that stays broken: its failure is said at once, then once a minute with how many
// failed meanwhile, and once more when writing works again.
TEST(CommandRetry, FailuresAreSaidOnceAMinuteWithTheirCount) {
  AuditdSettings settings;
  Telemetry tel;
  PendingSyncs pending(16);
  bool broken = true;
  FakeQueueDirectory directory([&](const std::string&, std::string_view) {
    return broken ? Status::Error("open /q/x: No such file or directory") : Status::Ok();
  });
  ManualClock clock;
  CommandQueue queue(CommandQueue::Deps{
      .settings = [&] { return std::make_shared<const AuditdSettings>(settings); },
      .telemetry = &tel,
      .clock = &clock,
      .traceId = generateTraceId,
      .directory = &directory,
  });
  LogCapture log;
  pending.insert("/a", {false, true, false});
  // A retry a second for two and a half minutes: lines at 0 s, 60 s and 120 s.
  for (int s = 0; s < 150; ++s) {
    EXPECT_FALSE(queue.flush(pending));
    clock.advance(std::chrono::seconds(1));
  }
  broken = false;
  EXPECT_TRUE(queue.flush(pending));
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 4u);
  // The first line counts its own failure; each later line counts the 60 flushes that failed since
  // the line before, from 1 s to 60 s and from 61 s to 120 s.
  const std::int64_t counts[] = {1, 60, 60};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].at("msg"), "Error enqueuing command");
    EXPECT_EQ(entries[i].at("error"), "open /q/x: No such file or directory");
    EXPECT_EQ(entries[i].at("paths"), 1);
    EXPECT_EQ(entries[i].at("count"), counts[i]) << i;
  }
  EXPECT_EQ(entries[3].at("msg"), "Enqueuing commands works again");
  // 150 is one failed flush per second from 0 s through 149 s.
  EXPECT_EQ(entries[3].at("count"), 150);
}

// ---- Real files ---------------------------------------------------------------------------------

class CommandQueueDir : public ::testing::Test {
 protected:
  TempDir dir_;
  AuditdSettings settings_;
  Telemetry tel_;
  PendingSyncs pending_{1000};
  std::int64_t frozen_ = 0;  // 0: the real clock
  // Returns frozen_ when it is set, and real wall milliseconds otherwise, so a test can put two
  // flushes in one millisecond.
  WallMillisClock clock_{[this] {
    using namespace std::chrono;
    return frozen_ != 0
               ? frozen_
               : duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }};
  // Real trace ids and the process's system directory, writing into the temporary directory that
  // SetUp makes the queue.
  CommandQueue queue_{CommandQueue::Deps{
      .settings = [this] { return std::make_shared<const AuditdSettings>(settings_); },
      .telemetry = &tel_,
      .clock = &clock_,
      .traceId = generateTraceId,
      .directory = &TheSystemQueueDirectory(),
  }};

  void SetUp() override { settings_.CommandPath = dir_.path(); }
};

TEST_F(CommandQueueDir, FileIsNamedAfterItsOwnTimestampAndTraceId) {
  pending_.insert("/srv/a", {false, true, false});
  pending_.insert("/srv/b", {true, false, false});
  // Taken before the flush, so every file's timestamp must be at least this in milliseconds.
  const auto before = std::chrono::system_clock::now();
  queue_.flush(pending_);
  const auto files = filesIn(dir_.path());
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    const std::string base = fs::path(f).filename().string();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(base, m, kFileName)) << base;
    const auto cmd = boost::json::parse(readFile(f)).at("commands").at(0);
    // The timestamp and id in the name match those of the command the file holds.
    EXPECT_EQ(m[1].str(), std::to_string(cmd.at("@timestamp").as_int64()));
    EXPECT_EQ(m[2].str(), std::string(cmd.at("trace").at("id").as_string()));
    EXPECT_GE(
        cmd.at("@timestamp").as_int64(),
        std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
  }
  EXPECT_EQ(tel_.counter("commands_enqueued"), 2u);
}

TEST_F(CommandQueueDir, TwoFlushesInOneMillisecondGiveTwoNames) {
  frozen_ = 1718035200123;
  pending_.insert("/a", {false, true, false});
  queue_.flush(pending_);
  pending_.insert("/a", {false, true, false});
  queue_.flush(pending_);
  const auto files = filesIn(dir_.path());
  ASSERT_EQ(files.size(), 2u);
  // With the clock frozen both names share the timestamp and differ only in their trace ids.
  EXPECT_NE(files[0], files[1]);
  for (const auto& f : files) {
    EXPECT_TRUE(fs::path(f).filename().string().starts_with("auditd-1718035200123-")) << f;
  }
}

TEST_F(CommandQueueDir, MissingDirectoryIsReportedAndNotCreated) {
  settings_.CommandPath = dir_.file("missing");
  pending_.insert("/a", {false, true, false});
  pending_.insert("/b", {false, false, false});
  LogCapture log;
  queue_.flush(pending_);
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);  // the first failure; the second is held back
  EXPECT_EQ(entries[0].at("msg"), "Error enqueuing command");
  EXPECT_NE(std::string(entries[0].at("error").as_string()).find(dir_.file("missing")),
            std::string::npos);
  EXPECT_EQ(tel_.counter("commands_enqueued"), 0u);
  EXPECT_EQ(pending_.size(), 2u);  // waiting for the directory
  // The writer reports the missing directory and does not create it.
  EXPECT_FALSE(fs::exists(dir_.file("missing")));
}

// The writer on real directories, its queue directory reached by each route: openat2, the
// component walk, and the one the system picks.
class QueueDirRoute : public ::testing::TestWithParam<DirResolve> {
 protected:
  void SetUp() override {
    // Kernels without openat2 skip only that route; Best and Walk still run.
    if (GetParam() == DirResolve::Openat2 && !HaveOpenat2()) {
      GTEST_SKIP() << "the kernel has no openat2";
    }
  }

  TempDir dir_;
  AuditdSettings settings_;
  Telemetry tel_;
  PendingSyncs pending_{1000};
  // The system's directory, its directories opened by the route under test.
  class RouteDirectory final : public SystemQueueDirectory {
   public:
    explicit RouteDirectory(DirResolve route) : route_(route) {}

   protected:
    // The queue directory is opened through OpenDirectoryNoFollow with the route under test.
    Result<UniqueFd> openDirectory(const std::string& dir) override {
      return OpenDirectoryNoFollow(dir, route_);
    }

   private:
    const DirResolve route_;
  };
  RouteDirectory directory_{GetParam()};
  WallMillisClock clock_{[] { return std::int64_t{1718035200123}; }};
  CommandQueue queue_{CommandQueue::Deps{
      .settings = [this] { return std::make_shared<const AuditdSettings>(settings_); },
      .telemetry = &tel_,
      .clock = &clock_,
      .traceId = generateTraceId,
      .directory = &directory_,
  }};
};

// Every test of the suite runs once per route, and DirRouteName names each instance.
INSTANTIATE_TEST_SUITE_P(Routes, QueueDirRoute,
                         ::testing::Values(DirResolve::Best, DirResolve::Openat2, DirResolve::Walk),
                         testing::DirRouteName);

// A user who owns a directory on the way to the queue swaps a part of it for a link to a
// directory only root may write in: root's command files must not land there.
TEST_P(QueueDirRoute, ALinkAboveTheQueueDirectoryFailsTheWriteAndIsLogged) {
  // rootOnly stands for the directory only root may write in; the three links under the user's
  // tree point into it at different depths.
  TempDir rootOnly;
  fs::create_directories(rootOnly.file("agent/cmdqueue"));
  fs::create_directories(dir_.file("home/user/var"));
  fs::create_directory_symlink(rootOnly.path(), dir_.file("home/user/var/cache"));
  fs::create_directory_symlink(rootOnly.file("agent"), dir_.file("home/user/linked-agent"));
  fs::create_directory_symlink(rootOnly.file("agent/cmdqueue"), dir_.file("home/user/queue"));
  // Made relative without resolving the links on the way, as std::filesystem::relative would.
  const std::string relativeDir = fs::relative(dir_.path(), fs::current_path()).string();
  const struct {
    const char* what;
    std::string cmdPath;
    std::string link;  // named in the failure
  } cases[] = {
      {"two levels up", dir_.file("home/user/var/cache/agent/cmdqueue"),
       dir_.file("home/user/var/cache")},
      {"the parent", dir_.file("home/user/linked-agent/cmdqueue"),
       dir_.file("home/user/linked-agent")},
      {"the queue directory itself", dir_.file("home/user/queue"), dir_.file("home/user/queue")},
      {"the parent, in a relative path", relativeDir + "/home/user/linked-agent/cmdqueue",
       relativeDir + "/home/user/linked-agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings_.CommandPath = c.cmdPath;
    // Paths of the two kinds make two commands, so each flush tries two writes.
    pending_.insert("/srv/a", {false, true, false});
    pending_.insert("/srv/b", {false, false, false});
    LogCapture log;
    // A writer of its own: the failures of the case before would hold this one's line back.
    CommandQueue queue{CommandQueue::Deps{
        .settings = [this] { return std::make_shared<const AuditdSettings>(settings_); },
        .telemetry = &tel_,
        .clock = &clock_,
        .traceId = generateTraceId,
        .directory = &directory_,
    }};

    EXPECT_FALSE(queue.flush(pending_));

    // Nothing may land in the link's target, whatever depth the link sits at.
    EXPECT_TRUE(filesIn(rootOnly.file("agent/cmdqueue")).empty());
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);  // the first failure; the second is held back
    const auto& e = entries[0];
    EXPECT_EQ(e.at("msg"), "Error enqueuing command");
    EXPECT_EQ(e.at("level"), "error");
    const std::string error(e.at("error").as_string());
    // The error names the file being opened, and at its end the link it met, which is shorter than
    // the full path when the link sits above the last part.
    EXPECT_TRUE(error.starts_with("open " + c.cmdPath + "/auditd-1718035200123-")) << error;
    EXPECT_TRUE(error.ends_with(".json: " + c.link + " is a symbolic link")) << error;
    EXPECT_EQ(tel_.counter("commands_enqueued"), 0u);
    EXPECT_EQ(pending_.size(), 2u);  // kept for a later flush
    // Drops what was kept, so the next case starts with only its own two paths.
    static_cast<void>(pending_.take(1000));
  }
}

TEST_P(QueueDirRoute, AnOrdinaryNestedPathIsWrittenAbsoluteOrRelative) {
  const std::string queue = dir_.file("var/cache/agent/cmdqueue");
  fs::create_directories(queue);
  std::size_t written = 0;
  // The same queue written absolute, relative to the working directory, and with doubled slashes
  // plus dot and dot-dot segments; each must reach it.
  for (const std::string& cmdPath : {queue, fs::relative(queue, fs::current_path()).string(),
                                     dir_.path() + "//var/./cache/agent/../agent/cmdqueue/"}) {
    SCOPED_TRACE(cmdPath);
    settings_.CommandPath = cmdPath;
    pending_.insert("/srv/a", {false, true, false});
    LogCapture log;

    EXPECT_TRUE(queue_.flush(pending_));

    EXPECT_TRUE(log.entries().empty());
    // One new file per spelling.
    EXPECT_EQ(filesIn(queue).size(), ++written);
    EXPECT_EQ(tel_.counter("commands_enqueued"), written);
  }
}

TEST(SystemQueueDirectory, CreatesANewOwnerOnlyFileAndNeverReusesOrFollowsOne) {
  SystemQueueDirectory queue;
  TempDir dir;
  const std::string path = dir.file("auditd-1-x.json");
  // With umask 0 the 0600 checked below comes from the writer's own create mode, not from the
  // process mask.
  const mode_t old = ::umask(0);
  const Status written = queue.writeFile(path, "{\"a\":1}");
  ::umask(old);
  ASSERT_TRUE(written.ok()) << written.message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(path), "{\"a\":1}");

  // A name that is taken, whatever by, is a failure that leaves the thing there untouched.
  TempDir outside;
  const std::string target = outside.file("root-only");
  {
    std::ofstream f(target, std::ios::binary);
    f << "keep";
  }
  fs::create_symlink(target, dir.file("auditd-2-link.json"));
  fs::create_symlink(outside.file("created-through-link"), dir.file("auditd-3-dangling.json"));
  // A regular file, a link to a file and a dangling link all count as a taken name.
  for (const std::string name :
       {"auditd-1-x.json", "auditd-2-link.json", "auditd-3-dangling.json"}) {
    SCOPED_TRACE(name);
    const Status failure = queue.writeFile(dir.file(name), "{}");
    ASSERT_FALSE(failure.ok());
    EXPECT_NE(failure.message().find(name), std::string::npos) << failure.message();
  }
  EXPECT_EQ(readFile(path), "{\"a\":1}");
  EXPECT_EQ(readFile(target), "keep");
  // The dangling link's target must not be created through it.
  EXPECT_FALSE(fs::exists(outside.file("created-through-link")));

  // The queue directory itself is not followed when it is a link.
  fs::create_symlink(outside.path(), dir.file("queue-link"));
  const Status viaLink = queue.writeFile(dir.file("queue-link/auditd-4-y.json"), "{}");
  ASSERT_FALSE(viaLink.ok());
  EXPECT_NE(viaLink.message().find("symbolic link"), std::string::npos) << viaLink.message();
  EXPECT_FALSE(fs::exists(outside.file("auditd-4-y.json")));

  // A path whose directories do not exist fails, and the message names it.
  const Status failure = queue.writeFile(dir.file("no/such/dir"), "{}");
  ASSERT_FALSE(failure.ok());
  EXPECT_NE(failure.message().find("no/such/dir"), std::string::npos) << failure.message();
}

// The system's directory on a disk that fails as the case says.
class FaultyDirectory final : public SystemQueueDirectory {
 public:
  int openErr = 0;    // 0: open as the system does
  ssize_t room = -1;  // bytes the disk takes before it is full; -1: no limit
  int closeErr = 0;   // 0: close as the system does
  // Counts removal attempts, to check that only a file the writer created is removed.
  int unlinks = 0;

 protected:
  int openat(int dirFd, const char* name, int flags, mode_t mode) override {
    if (openErr != 0) {
      errno = openErr;
      return -1;
    }
    return SystemQueueDirectory::openat(dirFd, name, flags, mode);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    // -1 means no limit: calls go straight to the system.
    if (room < 0) return SystemQueueDirectory::write(fd, data, size);
    if (room == 0) {
      errno = ENOSPC;
      return -1;
    }
    // Each call writes at most the room left and at most 4096 bytes, so a large document takes
    // several calls; with room 8192 a 20000-byte document fails on its third call.
    const ssize_t n = SystemQueueDirectory::write(
        fd, data, std::min(size, static_cast<std::size_t>(std::min<ssize_t>(room, 4096))));
    if (n > 0) room -= n;
    return n;
  }
  int close(int fd) override {
    // The real close always happens; only its result is replaced when closeErr is set.
    const int r = SystemQueueDirectory::close(fd);
    if (closeErr == 0) return r;
    errno = closeErr;
    return -1;
  }
  int unlinkat(int dirFd, const char* name) override {
    ++unlinks;
    return SystemQueueDirectory::unlinkat(dirFd, name);
  }
};

// A file that was created and could not be written whole is removed; the failure is reported.
TEST(SystemQueueDirectory, AFileNotWrittenWholeIsRemoved) {
  struct Case {
    const char* name;
    int openErr;
    ssize_t writeLimit;
    int closeErr;
    const char* failedCall;
  };
  const std::vector<Case> cases = {
      {"read-only directory", EROFS, -1, 0, "open"},
      {"full at the first byte", 0, 0, 0, "write"},
      {"full in the middle", 0, 8192, 0, "write"},
      {"the close reports the loss", 0, -1, EIO, "close"},
  };
  // 20000 bytes need several 4096-byte writes, so a failure can come partway.
  const std::string doc(20000, 'x');
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file("auditd-1-x.json");
    FaultyDirectory queue;
    queue.openErr = c.openErr;
    queue.room = c.writeLimit;
    queue.closeErr = c.closeErr;
    const Status failure = queue.writeFile(path, doc);
    ASSERT_FALSE(failure.ok()) << c.name;
    // rfind at position 0 checks that the message begins with the name of the failed call.
    EXPECT_EQ(failure.message().rfind(c.failedCall, 0), 0u) << c.name << ": " << failure.message();
    EXPECT_NE(failure.message().find(path), std::string::npos)
        << c.name << ": " << failure.message();
    // No file is left in any case, whether the failure came at open, write or close.
    EXPECT_TRUE(filesIn(dir.path()).empty()) << c.name;
    EXPECT_EQ(queue.unlinks, c.openErr != 0 ? 0 : 1) << c.name;  // only a file it created
  }
}

TEST(TraceId, IsARandomVersion4Uuid) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> ids;
  std::vector<std::set<char>> charsAt(36);
  for (int i = 0; i < 2000; ++i) {
    const auto id = generateTraceId();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    ids.insert(id);
    for (std::size_t k = 0; k < id.size(); ++k) charsAt[k].insert(id[k]);
  }
  // All 2000 ids must differ; any repeat lowers the count.
  EXPECT_EQ(ids.size(), 2000u);
  // Position 19 is the variant digit, limited to 8, 9, a and b, so it shows 4 values; every other
  // random position shows 16.
  for (std::size_t k = 0; k < 36; ++k) {
    if (k == 8 || k == 13 || k == 18 || k == 23 || k == 14) continue;  // hyphens, version
    // Every random digit takes all its possible values over 2000 draws.
    EXPECT_EQ(charsAt[k].size(), k == 19 ? 4u : 16u) << "position " << k;
  }
}

// Handlers and flushes at once, through the real writer: every accepted path is written exactly
// once, and no file holds a path twice.
// The main loop waits for the flush timer only while something is pending, so every way the set
// can stop being empty (a new path, paths put back after a failed write) must wake it.
TEST(PendingSyncs, AnAttachedLoopIsWokenWhenTheSetStopsBeingEmpty) {
  PendingSyncs pending(4);
  Wakeup loop;
  pending.attach(&loop);
  // Reports whether the change moved the loop's wakeup generation, which is how a wakeup shows.
  const auto woken = [&](auto&& change) {
    const auto seen = loop.generation();
    change();
    return loop.generation() != seen;
  };
  EXPECT_TRUE(woken([&] { pending.insert("/a", {}); }));
  EXPECT_FALSE(woken([&] { pending.insert("/b", {}); }));  // it was not empty
  // take moves both paths out, leaving the set empty.
  TakenSyncs batch = pending.take(4);
  // Putting paths back into an empty set wakes the loop.
  EXPECT_TRUE(woken([&] { pending.restore(std::move(batch), 100); }));
  EXPECT_EQ(pending.size(), 2u);
  TakenSyncs again = pending.take(4);
  // The set was empty after the take, so this insert wakes the loop.
  EXPECT_TRUE(woken([&] { pending.insert("/c", {}); }));
  EXPECT_FALSE(woken([&] { pending.restore(std::move(again), 100); }));  // /c was there
  // /a, /b and /c are pending.
  EXPECT_EQ(pending.size(), 3u);
  pending.take(4);
  EXPECT_FALSE(woken([&] { pending.restore({}, 100); }));  // nothing put back
}

TEST(FlushRace, NoPathLostOrWrittenTwice) {
  TempDir dir;
  AuditdSettings s;
  s.CommandPath = dir.path();
  // A batch size of 50 makes many small files out of the 4500 paths.
  s.CommandBatchSize = 50;
  const auto snapshot = std::make_shared<const AuditdSettings>(s);
  Telemetry tel;
  PendingSyncs pending(50);
  DirCreations dirs(150);
  WallMillisClock clock([] { return std::int64_t{1718035200123}; });
  CommandQueue queue(CommandQueue::Deps{
      .settings = fixedSettings(snapshot),
      .telemetry = &tel,
      .clock = &clock,
      .traceId = generateTraceId,
      .directory = &TheSystemQueueDirectory(),
  });
  EventHandler handler(EventHandler::Deps{
      .settings = fixedSettings(snapshot),
      .telemetry = &tel,
      .pending = &pending,
      .dirCreations = &dirs,
      .startFlush = [&] { queue.flush(pending); },  // in the inserting thread: flushes overlap
      .accountIds = DefaultOsAccountIds,
      .notifier = {},
  });
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 1500;
  // The timer thread keeps flushing until every writer has finished.
  std::atomic<int> writersLeft{kWriters};
  {
    // The jthreads join when this block ends, so the final flush below runs after all inserts and
    // overlapping flushes.
    std::vector<std::jthread> threads;
    threads.reserve(kWriters + 1);
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        // Each writer inserts its own 1500 paths, 4500 distinct paths in all.
        for (int i = 0; i < kPerWriter; ++i) {
          handler.onFileMutationEvent(*snapshot,
                                      "/w" + std::to_string(w) + "/f" + std::to_string(i), i % 2);
        }
        --writersLeft;
      });
    }
    threads.emplace_back([&] {  // the timer
      while (writersLeft > 0) queue.flush(pending);
    });
  }
  queue.flush(pending);  // shutdown
  std::map<std::string, int> seen;
  const auto files = filesIn(dir.path());
  for (const auto& f : files) {
    const auto cmd = boost::json::parse(readFile(f)).at("commands").at(0);
    std::set<std::string> inFile;
    for (const auto& d : cmd.at("directives").as_array()) {
      // Every event here is a file, so every target carries a path key.
      const std::string p(d.at("target").at("path").as_string());
      EXPECT_TRUE(inFile.insert(p).second) << p << " twice in " << f;
      ++seen[p];
    }
  }
  // All 4500 paths are present, and the loop below checks each was written exactly once.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kPerWriter));
  for (const auto& [p, n] : seen) ASSERT_EQ(n, 1) << p;
  EXPECT_EQ(tel.counter("commands_enqueued"), files.size());
}

// A flush stuck in writing its file holds nothing the handlers need: they go on accepting paths,
// which land in the next batch.
TEST(FlushRace, HandlersDoNotWaitForAFlushThatIsWriting) {
  const auto snapshot = std::make_shared<const AuditdSettings>();
  Telemetry tel;
  PendingSyncs pending(16);
  DirCreations dirs(150);
  std::atomic<bool> writing{false};
  std::atomic<bool> release{false};
  std::vector<std::string> docs;  // written by the flush thread only until it is joined
  FakeQueueDirectory directory([&](const std::string&, std::string_view data) {
    // Marks the write as started, then blocks until release, holding the flush inside its write.
    writing = true;
    while (!release) std::this_thread::yield();
    docs.emplace_back(data);
    return Status::Ok();
  });
  WallMillisClock clock([] { return std::int64_t{1}; });
  CommandQueue queue(CommandQueue::Deps{
      .settings = fixedSettings(snapshot),
      .telemetry = &tel,
      .clock = &clock,
      .traceId = generateTraceId,
      .directory = &directory,
  });
  EventHandler handler(EventHandler::Deps{
      .settings = fixedSettings(snapshot),
      .telemetry = &tel,
      .pending = &pending,
      .dirCreations = &dirs,
      .startFlush = [] {},
      .accountIds = DefaultOsAccountIds,
      .notifier = {},
  });
  handler.onFileMutationEvent(*snapshot, "/before", true);
  std::jthread flush([&] { queue.flush(pending); });
  // Waits until the flush has taken /before and is blocked writing it.
  ASSERT_TRUE(quelby::testing::Eventually([&] { return writing.load(); }));

  std::atomic<bool> handled{false};
  std::jthread events([&] {
    // Taken by the stuck flush: accepted again.
    handler.onFileMutationEvent(*snapshot, "/before", true);
    for (int i = 0; i < 1000; ++i) {
      handler.onFileMutationEvent(*snapshot, "/during" + std::to_string(i), true);
    }
    handled = true;
  });
  // Measured before release, so it shows the handlers finished while the write was still blocked.
  const bool handledWhileWriting = quelby::testing::Eventually([&] { return handled.load(); });
  release = true;
  events.join();
  flush.join();
  EXPECT_TRUE(handledWhileWriting);
  // 1001 is /before again plus the 1000 /during paths, all left for the next flush.
  EXPECT_EQ(pending.size(), 1001u);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_NE(docs[0].find("/before"), std::string::npos);
  EXPECT_EQ(docs[0].find("/during"), std::string::npos);
}

// The writer's own thread: a failed flush pauses the retries, which a final flush cuts short; a
// write that hangs holds up nothing but itself, and the final flush gives up on it in time.
TEST(Flusher, RetriesAfterAPauseAndBoundsTheFinalFlush) {
  const auto snapshot = std::make_shared<const AuditdSettings>();
  Telemetry tel;
  PendingSyncs pending(16);
  std::mutex mu;
  std::condition_variable cv;
  Status failWith = Status::Error("write: No space left on device");  // guarded by mu
  bool hang = false;                                                  // guarded by mu
  bool hanging = false;                                               // guarded by mu
  std::vector<std::string> docs;                                      // guarded by mu
  FakeQueueDirectory directory([&](const std::string&, std::string_view data) {
    std::unique_lock lock(mu);
    // Tells the test waiting on cv whether this write is about to block.
    hanging = hang;
    cv.notify_all();
    cv.wait(lock, [&] { return !hang; });
    hanging = false;
    if (!failWith.ok()) return failWith;
    docs.emplace_back(data);
    return Status::Ok();
  });
  WallMillisClock clock([] { return std::int64_t{1}; });
  CommandQueue queue(CommandQueue::Deps{
      .settings = fixedSettings(snapshot),
      .telemetry = &tel,
      .clock = &clock,
      .traceId = generateTraceId,
      .directory = &directory,
  });
  LogCapture log;
  // With an hour's pause between retries, no retry happens by itself during the test.
  Flusher flusher(queue, pending, std::chrono::hours(1));

  pending.insert("/first", {false, true, false});
  flusher.request();
  // A single error line shows that the first flush failed.
  ASSERT_TRUE(quelby::testing::Eventually([&] { return log.entries().size() == 1; }));
  {
    std::lock_guard lock(mu);
    failWith = Status::Ok();
  }
  // The retry would wait an hour; the final flush does not.
  ASSERT_TRUE(flusher.finalFlush(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_NE(docs[0].find("/first"), std::string::npos);
    hang = true;
  }

  pending.insert("/second", {false, true, false});
  // hang is set, so this flush's write blocks.
  flusher.request();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return hanging; }));
  }
  pending.insert("/third", {false, true, false});  // accepted while the write hangs
  // 50 ms is too short while the write hangs, so the final flush returns false instead of waiting.
  EXPECT_FALSE(
      flusher.finalFlush(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  {
    std::lock_guard lock(mu);
    hang = false;
  }
  cv.notify_all();
  // Once released, the blocked write of /second finishes, and this final flush writes /third in a
  // file of its own.
  ASSERT_TRUE(flusher.finalFlush(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  flusher.Stop();
  std::lock_guard lock(mu);
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_NE(docs[1].find("/second"), std::string::npos);
  EXPECT_NE(docs[2].find("/third"), std::string::npos);
}

}  // namespace
}  // namespace quelby
