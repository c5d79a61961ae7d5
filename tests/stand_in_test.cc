// The stand-in main agent shared by the tools, the process tests and the benchmarks: it must take
// a command file only once the file is whole, and answer requests as the publisher expects.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "stand_in/command_queue.h"
#include "stand_in/main_agent.h"
#include "support/eventually.h"
#include "support/rpc_loopback.h"
#include "support/temp_dir.h"

namespace quelby::standin {
namespace {

using namespace std::chrono_literals;
using Clock = CommandQueueReader::Clock;

// One complete JSON object with nested objects and an escaped quote inside a string. Every proper
// prefix must be judged incomplete, including prefixes that end inside the escape or a nested
// object.
const std::string kCommand =
    R"({"commands":[{"@timestamp":1718035200123,"trace":{"id":"3b241101-e2bb-4255-8caf-)"
    R"(4136c566a962","context":{"type":"auditd"}},"task":"sync","directives":[{"target":)"
    R"({"directory":"/srv/www/new","shallow":true}},{"target":{"path":"/srv/a\"b"}}],)"
    R"("settings":{"delta_only":true}}]})";

// Opens in append mode on each call, so a test can grow a file piece by piece; the stream flushes
// and closes on return.
void append(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

std::vector<std::string> names(const std::vector<CommandFile>& files) {
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(f.name);
  return out;
}

TEST(StandInCommandQueue, AFileWrittenInPiecesIsTakenOnlyOnceWhole) {
  TempDir dir;
  // The 5s argument is the quiet period. A file that stays unchanged that long is taken even if
  // incomplete; each take call is given the time explicitly.
  CommandQueueReader reader(dir.path(), 5s);
  const std::string path = dir.file("auditd-1718035200123-x.json");
  // The same time goes to every take, so the quiet period never elapses and only completeness can
  // make the file be taken.
  const auto now = Clock::now();
  // Every prefix, down to a single byte, is a file still being written.
  for (std::size_t i = 0; i + 1 < kCommand.size(); ++i) {
    append(path, kCommand.substr(i, 1));
    // An incomplete prefix must be left in place: take returns nothing and the file still exists.
    ASSERT_TRUE(reader.take(now).empty()) << "taken after " << i + 1 << " bytes";
    ASSERT_TRUE(std::filesystem::exists(path));
  }
  append(path, kCommand.substr(kCommand.size() - 1));
  const auto taken = reader.take(now);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].name, "auditd-1718035200123-x.json");
  EXPECT_EQ(taken[0].content, kCommand);
  EXPECT_TRUE(taken[0].complete);
  // Taking a file removes it from the queue directory, which is why the next take finds nothing.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(reader.take(now).empty());
}

TEST(StandInCommandQueue, AFileThatNeverCompletesIsTakenAfterStayingUnchanged) {
  TempDir dir;
  CommandQueueReader reader(dir.path(), 5s);
  const std::string path = dir.file("auditd-2-stuck.json");
  const auto t0 = Clock::now();
  append(path, kCommand.substr(0, 40));
  // The first take records when the file was seen at this size. At 4999ms the 5s quiet period is
  // one millisecond short.
  EXPECT_TRUE(reader.take(t0).empty());
  EXPECT_TRUE(reader.take(t0 + 4999ms).empty());
  // It grew: the quiet period starts again from this sighting.
  append(path, kCommand.substr(40, 10));
  EXPECT_TRUE(reader.take(t0 + 5s).empty());
  EXPECT_TRUE(reader.take(t0 + 9999ms).empty());
  // The file last changed as seen at t0+5s, so it becomes due at t0+10s. It is taken then, flagged
  // incomplete, holding the 50 bytes written.
  const auto taken = reader.take(t0 + 10s);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_FALSE(taken[0].complete);
  EXPECT_EQ(taken[0].content, kCommand.substr(0, 50));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(StandInCommandQueue, TakesWholeObjectsInNameOrderAndLeavesTheRest) {
  TempDir dir;
  CommandQueueReader reader(dir.path(), 5s);
  // Written out of order, so the order of the result can only come from sorting by name.
  append(dir.file("auditd-3-b.json"), kCommand);
  append(dir.file("auditd-1-a.json"), kCommand);
  // Two bytes short of whole, and the quiet period has not passed, so the file stays.
  append(dir.file("auditd-2-partial.json"), kCommand.substr(0, kCommand.size() - 2));
  // A bare number could still be growing, and an array is not a command: both wait.
  append(dir.file("number"), "12");
  append(dir.file("array"), "[1]");
  // A directory is not a command file and must be left in place.
  std::filesystem::create_directory(dir.file("subdir"));
  EXPECT_EQ(names(reader.take(Clock::now())),
            (std::vector<std::string>{"auditd-1-a.json", "auditd-3-b.json"}));
  EXPECT_TRUE(std::filesystem::exists(dir.file("auditd-2-partial.json")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("number")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("array")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("subdir")));
}

// A stand-in that keeps the notices it takes.
class Recorder {
 public:
  // The callbacks are replaced in the copied Options, so any onNotice or onCommandFile the caller
  // set is overridden.
  explicit Recorder(MainAgent::Options o = {}) : agent_(withRecorder(std::move(o))) {}
  std::uint16_t port() const { return agent_.port(); }
  // Returns copies made under the lock, so callers can look at them while the agent keeps
  // appending.
  std::vector<Notice> notices() const {
    std::lock_guard lock(mu_);
    return notices_;
  }
  std::vector<CommandFile> files() const {
    std::lock_guard lock(mu_);
    return files_;
  }

 private:
  MainAgent::Options withRecorder(MainAgent::Options o) {
    // Both callbacks lock mu_ because the agent calls them while the test may be reading.
    o.onNotice = [this](const Notice& n) {
      std::lock_guard lock(mu_);
      notices_.push_back(n);
    };
    o.onCommandFile = [this](const CommandFile& f) {
      std::lock_guard lock(mu_);
      files_.push_back(f);
    };
    return o;
  }

  mutable std::mutex mu_;
  std::vector<Notice> notices_;     // guarded by mu_
  std::vector<CommandFile> files_;  // guarded by mu_
  // Declared after the mutex and vectors. Members are built in order, so those exist before the
  // agent can call back. They are destroyed in reverse, so the agent is gone before them.
  MainAgent agent_;
};

TEST(StandInMainAgent, AnswersNoticesAndRefusesWhatTheServiceDoesNotOffer) {
  MainAgent::Options o;
  // Successful replies carry this result, as the expected replies show; the next test expects 1
  // when none is set.
  o.result = 7;
  Recorder agent(o);
  rpctest::Client client(agent.port());
  ASSERT_TRUE(client.connected());
  struct Case {
    std::string request;
    std::string reply;
  };
  // Each request comes with its exact reply line. Malformed method names, an unknown service, a
  // method in the wrong letter case, missing or non-array params and a mistyped field all get
  // error replies, and later requests are still answered.
  const std::vector<Case> cases = {
      {R"({"method":"Auditd.DaemonStart","params":[null],"id":0})",
       R"({"id":0,"result":7,"error":null})"},
      {R"({"method":"NoDot","params":[null],"id":1})",
       R"({"id":1,"result":null,"error":"rpc: service/method request ill-formed: NoDot"})"},
      {R"({"method":"Other.DaemonStart","params":[null],"id":2})",
       R"({"id":2,"result":null,"error":"rpc: can't find service Other.DaemonStart"})"},
      {R"({"method":"Auditd.daemonstart","params":[null],"id":3})",
       R"({"id":3,"result":null,"error":"rpc: can't find method Auditd.daemonstart"})"},
      {R"({"method":"Auditd.Telemetry","id":4})",
       R"({"id":4,"result":null,"error":"jsonrpc: request body missing params"})"},
      {R"({"method":"Auditd.ProcessStart","params":[{"pid":"1"}],"id":5})",
       R"({"id":5,"result":null,"error":"params[0].pid: expected an integer"})"},
      {R"({"method":"Auditd.Telemetry","params":{},"id":6})",
       R"({"id":6,"result":null,"error":"params: expected an array"})"},
      // Member names in any letter case; the id echoed in the system's byte form.
      {R"({"METHOD":"Auditd.ProcessStart","Params":[{"pid":9,"ppid":1,"uid":1000}],"iD":"a<b"})",
       R"({"id":"a\u003cb","result":7,"error":null})"},
      {R"({"method":"Auditd.Telemetry","params":[{"version":"1"}]})",
       R"({"id":null,"result":7,"error":null})"},
  };
  // All on one connection, back to back, the first two with no separator at all.
  std::string all;
  // A newline goes before each request except the second, so requests 0 and 1 abut directly and
  // must be split by object boundaries.
  for (std::size_t i = 0; i < cases.size(); ++i) all += cases[i].request + (i == 0 ? "" : "\n");
  ASSERT_TRUE(client.send(all));
  // Replies come back one per line, in request order.
  for (const auto& c : cases) EXPECT_EQ(client.readLine(), c.reply) << c.request;

  const auto notices = agent.notices();
  // Only cases 0, 7 and 8, the well-formed calls, become notices.
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0].method, "Auditd.DaemonStart");
  EXPECT_EQ(notices[0].request, cases[0].request);
  EXPECT_EQ(notices[1].method, "Auditd.ProcessStart");
  EXPECT_EQ(notices[1].request, cases[7].request);
  // The parsed params keep their JSON types, so uid reads back as an integer.
  EXPECT_EQ(notices[1].params.at(0).at("uid").as_int64(), 1000);
  EXPECT_EQ(notices[2].method, "Auditd.Telemetry");
}

TEST(StandInMainAgent, EndsAConnectionOnBytesThatAreNoRequestAfterAnsweringWhatCameFirst) {
  Recorder agent;
  // Three kinds of bad input: text that is not JSON, JSON that is not an object, and an object
  // whose method is not a string. Each comes between two good requests.
  for (const std::string bad : {"not json\n", "[1,2]\n", R"({"method":5,"params":[null]})"}) {
    rpctest::Client client(agent.port());
    ASSERT_TRUE(client.send(R"({"method":"Auditd.DaemonStart","params":[null],"id":0})"
                            "\n" +
                            bad + R"({"method":"Auditd.DaemonStart","params":[null],"id":1})"));
    // Only the request before the bad bytes is answered; the request after them gets no reply.
    EXPECT_EQ(client.readLine(), R"({"id":0,"result":1,"error":null})") << bad;
    std::string rest;
    // waitEnd sees the agent close the connection. rest collects whatever arrived before the
    // close, which must be nothing.
    EXPECT_TRUE(client.waitEnd(&rest)) << bad;
    EXPECT_EQ(rest, "") << bad;
  }
  // One notice per loop, from the request before the bad bytes; the request after them never
  // becomes a notice.
  EXPECT_EQ(agent.notices().size(), 3u);
}

TEST(StandInMainAgent, EndsAConnectionWhoseRequestOutgrowsTheLimit) {
  Recorder agent;
  rpctest::Client client(agent.port());
  // The params open a string value that is never closed, so the request is never complete before
  // it passes the limit.
  const std::string head = R"({"method":"Auditd.Telemetry","params":[{"x":")";
  client.send(head + std::string(MainAgent::kMaxRequestBytes, 'a'));  // may fail once it closes
  std::string rest;
  EXPECT_TRUE(client.waitEnd(&rest));
  EXPECT_EQ(rest, "");
  // The oversize request is dropped without a notice.
  EXPECT_TRUE(agent.notices().empty());
}

TEST(StandInMainAgent, ConsumesTheCommandQueue) {
  TempDir dir;
  MainAgent::Options o;
  o.queueDir = dir.path();
  // A 5ms poll keeps the wait short. Taking the file calls onCommandFile and removes the file.
  o.queuePoll = 5ms;
  Recorder agent(o);
  append(dir.file("auditd-1-a.json"), kCommand);
  // The queue is read on the agent's own schedule, so the test waits until the file has been
  // delivered.
  ASSERT_TRUE(testing::Eventually([&] { return agent.files().size() == 1; }));
  EXPECT_EQ(agent.files()[0].content, kCommand);
  EXPECT_FALSE(std::filesystem::exists(dir.file("auditd-1-a.json")));
}

}  // namespace
}  // namespace quelby::standin
