/*
 * Checks the Publisher, which sends each notice as one JSON request line on its own connection to
 * the main agent and reads the reply. Loopback peers are scripted to answer, hang, answer late or
 * answer without end. Against them the tests check how replies are judged and how requests are
 * written. They also check how the in-flight cap, the count and byte bounds of the waiting line,
 * the reply deadline and Stop limit calls, descriptors and outcomes. The tests also cover the
 * DeliveryReport log lines, endpoint splitting and endpoints read from the settings.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc_outbound.h"
#include "rpc_wire.h"
#include "settings.h"
#include "stand_in/main_agent.h"
#include "support/log_capture.h"
#include "support/rpc_loopback.h"

namespace quelby {
namespace {

using namespace rpctest;

// A main agent that reads the request line, keeps it, and answers with `reply` bytes before
// closing the connection.
struct OneShotAgent {
  // Each connection gets one pass: read the single request line, record it, then send reply as
  // given, even when it is empty or a cut reply. The record is taken under mu because received()
  // may run on another thread.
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

  // Declaration order matters here. mu and requests come before peer, so they are built before the
  // peer can run the handler and are destroyed only after peer is gone.
  std::mutex mu;
  std::vector<std::string> requests;  // guarded by mu
  ScriptedPeer peer;
};

// Only the endpoint is set. The function returns the same fixed text each time the publisher asks
// for it, and every other option keeps its default.
PublisherOptions to(const std::string& endpoint) {
  PublisherOptions o;
  o.endpoint = [endpoint] { return endpoint; };
  return o;
}

struct ReplyCase {
  const char* name;
  std::string reply;
  std::int64_t result;
  // When error is nullopt the call must succeed. Otherwise the error must equal this text, or only
  // start with it when prefix is true.
  std::optional<std::string> error;  // exact text, or a prefix when `prefix` is set
  bool prefix = false;
};

TEST(RpcPublisher, JudgesTheMainAgentsReply) {
  // The reply is judged by the entry with id 0. Other ids are skipped and bytes after the matching
  // reply are ignored. A non-null error outweighs a result, and a result that is missing, null or
  // not an int64 is itself an error. Whenever an error is reported, result is 0.
  const std::vector<ReplyCase> cases = {
      {"integer result", "{\"id\":0,\"result\":7,\"error\":null}\n", 7, std::nullopt},
      {"names in any case", "{\"ID\":0,\"Result\":3,\"ERROR\":null}\n", 3, std::nullopt},
      {"largest result", "{\"id\":0,\"result\":9223372036854775807,\"error\":null}", INT64_MAX,
       std::nullopt},
      // Beside the usual reply, forms that must not be taken for it.
      {"usual reply, more bytes after it", "{\"id\":0,\"result\":6,\"error\":null}\n{\"x", 6,
       std::nullopt},
      {"negative result", "{\"id\":0,\"result\":-6,\"error\":null}\n", -6, std::nullopt},
      {"zero result", "{\"id\":0,\"result\":0,\"error\":null}\n", 0, std::nullopt},
      {"leading zero", "{\"id\":0,\"result\":07,\"error\":null}\n", 0, "invalid reply: ", true},
      {"exponent", "{\"id\":0,\"result\":1e3,\"error\":null}\n", 0, "json: cannot decode number",
       true},
      {"error after the result", "{\"id\":0,\"result\":8,\"error\":\"busy\"}\n", 0, "busy"},
      {"id 0 spelt 00", "{\"id\":00,\"result\":8,\"error\":null}\n", 0, "invalid reply: ", true},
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
  // Each case gets a fresh agent and publisher, so one case's connection cannot leak into the
  // next.
  for (const auto& c : cases) {
    OneShotAgent agent(c.reply);
    Publisher publisher(to(agent.peer.endpoint()));
    const PublishResult r = publisher.publish("Auditd.DaemonStart", "null");
    EXPECT_EQ(r.result, c.result) << c.name;
    ASSERT_EQ(r.error.has_value(), c.error.has_value()) << c.name << ": " << r.error.value_or("");
    if (c.error && c.prefix) {
      // rfind with position 0 matches only at the start, so this is a prefix check.
      EXPECT_EQ(r.error->rfind(*c.error, 0), 0u) << c.name << ": " << *r.error;
    } else if (c.error) {
      EXPECT_EQ(*r.error, *c.error) << c.name;
    }
    // Whatever the reply, the request line is the same: the method, the params wrapped in a
    // one-element array, and id 0. ReadLineFrom leaves the line feed out.
    EXPECT_EQ(agent.received(),
              std::vector<std::string>{R"({"method":"Auditd.DaemonStart","params":[null],"id":0})"})
        << c.name;
  }
}

// The params text is placed into the array as given. The telemetry object keeps <&> unescaped, and
// ProcessStartParams writes even int64 extremes in full decimal.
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

// Checks that a request far too large to fit in the loopback buffers still goes out in full.
TEST(RpcPublisher, ARequestLargerThanTheSocketBuffersGoesOutWhole) {
  // The peer reads the request line in chunks as they come, then answers.
  std::promise<std::string> received;
  // The peer reads until a line feed arrives, polling a second at a time. It gives up after 60 s
  // or at end of stream, and it sets the promise only once a whole line has come.
  ScriptedPeer peer([&](int fd, int) {
    std::string got;
    char chunk[65536];
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (got.empty() || got.back() != '\n') {
      if (std::chrono::steady_clock::now() > deadline) return;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    received.set_value(got);
    SendTo(fd, "{\"id\":0,\"result\":3,\"error\":null}\n");
  });
  Publisher publisher(to(peer.endpoint()));
  // Beyond what loopback buffers hold, so the write has to wait for the peer to read.
  const std::string report = "{\"a\":\"" + std::string(8 << 20, 'x') + "\"}";
  // The report is about 8 MiB (8 << 20 bytes of x), so the publisher's write must go on across
  // many partial writes while the peer drains the socket.
  const PublishResult r = publisher.publish("Auditd.Telemetry", report);
  EXPECT_FALSE(r.error) << r.error.value_or("");
  EXPECT_EQ(r.result, 3);
  // The line must end in a line feed. The comparison covers every byte, so a lost or reordered
  // chunk would fail it.
  EXPECT_TRUE(received.get_future().get() ==
              R"({"method":"Auditd.Telemetry","params":[)" + report + "],\"id\":0}\n");
}

// Each endpoint fails before any request is sent, and result stays 0. The cases are unused ports,
// an IPv6 literal without brackets, a port out of range or missing, and a name under the reserved
// .invalid domain.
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

// The endpoint function reads gSettings each time publish runs. Changing the port and resetting
// the settings sends the next call to the second agent without building a new publisher.
TEST(RpcPublisher, ReadsTheEndpointFromTheSettingsAtEveryCall) {
  OneShotAgent first("{\"id\":0,\"result\":1,\"error\":null}\n");
  OneShotAgent second("{\"id\":0,\"result\":2,\"error\":null}\n");
  AuditdSettings s;
  s.RpcOutboundAddress = "localhost";
  s.RpcOutboundPort = first.peer.port();
  gSettings.reset(s);
  // As the process wires it: the endpoint of the settings in force.
  Publisher publisher(
      PublisherOptions{.endpoint = [] { return rpcOutboundAddress(*gSettings.get()); }});
  EXPECT_EQ(rpcOutboundAddress(s), "localhost:" + std::to_string(first.peer.port()));
  EXPECT_EQ(publisher.publish("Auditd.DaemonStart", "null").result, 1);
  s.RpcOutboundPort = second.peer.port();
  gSettings.reset(s);
  EXPECT_EQ(publisher.publish("Auditd.DaemonStart", "null").result, 2);
  gSettings.reset();
}

// With replyTimeout at 200 ms, a peer that accepts but never answers ends the call with "i/o
// timeout".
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

// Checks that a main agent which never answers cannot hold more calls or descriptors than the
// limits allow, and never blocks the caller.
TEST(RpcPublisher, AHungMainAgentBoundsCallsAndDescriptorsAndNeverBlocksTheCaller) {
  HungPeer peer;
  const std::size_t fdsBefore = OpenFdCount();
  PublisherOptions o = to(peer.endpoint());  // 64 in flight, 10 s reply deadline
  o.maxWaiting = 100;
  Publisher publisher(o);

  constexpr int kCalls = 400;
  std::atomic<int> refusedAtOnce{0};
  std::atomic<int> completed{0};
  std::atomic<int> stopped{0};
  std::size_t maxInFlight = 0;
  const auto caller = std::this_thread::get_id();
  // An outcome delivered on the calling thread with "connection unavailable" is a refusal made
  // inside PublishAsync itself. "publisher stopped" comes from another thread when Stop ends a
  // pending call.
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
  // Every call was handed over while none of those in flight could have finished: 64 went out,
  // 100 wait their turn, the rest found the line full.
  EXPECT_EQ(completed.load(), kCalls - 64 - 100);
  // Of 400 calls, 64 are in flight and 100 wait, so 236 are refused at once.
  EXPECT_EQ(refusedAtOnce.load(), kCalls - 64 - 100);
  EXPECT_LE(maxInFlight, 64u);
  EXPECT_EQ(publisher.waiting(), 100u);

  // The hung peer accepts each in-flight connection and keeps it, so the accepted count settles at
  // the cap of 64.
  ASSERT_TRUE(WaitFor([&] { return peer.accepted() == 64; }));
  // Our 64 client sockets and the peer's 64 accepted ones, plus a little slack for the io
  // machinery: waiting calls hold no descriptor.
  EXPECT_LE(OpenFdCount(), fdsBefore + 64 + 64 + 8);

  // Stop ends all 164 pending calls with "publisher stopped" before it returns. That is why
  // completed reaches 400, and the in-flight and waiting counts read 0, without any wait.
  publisher.Stop();
  EXPECT_EQ(completed.load(), kCalls);
  EXPECT_EQ(stopped.load(), 64 + 100);
  EXPECT_EQ(publisher.inFlight(), 0u);
  EXPECT_EQ(publisher.waiting(), 0u);
  // After the stop, calls fail at once.
  EXPECT_EQ(publisher.publish("Auditd.DaemonStart", "null").error, "connection unavailable");
}

// Checks that the waiting line is limited by its size in bytes as well as by its count.
TEST(RpcPublisher, TheWaitingLineIsBoundedInBytesToo) {
  HungPeer peer;
  PublisherOptions o = to(peer.endpoint());
  o.maxInFlight = 1;
  const std::string params = ProcessStartParams(1, 1, 1000);
  // The byte bound is sized from the real request line, so three equal requests fill it exactly.
  // With one slot, 1 call goes out, 3 wait and 6 are refused.
  const std::size_t requestBytes = BuildRequestLine("Auditd.ProcessStart", params, 0).size();
  o.maxWaitingBytes = 3 * requestBytes;
  Publisher publisher(o);
  std::atomic<int> refused{0};
  for (int i = 0; i < 10; ++i) {
    publisher.PublishAsync("Auditd.ProcessStart", params, [&](PublishResult r) {
      if (r.error == "connection unavailable") refused.fetch_add(1);
    });
  }
  EXPECT_EQ(publisher.waiting(), 3u);
  EXPECT_EQ(refused.load(), 10 - 1 - 3);
}

// A main agent that takes connections one at a time in arrival order, keeps each request line
// and answers it `delay` later from a thread of its own, so many calls are open at once.
class SlowMainAgent {
 public:
  using Clock = std::chrono::steady_clock;

  // answerer_ is declared, and so started, before peer_, so serve() never queues work before a
  // thread exists to answer it. The destructor resets peer_ first, so no serve() can run after the
  // answerer stops. Descriptors still in due_ are closed unanswered.
  explicit SlowMainAgent(std::chrono::milliseconds delay)
      : delay_(delay),
        answerer_([this] { answer(); }),
        peer_(std::make_unique<ScriptedPeer>([this](int fd, int) { serve(fd); })) {}
  ~SlowMainAgent() {
    peer_.reset();
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    answerer_.join();
    for (const auto& d : due_) ::close(d.second);
  }
  SlowMainAgent(const SlowMainAgent&) = delete;
  SlowMainAgent& operator=(const SlowMainAgent&) = delete;

  std::string endpoint() const { return peer_->endpoint(); }
  std::vector<std::string> received() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // The request is recorded and its answer queued under one lock. due_ therefore keeps arrival
  // order, and the answerer replies in that same order.
  void serve(int fd) {
    std::string line = ReadLineFrom(fd);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(line));
      // The scripted peer closes its descriptor when this returns; the answer goes on a copy.
      due_.emplace_back(Clock::now() + delay_, ::dup(fd));
    }
    cv_.notify_all();
  }

  // Runs on answerer_ until stop_ is set, answering each queued connection once its deadline has
  // passed.
  void answer() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      // With nothing queued, the thread sleeps until serve() queues a request or the destructor
      // sets stop_.
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // The main agent's own pace: each answer is due a fixed time after its request came.
      if (cv_.wait_until(lock, due_.front().first, [&] { return stop_; })) break;
      // An early wake-up, for instance when serve() queues another request, goes back round to
      // wait for the same front entry.
      if (Clock::now() < due_.front().first) continue;
      const int fd = due_.front().second;
      due_.pop_front();
      // The lock is released during the send so that serve() can keep queueing requests while an
      // answer is written.
      lock.unlock();
      SendTo(fd, "{\"id\":0,\"result\":1,\"error\":null}\n");
      ::close(fd);
      lock.lock();
    }
  }

  const std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                                  // guarded by mu_
  std::vector<std::string> requests_;                  // guarded by mu_
  // Each entry pairs an answer's due time with a duplicated descriptor. The descriptor is owned by
  // the queue until answer() sends on it and closes it.
  std::deque<std::pair<Clock::time_point, int>> due_;  // guarded by mu_
  std::thread answerer_;
  std::unique_ptr<ScriptedPeer> peer_;
};

// 1000 calls with each answer 5 ms late far exceed the cap of 64, so most of them must wait. All
// must succeed, and the check below shows they reached the agent in the order they were made.
TEST(RpcPublisher, ABurstBeyondTheCapIsDeliveredWholeAndInOrder) {
  SlowMainAgent agent(5ms);
  Publisher publisher(to(agent.endpoint()));
  constexpr int kCalls = 1000;
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  std::size_t maxInFlight = 0;
  for (int i = 0; i < kCalls; ++i) {
    publisher.PublishAsync("Auditd.ProcessStart", ProcessStartParams(i, 1, 1000),
                           [&](PublishResult r) { (r.error ? failed : ok).fetch_add(1); });
    maxInFlight = std::max(maxInFlight, publisher.inFlight());
  }
  // The 60 s bound allows roughly 1000 answers at 5 ms each, even one at a time, with a wide
  // margin.
  ASSERT_TRUE(WaitFor([&] { return ok.load() + failed.load() == kCalls; }, 60s));
  EXPECT_EQ(ok.load(), kCalls);
  EXPECT_LE(maxInFlight, 64u);
  const auto got = agent.received();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(got[static_cast<std::size_t>(i)],
              R"({"method":"Auditd.ProcessStart","params":[{"pid":)" + std::to_string(i) +
                  R"(,"ppid":1,"uid":1000}],"id":0})")
        << "notice " << i;
  }
}

// Checks that calls made from several threads each end exactly once when Stop lands in the middle
// of them.
TEST(RpcPublisher, CallsFromManyThreadsEachEndOnceWhenStoppedAmidThem) {
  // Calls go as far as they can on the calling threads; a stop in the middle of them must still
  // end every call exactly once and get every slot back before it returns.
  standin::MainAgent agent({});
  // A unique_ptr lets the publisher be destroyed explicitly at the end, after every caller thread
  // has joined.
  auto publisher = std::make_unique<Publisher>(to("127.0.0.1:" + std::to_string(agent.port())));
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 300;
  std::atomic<int> ended{0};
  std::atomic<int> ok{0};
  std::atomic<int> started{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        started.fetch_add(1);
        publisher->PublishAsync("Auditd.ProcessStart",
                                ProcessStartParams(t * kCallsEach + i, 1, 1000),
                                [&](const PublishResult& r) {
                                  if (!r.error) ok.fetch_add(1);
                                  ended.fetch_add(1);
                                });
      }
    });
  }
  // The stop comes only after at least 100 calls have succeeded, so delivery is well under way
  // when Stop runs.
  ASSERT_TRUE(WaitFor([&] { return ok.load() >= 100; }));
  publisher->Stop();
  EXPECT_EQ(publisher->inFlight(), 0u);
  EXPECT_EQ(publisher->waiting(), 0u);
  // The callers are joined after Stop. Any calls they make from then on meet a stopped publisher.
  for (auto& c : callers) c.join();
  // Calls made after the stop are refused at once, so every call has ended by now.
  EXPECT_EQ(ended.load(), started.load());
  EXPECT_EQ(started.load(), kThreads * kCallsEach);
  publisher.reset();
}

// Checks that a call which waited for a slot longer than the reply limit fails without being sent.
TEST(RpcPublisher, ACallThatWaitedLongerThanTheReplyLimitFailsUnsent) {
  OneShotAgent agent("{\"id\":0,\"result\":1,\"error\":null}\n");
  PublisherOptions o = to(agent.peer.endpoint());
  o.maxInFlight = 1;
  o.replyTimeout = 50ms;
  Publisher publisher(o);

  // The first call holds the only slot until the second has waited past the reply limit: its
  // outcome is delivered on the io thread, which winds the call down only after that.
  std::promise<std::chrono::steady_clock::time_point> queued;
  // A shared future lets the first callback block on the moment the second call was queued. That
  // moment is only set after both PublishAsync calls have returned.
  auto queuedAt = queued.get_future().share();
  std::promise<PublishResult> first;
  std::promise<PublishResult> second;
  publisher.PublishAsync("Auditd.DaemonStart", "null", [&](PublishResult r) {
    // The first callback sleeps until 100 ms (2 × 50 ms) after the second call was queued. The
    // slot is released only after this callback, so the second call waits twice its reply limit
    // and fails unsent.
    std::this_thread::sleep_until(queuedAt.get() + 2 * o.replyTimeout);
    first.set_value(std::move(r));
  });
  publisher.PublishAsync("Auditd.ProcessStart", ProcessStartParams(1, 1, 1000),
                         [&](PublishResult r) { second.set_value(std::move(r)); });
  queued.set_value(std::chrono::steady_clock::now());

  EXPECT_FALSE(first.get_future().get().error);
  EXPECT_EQ(second.get_future().get().error, "connection unavailable");
  // Only the first request ever reaches the agent.
  EXPECT_EQ(agent.received(),
            std::vector<std::string>{R"({"method":"Auditd.DaemonStart","params":[null],"id":0})"});
}

// A loopback listener whose accept queue is full and which never accepts: a connect to it
// hangs in its handshake.
struct FullListener {
  // Binds to port 0 so the kernel picks a free port, then reads the port back with getsockname. It
  // listens with a backlog of 0 and never accepts.
  FullListener() {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), len) != 0 || listen(fd, 0) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
      return;
    }
    port = ntohs(sin.sin_port);
    // Filler connects go out one by one. The listener counts as full once a filler is still in
    // SYN_SENT 20 ms later, meaning its handshake was left unanswered. After 16 tries full stays
    // false.
    for (int i = 0; i < 16 && !full; ++i) {
      const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      fillers.push_back(c);
      (void)!connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
      std::this_thread::sleep_for(20ms);
      tcp_info info{};
      socklen_t infoLen = sizeof info;
      full = getsockopt(c, IPPROTO_TCP, TCP_INFO, &info, &infoLen) == 0 &&
             info.tcpi_state == TCP_SYN_SENT;
    }
  }
  ~FullListener() {
    for (const int c : fillers) close(c);
    close(fd);
  }
  // fd is opened by its initializer before the constructor body runs. If socket fails, bind fails
  // too and the constructor returns with full false.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  bool full = false;
  std::vector<int> fillers;
};

// A notice is written within the reply limit of its call or never: one that waited for a slot
// gets no fresh connect limit of its own.
TEST(RpcPublisher, ACallThatWaitedForASlotEndsWithinTheReplyLimitOfItsCall) {
  // Checks that a call which waited for a slot ends within the reply limit of its own call.
  FullListener listener;
  ASSERT_TRUE(listener.full) << "could not fill the accept queue";
  PublisherOptions o = to("127.0.0.1:" + std::to_string(listener.port));
  o.maxInFlight = 1;
  o.connectTimeout = 3s;
  o.replyTimeout = 1s;
  Publisher publisher(o);
  std::promise<PublishResult> first;
  publisher.PublishAsync("Auditd.DaemonStart", "null",
                         [&](PublishResult r) { first.set_value(std::move(r)); });
  // The first call hangs in its connect. The second is made 500 ms later and must wait for the
  // only slot.
  std::this_thread::sleep_for(500ms);
  const auto made = std::chrono::steady_clock::now();
  std::promise<std::chrono::steady_clock::duration> second;
  publisher.PublishAsync("Auditd.ProcessStart", ProcessStartParams(1, 1, 1000),
                         [&](PublishResult r) {
                           EXPECT_EQ(r.error, "connection unavailable");
                           second.set_value(std::chrono::steady_clock::now() - made);
                         });
  EXPECT_EQ(first.get_future().get().error, "connection unavailable");
  // The second call must end less than 1.5 s (replyTimeout plus 500 ms slack) after it was made,
  // although the first call's connect limit of 3 s would allow longer.
  EXPECT_LT(second.get_future().get(), o.replyTimeout + 500ms);
}

// Failed notices are said at once, then counted until the period is over or one gets through.
TEST(DeliveryReport, SaysFailuresAtOnceThenCountsThemUntilANoticeGetsThrough) {
  LogCapture log;
  // With a period of one hour, the period never ends during the test, so only a success closes the
  // count.
  DeliveryReport report(std::chrono::hours(1));
  report.record({1, std::nullopt});
  EXPECT_TRUE(log.entries().empty()) << "nothing to say while notices get through";
  report.record({0, "connection unavailable"});
  for (int i = 0; i < 4; ++i) report.record({0, "i/o timeout"});
  report.record({1, std::nullopt});
  report.record({1, std::nullopt});
  const auto entries = log.entries();
  // First the success logs nothing, and the first failure is logged at once with count 1. The next
  // 4 failures are held and logged as one line of count 4 when a success arrives. That success
  // adds the "delivered again" line, and the second success adds nothing.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].at("msg"), "Notices not delivered");
  EXPECT_EQ(entries[0].at("level"), "warning");
  EXPECT_EQ(entries[0].at("count"), 1);
  EXPECT_EQ(entries[0].at("error"), "connection unavailable");
  EXPECT_EQ(entries[1].at("msg"), "Notices not delivered");
  EXPECT_EQ(entries[1].at("count"), 4);
  EXPECT_EQ(entries[1].at("error"), "i/o timeout");
  EXPECT_EQ(entries[2].at("msg"), "Notices delivered again");
  EXPECT_EQ(entries[2].at("level"), "info");
}

// Checks that a reply growing past its size limit fails the call with "reply too long".
TEST(RpcPublisher, AReplyBeyondItsSizeLimitFailsTheCall) {
  struct Case {
    const char* name;
    std::string head;   // sent once after the request is read
    std::string chunk;  // then sent again and again until the connection is gone
    std::optional<std::string> error;
  };
  const std::string ws(60 << 10, ' ');
  // The limit lies above 60 KiB, since 60 KiB of blanks before a valid reply still succeeds with
  // result 2. Endless blanks, endless replies to other ids, or a string that never closes each end
  // with "reply too long".
  const std::vector<Case> cases = {
      {"60 KiB of blanks, then the reply", ws + "{\"id\":0,\"result\":2,\"error\":null}\n", "",
       std::nullopt},
      {"blanks without end", "", std::string(4096, ' '), "reply too long"},
      {"replies to other ids without end", "", "{\"id\":1,\"result\":1,\"error\":null}\n",
       "reply too long"},
      {"a string without end", "{\"id\":0,\"result\":\"", std::string(4096, 'a'), "reply too long"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer([&](int fd, int) {
      ReadLineFrom(fd);
      // SendTo returns false once the connection is gone. That ends the handler, and with it the
      // endless loop below.
      if (!SendTo(fd, c.head)) return;
      while (!c.chunk.empty() && SendTo(fd, c.chunk)) {
      }
    });
    PublisherOptions o = to(peer.endpoint());
    o.replyTimeout = 120s;  // the size limit, not the deadline, must end the call
    Publisher publisher(o);
    const PublishResult r = publisher.publish("Auditd.DaemonStart", "null");
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.result, c.error ? 0 : 2) << c.name;
  }
}

TEST(RpcPublisher, TalksToTheStandInMainAgent) {
  ChildProcess agent(
      {std::string(QUELBY_TOOLS_DIR) + "/stand-in-agent", "--listen", "0", "--result", "5"});
  // The tool's first output line must start with {"listening": and give the port it listens on.
  auto first = agent.readLine();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->rfind("{\"listening\":", 0), 0u) << *first;
  // Drops the 13-character {"listening": prefix and the closing brace: {"listening":40123} gives
  // 40123.
  const std::string port = first->substr(13, first->size() - 14);
  Publisher publisher(to("localhost:" + port));

  EXPECT_EQ(publisher.publish("Auditd.DaemonStart", "null").result, 5);
  // The tool prints back each request it receives as a line with the method and params, without
  // the id.
  EXPECT_EQ(agent.readLine(), R"({"method":"Auditd.DaemonStart","params":[null]})");
  const PublishResult r =
      publisher.publish("Auditd.ProcessStart", ProcessStartParams(4242, 1, 1000));
  EXPECT_EQ(r.result, 5);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(agent.readLine(),
            R"({"method":"Auditd.ProcessStart","params":[{"pid":4242,"ppid":1,"uid":1000}]})");
}

// Checks how SplitHostPort divides an endpoint into host and port.
TEST(RpcPublisher, SplitsEndpointsAsADialerDoes) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    std::uint16_t port;
  };
  // A bracketed IPv6 host loses its brackets, and an empty host and port 0 are accepted. A bare
  // IPv6 literal, an unclosed bracket, a port above 65535, and an empty, non-numeric or missing
  // port are all refused.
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
    // Host and port are only compared when the split succeeds. After a failure their values are
    // not checked.
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

}  // namespace
}  // namespace quelby
