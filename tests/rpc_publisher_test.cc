#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc_outbound.h"
#include "settings.h"
#include "support/rpc_loopback.h"

namespace quelby {
namespace {

using namespace rpctest;

// A main agent that reads the request line, keeps it, and answers with `reply` bytes before
// closing the connection.
struct OneShotAgent {
  explicit OneShotAgent(std::string reply)
      : peer([this, reply = std::move(reply)](int fd, int) {
          std::string line = ReadLineFrom(fd);
          {
            std::lock_guard lock(mu);
            requests.push_back(std::move(line));
          }
          SendTo(fd, reply);
        }) {}

  std::vector<std::string> received() {
    std::lock_guard lock(mu);
    return requests;
  }

  std::mutex mu;
  std::vector<std::string> requests;  // guarded by mu
  ScriptedPeer peer;
};

PublisherOptions to(const std::string& endpoint) {
  PublisherOptions o;
  o.endpoint = [endpoint] { return endpoint; };
  return o;
}

struct ReplyCase {
  const char* name;
  std::string reply;
  std::int64_t result;
  std::optional<std::string> error;  // exact text, or a prefix when `prefix` is set
  bool prefix = false;
};

TEST(RpcPublisher, JudgesTheMainAgentsReply) {
  const std::vector<ReplyCase> cases = {
      {"integer result", "{\"id\":0,\"result\":7,\"error\":null}\n", 7, std::nullopt},
      {"names in any case", "{\"ID\":0,\"Result\":3,\"ERROR\":null}\n", 3, std::nullopt},
      {"largest result", "{\"id\":0,\"result\":9223372036854775807,\"error\":null}", INT64_MAX,
       std::nullopt},
      {"no line feed, leading blanks", " \r\n{\"id\":0,\"result\":4}", 4, std::nullopt},
      {"other id skipped, then ours",
       "{\"id\":1,\"result\":5,\"error\":null}{\"id\":0,\"result\":9,\"error\":null}\n", 9,
       std::nullopt},
      {"string error", "{\"id\":0,\"result\":1,\"error\":\"main agent busy\"}\n", 0,
       "main agent busy"},
      {"empty error", "{\"id\":0,\"result\":null,\"error\":\"\"}\n", 0, "unspecified error"},
      {"null result and error", "{\"id\":0,\"result\":null,\"error\":null}\n", 0,
       "invalid error null"},
      {"absent result", "{\"id\":0}\n", 0, "invalid error null"},
      {"error not a string", "{\"id\":0,\"result\":1,\"error\":{\"code\":5}}\n", 0,
       "invalid error {\"code\":5}"},
      {"fraction result", "{\"id\":0,\"result\":7.5,\"error\":null}\n", 0,
       "json: cannot decode number 7.5 into int64"},
      {"text result", "{\"id\":0,\"result\":\"7\",\"error\":null}\n", 0,
       "json: cannot decode string into int64"},
      {"result out of range", "{\"id\":0,\"result\":9223372036854775808,\"error\":null}\n", 0,
       "json: cannot decode number", true},
      {"negative id", "{\"id\":-1,\"result\":1,\"error\":null}\n", 0, "json: cannot decode", true},
      {"reply not an object", "[0,1,null]\n", 0, "json: cannot decode array", true},
      {"garbage", "hello\n", 0, "invalid reply: ", true},
      {"other id then end of stream", "{\"id\":1,\"result\":5,\"error\":null}\n", 0,
       "unexpected EOF"},
      {"closed without reply", "", 0, "unexpected EOF"},
      {"cut inside the reply", "{\"id\":0,\"res", 0, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    OneShotAgent agent(c.reply);
    Publisher publisher(to(agent.peer.endpoint()));
    const PublishResult r = publisher.publish("Auditd.DaemonStart", "null");
    EXPECT_EQ(r.result, c.result) << c.name;
    ASSERT_EQ(r.error.has_value(), c.error.has_value()) << c.name << ": " << r.error.value_or("");
    if (c.error && c.prefix) {
      EXPECT_EQ(r.error->rfind(*c.error, 0), 0u) << c.name << ": " << *r.error;
    } else if (c.error) {
      EXPECT_EQ(*r.error, *c.error) << c.name;
    }
    EXPECT_EQ(agent.received(),
              std::vector<std::string>{R"({"method":"Auditd.DaemonStart","params":[null],"id":0})"})
        << c.name;
  }
}

TEST(RpcPublisher, NoticesCarryTheirParamsInTheSystemsByteForm) {
  OneShotAgent agent("{\"id\":0,\"result\":1,\"error\":null}\n");
  Publisher publisher(to(agent.peer.endpoint()));
  EXPECT_FALSE(publisher.publish("Auditd.ProcessStart", ProcessStartParams(4242, 1, 1000)).error);
  EXPECT_FALSE(publisher.publish("Auditd.Telemetry", R"({"a":"<&>"})").error);
  EXPECT_EQ(
      agent.received(),
      (std::vector<std::string>{
          R"({"method":"Auditd.ProcessStart","params":[{"pid":4242,"ppid":1,"uid":1000}],"id":0})",
          R"({"method":"Auditd.Telemetry","params":[{"a":"<&>"}],"id":0})"}));
  EXPECT_EQ(ProcessStartParams(-1, INT64_MAX, INT64_MIN),
            R"({"pid":-1,"ppid":9223372036854775807,"uid":-9223372036854775808})");
}

TEST(RpcPublisher, UnreachableEndpointsFailAtOnceAsConnectionUnavailable) {
  const std::vector<std::string> endpoints = {
      "127.0.0.1:" + std::to_string(UnusedPort()),
      "[::1]:" + std::to_string(UnusedPort()),
      "::1:65529",        // an IPv6 literal needs its brackets
      "localhost:70000",  // no such port
      "localhost:-1",
      "localhost",  // no port at all
      "no-such-host.invalid:65529",
  };
  for (const auto& ep : endpoints) {
    Publisher publisher(to(ep));
    const PublishResult r = publisher.publish("Auditd.DaemonStart", "null");
    EXPECT_EQ(r.error, "connection unavailable") << ep;
    EXPECT_EQ(r.result, 0) << ep;
  }
}

TEST(RpcPublisher, ReadsTheEndpointFromTheSettingsAtEveryCall) {
  OneShotAgent first("{\"id\":0,\"result\":1,\"error\":null}\n");
  OneShotAgent second("{\"id\":0,\"result\":2,\"error\":null}\n");
  AuditdSettings s;
  s.RpcOutboundAddress = "localhost";
  s.RpcOutboundPort = first.peer.port();
  gSettings.reset(s);
  Publisher publisher;  // endpoint from the settings
  EXPECT_EQ(rpcOutboundAddress(), "localhost:" + std::to_string(first.peer.port()));
  EXPECT_EQ(publisher.publish("Auditd.DaemonStart", "null").result, 1);
  s.RpcOutboundPort = second.peer.port();
  gSettings.reset(s);
  EXPECT_EQ(publisher.publish("Auditd.DaemonStart", "null").result, 2);
  gSettings.reset();
}

TEST(RpcPublisher, APeerThatNeverAnswersFailsTheCallAtTheDeadline) {
  HungPeer peer;
  PublisherOptions o = to(peer.endpoint());
  o.replyTimeout = 200ms;
  Publisher publisher(o);
  const PublishResult r = publisher.publish("Auditd.Telemetry", "{}");
  EXPECT_EQ(r.error, "i/o timeout");
  // The call winds down (its socket closed) just after its outcome is delivered.
  EXPECT_TRUE(WaitFor([&] { return publisher.inFlight() == 0; }));
}

TEST(RpcPublisher, AHungMainAgentBoundsCallsAndDescriptorsAndNeverBlocksTheCaller) {
  HungPeer peer;
  const std::size_t fdsBefore = OpenFdCount();
  Publisher publisher(to(peer.endpoint()));  // 64 in flight, 10 s reply deadline

  constexpr int kCalls = 400;
  std::atomic<int> refusedAtOnce{0};
  std::atomic<int> completed{0};
  std::atomic<int> stopped{0};
  std::size_t maxInFlight = 0;
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < kCalls; ++i) {
    publisher.PublishAsync("Auditd.ProcessStart", ProcessStartParams(i, 1, 1000),
                           [&](PublishResult r) {
                             if (std::this_thread::get_id() == caller) {
                               if (r.error == "connection unavailable") refusedAtOnce.fetch_add(1);
                             } else if (r.error == "publisher stopped") {
                               stopped.fetch_add(1);
                             }
                             completed.fetch_add(1);
                           });
    maxInFlight = std::max(maxInFlight, publisher.inFlight());
  }
  // Every call was handed over while none of those in flight could have finished.
  EXPECT_EQ(completed.load(), kCalls - 64);
  EXPECT_EQ(refusedAtOnce.load(), kCalls - 64);
  EXPECT_LE(maxInFlight, 64u);

  ASSERT_TRUE(WaitFor([&] { return peer.accepted() == 64; }));
  // Our 64 client sockets and the peer's 64 accepted ones, plus a little slack for the io
  // machinery.
  EXPECT_LE(OpenFdCount(), fdsBefore + 64 + 64 + 8);

  publisher.Stop();
  EXPECT_EQ(completed.load(), kCalls);
  EXPECT_EQ(stopped.load(), 64);
  EXPECT_EQ(publisher.inFlight(), 0u);
  // After the stop, calls fail at once.
  EXPECT_EQ(publisher.publish("Auditd.DaemonStart", "null").error, "connection unavailable");
}

TEST(RpcPublisher, TalksToTheStandInMainAgent) {
  ChildProcess agent(
      {std::string(QUELBY_TOOLS_DIR) + "/stand-in-agent", "--listen", "0", "--result", "5"});
  auto first = agent.readLine();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->rfind("{\"listening\":", 0), 0u) << *first;
  const std::string port = first->substr(13, first->size() - 14);
  Publisher publisher(to("localhost:" + port));

  EXPECT_EQ(publisher.publish("Auditd.DaemonStart", "null").result, 5);
  EXPECT_EQ(agent.readLine(), R"({"method":"Auditd.DaemonStart","params":[null]})");
  const PublishResult r =
      publisher.publish("Auditd.ProcessStart", ProcessStartParams(4242, 1, 1000));
  EXPECT_EQ(r.result, 5);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(agent.readLine(),
            R"({"method":"Auditd.ProcessStart","params":[{"pid":4242,"ppid":1,"uid":1000}]})");
}

TEST(RpcPublisher, SplitsEndpointsAsADialerDoes) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"localhost:65529", true, "localhost", 65529},
      {"[::1]:80", true, "::1", 80},
      {":65528", true, "", 65528},
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"::1:80", false, "", 0},
      {"[::1:80", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:", false, "", 0},
      {"host:8o", false, "", 0},
      {"host", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string host;
    std::uint16_t port = 0;
    ASSERT_EQ(SplitHostPort(c.text, host, port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

}  // namespace
}  // namespace quelby
