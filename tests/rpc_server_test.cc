/*
 * Tests the command server that initRpcServer runs: a line-based JSON-RPC endpoint on loopback
 * that sends CommandAndControl.Init to a reload action and CommandAndControl.Upgrade to an upgrade
 * action, replying with the request's id. CommandServer runs initRpcServer on its own thread,
 * fills in recording actions for any the test leaves empty, and learns the bound port through
 * onListening; waitPort blocks until that port is known. Gate lets a test hold an action mid-call,
 * so it can check concurrency, reply order, idle handling and stopping. A stop is a true put into
 * a one-slot BoundedQueue that initRpcServer is given. Some tests fork children that switch uid to
 * exercise the peer check and the rate-limited refusal log.
 */
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc_inbound.h"
#include "support/log_capture.h"
#include "support/rpc_loopback.h"
#include "telemetry.h"

namespace quelby {
namespace {

using namespace rpctest;

// A gate the test opens; actions wait on it to play slow work.
class Gate {
 public:
  // The flag is set under the lock and the notify comes after; waiters recheck open_, so a notify
  // with no one waiting yet is not lost.
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Records that an action has arrived, so a test polling someoneWaiting knows the call is really
  // running before it opens the gate.
  void pass() {
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.notify_all();
    // The predicate handles spurious wakeups, and returns at once if open() already ran.
    cv_.wait(lock, [&] { return open_; });
  }
  bool someoneWaiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;     // guarded by mu_
  bool waiting_ = false;  // guarded by mu_
};

// Runs the command server on an ephemeral loopback port with recording actions.
class CommandServer {
 public:
  // The endpoint defaults to port 0 so the kernel picks a free port; onListening is always
  // replaced, because waitPort depends on it.
  explicit CommandServer(CommandServerOptions o = {}, std::string endpoint = "127.0.0.1:0") {
    if (!o.endpoint) o.endpoint = [endpoint] { return endpoint; };
    // Counts Init calls, which the tests read as reloads().
    if (!o.reload) o.reload = [this] { reloads_.fetch_add(1); };
    if (!o.upgrade) {
      o.upgrade = [this](const UpgradeCmd& cmd) {
        std::lock_guard lock(mu_);
        upgrades_.push_back(cmd);
      };
    }
    o.onListening = [this](std::uint16_t p) { port_.store(p); };
    // The options are moved into the thread so they outlive the constructor; the thread captures
    // this, so it must be joined before the members go away.
    thread_ = std::thread([this, o = std::move(o)] { initRpcServer(shutdown_, o); });
  }
  // Stopping and joining here keeps the server thread and its actions from touching destroyed
  // members.
  ~CommandServer() { stop(); }

  // A port of 0 means onListening has not fired yet.
  std::uint16_t waitPort() {
    WaitFor([&] { return port_.load() != 0; });
    return port_.load();
  }
  // Only signals; stop() also joins, and a test can call requestStop first to watch the server
  // shut down while an action is still held.
  void requestStop() { shutdown_.TryPut(true); }
  void stop() {
    requestStop();
    if (thread_.joinable()) thread_.join();
  }
  int reloads() const { return reloads_.load(); }
  std::vector<UpgradeCmd> upgrades() {
    std::lock_guard lock(mu_);
    return upgrades_;
  }

 private:
  // One slot is enough, since a single true ends the server.
  BoundedQueue<bool> shutdown_{1};
  std::atomic<std::uint16_t> port_{0};
  std::atomic<int> reloads_{0};
  std::mutex mu_;
  std::vector<UpgradeCmd> upgrades_;  // guarded by mu_
  std::thread thread_;
};

// Gives an empty string for a missing or non-string field, so a test comparison fails instead of
// throwing.
std::string str(const boost::json::object& e, const char* name) {
  const auto* v = e.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The arguments are raw JSON fragments, so string ids must carry their own quotes:
// reply("\"six\"", "200", "null") gives {"id":"six","result":200,"error":null}.
std::string reply(const std::string& id, const std::string& result, const std::string& error) {
  return "{\"id\":" + id + ",\"result\":" + result + ",\"error\":" + error + "}";
}

TEST(RpcServer, AnswersEachRequestAndKeepsTheConnectionOpen) {
  CommandServer server;
  Client c(server.waitPort());
  ASSERT_TRUE(c.connected());
  const std::string ok = reply("0", "200", "null");
  struct Case {
    std::string request;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"method":"CommandAndControl.Init","params":[null],"id":0})", ok},
      {R"({"method":"CommandAndControl.Init","params":[{}],"id":0})", ok},
      {R"({"method":"CommandAndControl.Init","params":[5],"id":0})", ok},
      {R"({"METHOD":"CommandAndControl.Init","Params":[],"iD":0})", ok},
      {R"({"method":"x","method":"CommandAndControl.Init","params":[1,2],"id":0})", ok},
      {R"({"method":"Init","params":[null],"id":1})",
       reply("1", "null", R"("rpc: service/method request ill-formed: Init")")},
      {R"({"params":[null],"id":1})",
       reply("1", "null", R"("rpc: service/method request ill-formed: ")")},
      {R"({"method":"commandandcontrol.Init","params":[null],"id":2})",
       reply("2", "null", R"("rpc: can't find service commandandcontrol.Init")")},
      {R"({"method":"Auditd.DaemonStart","params":[null],"id":2})",
       reply("2", "null", R"("rpc: can't find service Auditd.DaemonStart")")},
      {R"({"method":"CommandAndControl.init","params":[null],"id":3})",
       reply("3", "null", R"("rpc: can't find method CommandAndControl.init")")},
      {R"({"method":"a.CommandAndControl.Init","params":[null],"id":3})",
       reply("3", "null", R"("rpc: can't find service a.CommandAndControl.Init")")},
      {R"({"method":"CommandAndControl.Upgrade","id":4})",
       reply("4", "null", R"("jsonrpc: request body missing params")")},
      {R"({"method":"CommandAndControl.Init","params":null,"id":4})",
       reply("4", "null", R"("jsonrpc: request body missing params")")},
      {R"({"method":"CommandAndControl.Init","params":{},"id":5})",
       reply("5", "null", R"("json: cannot decode object into params array")")},
      {R"({"method":"CommandAndControl.Upgrade","params":[5],"id":5})",
       reply("5", "null", R"("json: cannot decode number into UpgradeCmd")")},
      {R"({"method":"CommandAndControl.Upgrade","params":[{"source_url":5}],"id":5})",
       reply("5", "null", R"("json: cannot decode number 5 into string")")},
      {R"({"method":"CommandAndControl.Upgrade","params":[{}],"id":"six"})",
       reply(R"("six")", "200", "null")},
      {R"({"method":"CommandAndControl.Init","params":[null]})", reply("null", "200", "null")},
      {R"({"method":"CommandAndControl.Init","params":[null],"id":null})",
       reply("null", "200", "null")},
      {R"({"method":"CommandAndControl.Init","params":[null],"id":{ "b" : [1, 2.50, "<"] }})",
       reply(R"({"b":[1,2.50,"\u003c"]})", "200", "null")},
      {R"({"method":"CommandAndControl.Init","params":[null],"id":1e3})",
       reply("1e3", "200", "null")},
      // Half a surrogate pair alone is still JSON: it reads as U+FFFD.
      {R"({"method":"CommandAndControl.Upgrade","params":[{"source_url":"x\udc00"}],"id":"\ud800"})",
       reply("\"\xEF\xBF\xBD\"", "200", "null")},
  };
  // Each reply is read before the next send, so every reply pairs with one request.
  for (const auto& tc : cases) {
    ASSERT_TRUE(c.send(tc.request + "\n")) << tc.request;
    EXPECT_EQ(c.readLine(), tc.expected) << tc.request;
  }
  // Nine comes from the five plain Init successes plus the four Init calls with an absent, null,
  // object or 1e3 id.
  EXPECT_EQ(server.reloads(), 9);
}

TEST(RpcServer, InitAndUpgradeCountAndRecordTheCommand) {
  LogCapture log(Level::Info);
  Telemetry telemetry;
  CommandServer server({.telemetry = &telemetry});
  Client c(server.waitPort());
  // Two objects with no newline between them; they are still read as two requests.
  c.send(
      R"({"method":"CommandAndControl.Init","params":[null],"id":0})"
      R"({"method":"CommandAndControl.Upgrade","params":[{"Source_URL":"https://repository.x/a","source_sha256":"ab12"}],"id":1})"
      "\n");
  std::vector<std::string> replies;
  for (int i = 0; i < 2; ++i) replies.push_back(c.readLine().value_or("<none>"));
  // The calls run concurrently, so the replies may arrive in either order.
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies,
            (std::vector<std::string>{reply("0", "200", "null"), reply("1", "200", "null")}));
  EXPECT_EQ(server.reloads(), 1);
  ASSERT_EQ(server.upgrades().size(), 1u);
  // The "Source_URL" key still fills SourceURL, which shows field names match case-insensitively.
  EXPECT_EQ(server.upgrades()[0].SourceURL, "https://repository.x/a");
  EXPECT_EQ(server.upgrades()[0].SourceSHA256, "ab12");
  EXPECT_EQ(telemetry.counter("commands_received"), 2u);
  const auto heard = telemetry.lastHeard();
  EXPECT_EQ(heard.count("command_init"), 1u);
  EXPECT_EQ(heard.count("command_upgrade"), 1u);
  auto msgs = log.messages();
  std::sort(msgs.begin(), msgs.end());
  EXPECT_EQ(msgs, (std::vector<std::string>{"RPC init command", "RPC upgrade command"}));
}

// The Init call is parked in the gate until opened; the Upgrade sent after it must reply first.
TEST(RpcServer, CallsRunConcurrentlyAndReplyInCompletionOrder) {
  Gate slow;
  CommandServerOptions o;
  o.reload = [&] { slow.pass(); };
  CommandServer server(o);
  Client c(server.waitPort());
  c.send(R"({"method":"CommandAndControl.Init","params":[null],"id":"slow"})"
         "\n"
         R"({"method":"CommandAndControl.Upgrade","params":[{}],"id":"quick"})"
         "\n");
  // If calls ran one after another, this reply would not come, because the slow call only ends
  // after open().
  EXPECT_EQ(c.readLine(), reply(R"("quick")", "200", "null"));
  slow.open();
  EXPECT_EQ(c.readLine(), reply(R"("slow")", "200", "null"));
}

TEST(RpcServer, UnreadableRequestsEndTheConnectionWithoutAReply) {
  // Each of these ends the connection with no reply: text that is not JSON, a non-string method, a
  // second METHOD key holding a boolean, an array, a bare string, and a truncated object.
  const std::vector<std::string> requests = {
      "hello\n",
      R"({"method":5,"params":[null],"id":0})",
      R"({"method":"CommandAndControl.Init","METHOD":true,"params":[null],"id":0})",
      R"([{"method":"CommandAndControl.Init","params":[null],"id":0}])",
      R"("CommandAndControl.Init")",
      R"({"method":"CommandAndControl.Init","params":[nul)",  // then end of stream
  };
  CommandServer server;
  for (const auto& r : requests) {
    // A fresh client each time, because every bad request ends its connection.
    Client c(server.waitPort());
    c.send(r);
    // Ending the write side lets the server see end of stream, which the truncated request needs.
    c.shutdownWrite();
    std::string rest;
    EXPECT_TRUE(c.waitEnd(&rest)) << r;
    EXPECT_EQ(rest, "") << r;
  }
  // None of these requests reached an action.
  EXPECT_EQ(server.reloads(), 0);
}

TEST(RpcServer, ABadLineEndsTheConnectionOnlyAfterRunningCallsReplied) {
  Gate slow;
  CommandServerOptions o;
  o.reload = [&] { slow.pass(); };
  CommandServer server(o);
  Client c(server.waitPort());
  // The good call is held in the gate while the server reads the bad line that follows it.
  c.send(R"({"method":"CommandAndControl.Init","params":[null],"id":7})"
         "\nnot json\n");
  // Opening only after the call is inside reload ensures it was running when the bad line was
  // read.
  ASSERT_TRUE(WaitFor([&] { return slow.someoneWaiting(); }));
  slow.open();
  // The running call's reply is still sent before the connection ends.
  EXPECT_EQ(c.readLine(), reply("7", "200", "null"));
  EXPECT_TRUE(c.waitEnd());
}

TEST(RpcServer, ServesOneConnectionAtATime) {
  CommandServer server;
  const std::uint16_t port = server.waitPort();
  const std::string init = R"({"method":"CommandAndControl.Init","params":[null],"id":0})"
                           "\n";
  Client first(port);
  first.send(init);
  ASSERT_EQ(first.readLine(), reply("0", "200", "null"));

  Client second(port);  // accepted by the kernel, not yet served
  ASSERT_TRUE(second.connected());
  second.send(init);
  // The first client is still served while the second client's request sits unread.
  first.send(init);
  ASSERT_EQ(first.readLine(), reply("0", "200", "null"));
  EXPECT_EQ(server.reloads(), 2);  // the second client's request is still waiting

  // Ending the first connection frees the server to take up the second.
  first.shutdownWrite();
  EXPECT_TRUE(first.waitEnd());
  EXPECT_EQ(second.readLine(), reply("0", "200", "null"));
  // Three is two calls from the first client plus one from the second.
  EXPECT_EQ(server.reloads(), 3);
}

TEST(RpcServer, AnIdleConnectionIsEndedButARunningCallIsNot) {
  CommandServerOptions o;
  // With a 100ms idle limit and a 400ms reload, each call outlasts the limit four times.
  o.idleLimit = 100ms;
  // Work that outlasts the idle limit several times over.
  o.reload = [] { std::this_thread::sleep_for(400ms); };
  CommandServer server(o);
  const std::uint16_t port = server.waitPort();
  {
    Client busy(port);
    busy.send(R"({"method":"CommandAndControl.Init","params":[null],"id":1})"
              "\n");
    // The reply arrives after 400ms, so the idle timer did not end the connection while the call
    // ran.
    EXPECT_EQ(busy.readLine(), reply("1", "200", "null"));
    EXPECT_TRUE(busy.waitEnd());  // idle after its reply
  }
  // Sends nothing, so it is ended once the idle limit passes.
  Client silent(port);
  EXPECT_TRUE(silent.waitEnd());
  Client next(port);  // served once the silent one was dropped
  next.send(R"({"method":"CommandAndControl.Upgrade","params":[{}],"id":2})"
            "\n");
  EXPECT_EQ(next.readLine(), reply("2", "200", "null"));
}

TEST(RpcServer, AStopClosesTheServedConnectionAndLetsRunningCallsFinish) {
  Gate slow;
  std::atomic<bool> finished{false};
  CommandServerOptions o;
  o.reload = [&] {
    slow.pass();
    finished.store(true);
  };
  CommandServer server(o);
  const std::uint16_t port = server.waitPort();
  Client c(port);
  c.send(R"({"method":"CommandAndControl.Init","params":[null],"id":1})"
         "\n");
  // Waits until the call is held, so the stop lands while it is still running.
  ASSERT_TRUE(WaitFor([&] { return slow.someoneWaiting(); }));

  server.requestStop();
  std::string rest;
  // The served connection is closed with nothing written, even though its call has not replied.
  EXPECT_TRUE(c.waitEnd(&rest));
  EXPECT_EQ(rest, "");
  // The listener is closed too: new clients are refused.
  EXPECT_TRUE(WaitFor([&] { return !Client(port).connected(); }));

  // stop joins the server thread; finished being true shows initRpcServer waited for the held
  // call.
  slow.open();
  server.stop();  // returns once the call has run to its end
  EXPECT_TRUE(finished.load());
}

TEST(RpcServer, BindRetriesWithBackOffWhileThePortIsHeld) {
  LogCapture log(Level::Warning);
  // The holder binds loopback port 0 and listens, so the port the kernel chose stays in use.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof sin;
  getsockname(holder, reinterpret_cast<sockaddr*>(&sin), &len);
  const std::uint16_t port = ntohs(sin.sin_port);
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);

  // Binding the same address fails with EADDRINUSE, which makes the server log a warning and
  // retry.
  CommandServer server({}, endpoint);
  auto warnings = [&] {
    std::vector<boost::json::object> out;
    for (auto& e : log.entries()) {
      if (str(e, "msg") == "C&C failure - retrying") out.push_back(e);
    }
    return out;
  };
  // Three warnings show the server kept retrying rather than giving up after the first failure.
  ASSERT_TRUE(WaitFor([&] { return warnings().size() >= 3; }));
  for (const auto& w : warnings()) {
    EXPECT_EQ(str(w, "level"), "warning");
    EXPECT_EQ(str(w, "address"), endpoint);
    EXPECT_NE(str(w, "error").find("Address already in use"), std::string::npos) << str(w, "error");
  }
  // Once the holder closes, a later retry can bind the same port, and only then does onListening
  // report it.
  close(holder);
  EXPECT_EQ(server.waitPort(), port);
  Client c(port);
  c.send(R"({"method":"CommandAndControl.Init","params":[null],"id":0})"
         "\n");
  EXPECT_EQ(c.readLine(), reply("0", "200", "null"));
}

// Each step doubles 50ms until the 30000ms cap: n=9 gives 25600ms, and n=10 would be 51200ms,
// which is capped to 30000ms.
TEST(RpcServer, BackOffDoublesFrom50MillisecondsUpTo30Seconds) {
  using std::chrono::milliseconds;
  const std::vector<milliseconds> expected = {50ms,   100ms,  200ms,   400ms,   800ms,   1600ms,
                                              3200ms, 6400ms, 12800ms, 25600ms, 30000ms, 30000ms};
  for (std::size_t n = 0; n < expected.size(); ++n) EXPECT_EQ(BackoffDelay(n), expected[n]) << n;
  // Large counts, up to UINT64_MAX, must still give the cap.
  for (std::uint64_t n :
       {std::uint64_t{37}, std::uint64_t{38}, std::uint64_t{63}, std::uint64_t{64}, UINT64_MAX}) {
    EXPECT_EQ(BackoffDelay(n), 30000ms) << n;
  }
}

TEST(RpcServer, AStopWhileBindingEndsTheServer) {
  BoundedQueue<bool> stop(1);
  // The stop is queued before the server starts.
  stop.TryPut(true);
  std::atomic<int> attempts{0};
  CommandServerOptions o;
  o.endpoint = [&] {
    attempts.fetch_add(1);
    return std::string("127.0.0.1:0");
  };
  // Runs on the test thread, so if this call did not return, the test would hang.
  initRpcServer(stop, o);
  // Zero shows the stop was seen before the endpoint was asked for.
  EXPECT_EQ(attempts.load(), 0);
}

// A client in a child process that drops to `uid` before it connects; returns what it received
// before the server ended the connection.
std::string clientAs(uid_t uid, std::uint16_t port) {
  // The pipe carries what the child received back to the parent.
  int out[2];
  if (pipe(out) != 0) return "<pipe>";
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    // The group is set first, because after setuid to a non-root uid the process can no longer
    // change its group; the uid is also used as the gid.
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    // A refused client is reset at once, which may come before connect returns or the write.
    if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 && errno != ECONNRESET) {
      _exit(3);
    }
    // sizeof req - 1 leaves out the terminating NUL.
    const char req[] = "{\"method\":\"CommandAndControl.Init\",\"params\":[null],\"id\":0}\n";
    if (send(fd, req, sizeof req - 1, MSG_NOSIGNAL) < 0 && errno != ECONNRESET && errno != EPIPE) {
      _exit(4);
    }
    // A 5s receive timeout bounds the wait if the server neither replies nor closes.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      if (write(out[1], buf, static_cast<std::size_t>(n)) < 0) _exit(5);
      if (std::memchr(buf, '\n', static_cast<std::size_t>(n))) break;  // one reply is enough
    }
    // A reset is the server closing on a request it never read.
    _exit(n < 0 && errno != ECONNRESET ? 6 : 0);
  }
  // The parent closes its write end so its read sees end of file once the child exits.
  close(out[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Exit codes 2 to 6 tell which step failed; any failure becomes a "<child status N>" string
  // instead of the data.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "<child status " + std::to_string(status) + ">";
  }
  return got;
}

TEST(RpcServer, ServesOnlyRootOrItsOwnUser) {
  // Only root can switch the child's uid.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch the client's uid";
  LogCapture log(Level::Warning);
  CommandServer server;
  const std::uint16_t port = server.waitPort();

  // A uid other than the server's own root is refused: nothing is received and the child still
  // exits 0.
  EXPECT_EQ(clientAs(65534, port), "");
  // The refused client may see its reset before the server has written the entry.
  ASSERT_TRUE(WaitFor([&] { return !log.entries().empty(); }));
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(str(entries[0], "msg"), "C&C connection refused");
  EXPECT_EQ(entries[0].at("uid").as_int64(), 65534);
  EXPECT_EQ(entries[0].at("count").as_int64(), 1);
  // rfind with position 0 is a prefix check.
  EXPECT_EQ(str(entries[0], "address").rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(server.reloads(), 0);

  // Uid 0 matches the server's own user, so the client is served and receives one full reply line.
  EXPECT_EQ(clientAs(0, port), reply("0", "200", "null") + "\n");
  EXPECT_EQ(server.reloads(), 1);
}

// Refusals are logged at once, then at most once per period; every refusal is counted in some
// line, those held back last reported when the server stops.
TEST(RpcServer, RefusalsAreLoggedOncePerPeriodAndEveryOneCounted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch the client's uid";
  LogCapture log(Level::Warning);
  CommandServerOptions o;
  // A one-hour period means only the first refusal can be logged while the test runs.
  o.refusalLogPeriod = std::chrono::hours(1);
  CommandServer server(o);
  const std::uint16_t port = server.waitPort();
  constexpr int kRefused = 200;
  const pid_t pid = fork();
  if (pid == 0) {
    // Supplementary groups are dropped too, so the child keeps none of root's groups.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    // Only system calls after the fork: the server's threads live on in the copy's memory.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    // Each connection is refused; closing the fd right away means some may already be closed when
    // accepted.
    for (int i = 0; i < kRefused; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) _exit(3);
      // A reset may beat connect's own return: refused either way.
      (void)!connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
      close(fd);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Queued behind every refused one: answered once they are all handled.
  Client root(port);
  root.send(R"({"method":"CommandAndControl.Init","params":[null],"id":0})"
            "\n");
  // A longer wait, because the 200 refused connections are handled first.
  EXPECT_EQ(root.readLine(10s), reply("0", "200", "null"));
  auto refusals = [&] {
    std::vector<boost::json::object> out;
    for (const auto& e : log.entries()) {
      if (str(e, "msg") == "C&C connection refused") out.push_back(e);
    }
    return out;
  };
  // So far only the first refusal is logged, with a count of 1.
  ASSERT_EQ(refusals().size(), 1u);
  EXPECT_EQ(refusals()[0].at("count").as_int64(), 1);
  // Stopping the server writes a line for the refusals that were held back.
  server.stop();
  const auto lines = refusals();
  ASSERT_EQ(lines.size(), 2u);
  // That line carries the other 199 refusals, so all 200 are counted across the two lines.
  EXPECT_EQ(lines[1].at("count").as_int64(), kRefused - 1);
  // The latest refused: the flooding user, or unknown if it had already closed when accepted.
  const std::int64_t uid = lines[1].at("uid").as_int64();
  EXPECT_TRUE(uid == 65534 || uid == -1) << uid;
  EXPECT_EQ(str(lines[1], "address").rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(server.reloads(), 1);
}

}  // namespace
}  // namespace quelby
