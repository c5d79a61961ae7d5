#include "rpc_inbound.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "settings.h"
#include "telemetry.h"
#include "util/event_fd.h"
#include "util/log.h"
#include "util/log_throttle.h"
#include "util/socket_owner.h"
#include "util/status.h"
#include "util/unique_fd.h"

namespace quelby {

namespace {

using Clock = std::chrono::steady_clock;

using namespace std::chrono_literals;

// How long the server rests after it could not take a client in for want of resources: long
// enough not to spin on a queue it cannot empty, short enough that the client's connect has not
// given up when the resources come back.
constexpr auto kSetupPause = 250ms;

std::string peerText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(sin.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &sin6.sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(sin6.sin6_port));
  }
  return "unknown";
}

// Opens a listening socket on the endpoint text. When another socket listens there already,
// `holder` is set to the uid that holds it, so that the squatter can be found.
Result<UniqueFd> listenOn(const std::string& endpoint, SocketOwnerLookup& lookup,
                          std::optional<uid_t>& holder) {
  auto fail = [&](const std::string& why) {
    return Status::Error("listen tcp " + endpoint + ": " + why);
  };
  std::string host;
  std::uint16_t port = 0;
  if (!SplitHostPort(endpoint, host, port)) return fail("invalid address");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
      rc != 0) {
    return fail("lookup " + host + ": " + gai_strerror(rc));
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> results(res, freeaddrinfo);
  // One endpoint: the first IPv4 address if there is one, as "localhost" should mean 127.0.0.1.
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  UniqueFd fd(socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("socket: " + std::generic_category().message(errno));
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd.get(), pick->ai_addr, pick->ai_addrlen) != 0) {
    const int err = errno;
    if (err == EADDRINUSE) {
      sockaddr_storage wanted{};
      std::memcpy(&wanted, pick->ai_addr, std::min<std::size_t>(pick->ai_addrlen, sizeof wanted));
      if (auto uid = lookup.listener(wanted); uid.ok()) holder = *uid;
    }
    return fail("bind: " + std::generic_category().message(err));
  }
  if (listen(fd.get(), SOMAXCONN) != 0) {
    return fail("listen: " + std::generic_category().message(errno));
  }
  return fd;
}

std::uint16_t boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return 0;
}

// Refuses a connection at once: a reset, so that a flood of them leaves no socket of ours
// waiting out its close.
void refuse(int conn) {
  const linger abort{.l_onoff = 1, .l_linger = 0};
  setsockopt(conn, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(conn);
}

// Accepts connections and serves them one at a time until `stopFd` becomes readable. Each
// client is identified the moment it is accepted, before anything is read: only root or our own
// user is served, since Upgrade ends in running a new build as root. The client's socket must
// still be established then, and so must ours once the kernel has named its holder: a client
// that reset or half-closed may have left its address pair to another socket, whose owner would
// then answer for a request it never sent. Anyone else is refused at once; the refusals are
// logged at most once per period, each line counting those since the last.
//
// A client that cannot be taken in for want of resources (no descriptor, no memory: the accept
// or the connection's set-up fails) costs the server nothing lasting: the connection, if
// accepted, is reset, the failure is logged at most once per period with the count since the
// last line, and the loop pauses a moment, since accepting again at once would fail the same
// way, then goes on.
class AcceptLoop {
 public:
  // `stopRequested` consumes what made `stopFd` readable and says whether the server must stop.
  AcceptLoop(int listenFd, int stopFd, std::function<bool()> stopRequested,
             const ServiceTable& services, const CommandServerOptions& options)
      : listenFd_(listenFd),
        stopFd_(stopFd),
        stopRequested_(std::move(stopRequested)),
        services_(services),
        serve_{.idleLimit = options.idleLimit,
               .maxRequestBytes = options.maxRequestBytes,
               .stopFd = stopFd,
               .stopRequested = [this] { return stopping(); }},
        refusals_(options.refusalLogPeriod),
        setupFailures_(options.refusalLogPeriod) {}

  // Ends when a stop is requested, seen here or by the connection being served.
  void run() {
    while (!stopping_) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (poll(fds, 2, msUntilRefusalsDue()) < 0) continue;
      if ((fds[1].revents & POLLIN) && stopping()) break;
      logRefusals(refusals_.flush(Clock::now()));
      logSetupFailures(setupFailures_.flush(Clock::now()));
      if (fds[0].revents == 0) continue;
      // The listener does not block: every client already waiting is taken in this round.
      for (;;) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int conn = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (conn < 0) {
          const int err = errno;
          if (err == EINTR || err == ECONNABORTED) continue;
          // Anything but an empty queue would fail again at once: the client waits in the
          // listener's queue until the pause is over.
          if (err != EAGAIN && err != EWOULDBLOCK) setupFailed("accept", err);
          break;
        }
        handle(conn, peer);
        if (stopping_) break;
      }
    }
    logRefusals(refusals_.drain());
    logSetupFailures(setupFailures_.drain());
  }

 private:
  // Once a stop is requested, refuses new clients and drops the queued ones at once, even while
  // a connection waits for its calls to end.
  bool stopping() {
    if (!stopping_ && stopRequested_()) {
      stopping_ = true;
      shutdown(listenFd_, SHUT_RDWR);
    }
    return stopping_;
  }

  void handle(int conn, const sockaddr_storage& peer) {
    const Result<uid_t> owner = lookup_.peerOf(conn, peer);
    if (!owner.ok() || (*owner != 0 && *owner != geteuid())) {
      refuse(conn);
      lastRefused_ = {peerText(peer), owner.ok() ? static_cast<std::int64_t>(*owner) : -1};
      logRefusals(refusals_.occur(Clock::now()));
      return;
    }
    // The served connection blocks on its own deadlines; only the listener does not.
    if (const Status served = ServeConnection(conn, services_, serve_); !served.ok()) {
      // Reset rather than closed: the client learns at once, and no socket of ours lingers.
      refuse(conn);
      setupFailed(served.message());
      return;
    }
    close(conn);
  }

  void setupFailed(const char* call, int err) {
    setupFailed(std::string(call) + ": " + std::generic_category().message(err));
  }

  // Logs (or counts) one failure, then pauses, still answering a stop at once.
  void setupFailed(std::string error) {
    lastSetupError_ = std::move(error);
    logSetupFailures(setupFailures_.occur(Clock::now()));
    pollfd stop{stopFd_, POLLIN, 0};
    if (poll(&stop, 1, static_cast<int>(kSetupPause.count())) > 0 && (stop.revents & POLLIN)) {
      stopping();
    }
  }

  // Until the earliest line held back by a throttle is due; -1 when none is held.
  int msUntilRefusalsDue() const {
    std::optional<Clock::time_point> due = refusals_.due();
    if (const auto failures = setupFailures_.due(); failures && (!due || *failures < *due)) {
      due = failures;
    }
    if (!due) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
  }

  void logSetupFailures(std::uint64_t count) {
    if (count == 0) return;
    Log(Level::Warning, "C&C connection setup failed",
        {{"error", lastSetupError_}, {"count", static_cast<std::int64_t>(count)}});
  }

  // One line for `count` refusals, naming the latest of them.
  void logRefusals(std::uint64_t count) {
    if (count == 0) return;
    Log(Level::Warning, "C&C connection refused",
        {{"address", lastRefused_.address},
         {"uid", lastRefused_.uid},
         {"count", static_cast<std::int64_t>(count)}});
  }

  struct Refused {
    std::string address;
    std::int64_t uid = -1;
  };

  const int listenFd_;
  const int stopFd_;
  const std::function<bool()> stopRequested_;
  bool stopping_ = false;
  const ServiceTable& services_;
  const ServeOptions serve_;
  SocketOwnerLookup lookup_;
  LogThrottle refusals_;
  Refused lastRefused_;
  LogThrottle setupFailures_;
  std::string lastSetupError_;
};

}  // namespace

std::string rpcInboundAddress(const AuditdSettings& s) {
  return s.RpcInboundAddress + ":" + std::to_string(s.RpcInboundPort);
}

std::chrono::nanoseconds BackoffDelay(std::uint64_t attempt) {
  constexpr std::chrono::nanoseconds kMin = 50ms;
  constexpr std::chrono::nanoseconds kMax = 30s;
  // A product too large for a signed 64-bit count of nanoseconds counts as more than the maximum.
  if (attempt >= 63 || kMin.count() > (std::numeric_limits<std::int64_t>::max() >> attempt)) {
    return kMax;
  }
  const auto d = kMin * (std::int64_t{1} << attempt);
  return std::clamp(d, kMin, kMax);
}

ServiceTable CommandAndControlService(std::function<void()> reload,
                                      std::function<void(const UpgradeCmd&)> upgrade,
                                      Telemetry* telemetry) {
  // Each command is counted, and its arrival noted, before it runs.
  const auto received = [telemetry](const char* which) {
    if (telemetry == nullptr) return;
    telemetry->incrementCommandsReceived();
    telemetry->recordLastHeard(which);
  };
  ServiceTable table;
  auto& methods = table["CommandAndControl"];
  methods["Init"] = [reload = std::move(reload), received](const JsonValue*) -> Result<BoundCall> {
    return BoundCall([reload, received] {
      Log(Level::Info, "RPC init command");
      received("command_init");
      if (reload) reload();
      return CallOutcome{"200", std::nullopt};
    });
  };
  methods["Upgrade"] = [upgrade = std::move(upgrade),
                        received](const JsonValue* arg) -> Result<BoundCall> {
    UpgradeCmd cmd;
    if (arg && !arg->isNull()) {
      if (arg->kind != JsonValue::Kind::Object) {
        return Status::Error("json: cannot decode " + std::string(KindName(arg->kind)) +
                             " into UpgradeCmd");
      }
      if (Status e = DecodeMember(*arg, "source_url", cmd.SourceURL, DecodeString); !e.ok()) {
        return e;
      }
      if (Status e = DecodeMember(*arg, "source_sha256", cmd.SourceSHA256, DecodeString); !e.ok()) {
        return e;
      }
    }
    return BoundCall([upgrade, cmd, received] {
      Log(Level::Info, "RPC upgrade command");
      received("command_upgrade");
      if (upgrade) upgrade(cmd);
      return CallOutcome{"200", std::nullopt};
    });
  };
  return table;
}

void initRpcServer(BoundedQueue<bool>& rpcShutdown, const CommandServerOptions& options) {
  if (!options.endpoint) {
    Log(Level::Error, "C&C server has no endpoint");
    return;
  }
  const ServiceTable services =
      CommandAndControlService(options.reload, options.upgrade, options.telemetry);

  std::uint64_t attempts = 0;  // never reset
  UniqueFd listening;
  std::optional<EventFd> stopEvent;
  SocketOwnerLookup lookup;
  while (!listening.valid()) {
    if (auto stop = rpcShutdown.TryTake(); stop && *stop) return;
    const std::string endpoint = options.endpoint();
    std::optional<uid_t> holder;
    Result<UniqueFd> bound = listenOn(endpoint, lookup, holder);
    // The stop request reaches the accept loop, and any connection it is serving, through a
    // descriptor that the queue makes readable: the server needs no thread of its own to wait.
    if (bound.ok() && !stopEvent) {
      try {
        stopEvent.emplace();
      } catch (const std::system_error& e) {
        bound = Status::Error("eventfd: " + e.code().message());
      }
    }
    if (bound.ok()) {
      listening = std::move(bound).value();
    } else {
      if (holder) {
        // Whoever listens on the port first: an administrator can find them by it.
        Log(Level::Warning, "C&C failure - retrying",
            {{"error", bound.message()}, {"address", endpoint}, {"uid", *holder}});
      } else {
        Log(Level::Warning, "C&C failure - retrying",
            {{"error", bound.message()}, {"address", endpoint}});
      }
      std::this_thread::sleep_for(BackoffDelay(attempts++));
    }
  }
  const int listenFd = listening.get();
  if (options.onListening) options.onListening(boundPort(listenFd));

  // Blocking waits belong to poll: a client that connects and vanishes must not hold the accept.
  fcntl(listenFd, F_SETFL, fcntl(listenFd, F_GETFL) | O_NONBLOCK);
  rpcShutdown.attachEventFd(stopEvent->fd());
  // Detached under the queue's lock however the loop ends: no later put may write to the
  // descriptor that `stopEvent` closes.
  struct Detach {
    BoundedQueue<bool>& queue;
    ~Detach() { queue.attachEventFd(-1); }
  } detach{rpcShutdown};
  AcceptLoop acceptLoop(
      listenFd, stopEvent->fd(),
      [&] {
        stopEvent->drain();
        for (;;) {
          const std::optional<bool> stop = rpcShutdown.TryTake();
          if (!stop) return rpcShutdown.closed();
          if (*stop) return true;
        }
      },
      services, options);
  acceptLoop.run();
}

}  // namespace quelby
