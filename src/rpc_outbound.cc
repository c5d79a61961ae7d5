#include "rpc_outbound.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "settings.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/log_throttle.h"
#include "util/mutex.h"
#include "util/socket_owner.h"
#include "util/task.h"

namespace quelby {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr const char* kUnavailable = "connection unavailable";
constexpr const char* kStopped = "publisher stopped";
constexpr const char* kTimeout = "i/o timeout";

std::string errnoText(const char* what, int err) {
  return std::string(what) + ": " + std::error_code(err, std::system_category()).message();
}

// How soon a peer caught in its handshake is asked about again.
constexpr std::chrono::milliseconds kHandshakeRecheck{1};

bool Established(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
         info.tcpi_state == TCP_ESTABLISHED;
}

std::string addressText(const tcp::endpoint& e) {
  const std::string host = e.address().to_string();
  return (e.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(e.port());
}
}  // namespace

struct Publisher::Impl {
  using Clock = std::chrono::steady_clock;

  explicit Impl(PublisherOptions o)
      : options(std::move(o)),
        work(asio::make_work_guard(io)),
        // Deadlines are checked this often while calls are live; a call fails at most one period
        // after its limit.
        sweepEvery(std::clamp<Clock::duration>(
            std::min(options.connectTimeout, options.replyTimeout) / 10,
            std::chrono::milliseconds(1), std::chrono::milliseconds(100))) {}

  class Call;

  // A call that found every slot busy.
  struct Waiting {
    std::string request;
    PublishCallback done;
    Clock::time_point since;
  };

  // What an endpoint text says.
  struct Endpoint {
    bool valid = false;
    std::string host;
    std::uint16_t port = 0;
    std::optional<tcp::endpoint> literal;  // set when the host is an address literal
  };

  // Runs a call that holds a slot, on the calling thread as far as it goes without waiting.
  // `since`: when the call was made.
  void launch(std::string request, PublishCallback done, Clock::time_point since);
  // Launches a call that holds a slot on the io thread.
  void start(std::string request, PublishCallback done, Clock::time_point since) REQUIRES(mu);
  // A call has wound down: its slot goes to the oldest waiting call still fresh enough to send.
  void release() EXCLUDES(mu);
  // The endpoint to use now. Any thread.
  Endpoint endpoint() EXCLUDES(endpointMu);
  // A call starts waiting (true: the sweep must be set going) or has ended.
  bool track(Call* call) REQUIRES(mu);
  void untrack(Call* call) REQUIRES(mu);
  // Io thread: the deadline sweep.
  void armSweep() EXCLUDES(mu);
  void sweep(const boost::system::error_code& ec) EXCLUDES(mu);

  static void fail(std::vector<Waiting>& calls, const char* error) {
    for (Waiting& w : calls) {
      if (w.done) handlePanic([&] { w.done({0, error}); });
    }
  }

  const PublisherOptions options;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;

  mutable Mutex mu;  // orders new calls against Stop(); guards what follows
  bool stopped GUARDED_BY(mu) = false;
  std::size_t slots GUARDED_BY(mu) = 0;  // calls started and not wound down
  // Calls handed to the io thread to start and not yet connecting: while there are any, a call
  // made now goes the same way, behind them, so that calls connect in the order they came.
  std::size_t posted GUARDED_BY(mu) = 0;
  std::deque<Waiting> waiting GUARDED_BY(mu);   // oldest first
  std::size_t waitingBytes GUARDED_BY(mu) = 0;  // request bytes held by `waiting`
  // Calls waiting on the io thread, seen by the sweep and by Stop(). Weak: the last reference
  // to a call may be dropped on the thread that launched it.
  struct Live {
    Call* call;
    std::weak_ptr<Call> ref;
  };
  std::vector<Live> live GUARDED_BY(mu);
  bool sweeping GUARDED_BY(mu) = false;  // the sweep is set going
  CondVar idle;                          // signalled when the last slot is given back after a stop
  Mutex joinMu;                          // serialises Stop()

  // One timer checks every live call's deadline: a timer per call would reprogram the
  // reactor's clock several times per notice. Io thread only.
  const Clock::duration sweepEvery;
  asio::steady_timer sweeper{io};

  DeliveryReport delivery;

  Mutex endpointMu;
  std::string endpointText GUARDED_BY(endpointMu);  // the text last parsed
  Endpoint endpointSaid GUARDED_BY(endpointMu);

  // Who holds the peer of a connection. Any thread.
  Result<uid_t> peerOf(int fd, const tcp::endpoint& peer) {
    sockaddr_storage address{};
    std::memcpy(&address, peer.data(), std::min<std::size_t>(peer.size(), sizeof address));
    MutexLock lock(lookupMu);
    return lookup.peerOf(fd, address);
  }
  // A peer held by someone else was passed over: said at most once a minute, with a count. The
  // line is written outside the lock, so a slow log holds up no other call's lookup.
  void refused(const tcp::endpoint& endpoint, uid_t uid) {
    std::pair<std::string, std::int64_t> latest{addressText(endpoint), uid};
    std::uint64_t count = 0;
    {
      MutexLock lock(refusalMu);
      lastRefused = latest;
      count = refusals.occur(Clock::now());
    }
    logRefusals(count, latest);
  }
  // The refusals held back, said at the publisher's end.
  void drainRefusals() {
    std::pair<std::string, std::int64_t> latest;
    std::uint64_t count = 0;
    {
      MutexLock lock(refusalMu);
      latest = lastRefused;
      count = refusals.drain();
    }
    logRefusals(count, latest);
  }
  static void logRefusals(std::uint64_t count, const std::pair<std::string, std::int64_t>& latest) {
    if (count == 0) return;
    Log(Level::Warning, "RPC peer refused",
        {{"address", latest.first},
         {"uid", latest.second},
         {"count", static_cast<std::int64_t>(count)}});
  }

  Mutex lookupMu;
  SocketOwnerLookup lookup GUARDED_BY(lookupMu);
  Mutex refusalMu;
  LogThrottle refusals GUARDED_BY(refusalMu){std::chrono::minutes(1)};
  std::pair<std::string, std::int64_t> lastRefused GUARDED_BY(refusalMu);
};

// One publish: resolve (names only), connect, write the request, read replies until id 0, close.
// It runs on the thread that launches it until it has to wait (the connect, the write and the
// close need none on loopback), then on the io thread. Every pending operation holds a
// reference, so it ends when the last of them has returned. The socket is driven by hand: the
// request goes out as soon as the kernel takes it, often before the connect would have been
// reported, and the reactor only says when to try again.
class Publisher::Impl::Call : public std::enable_shared_from_this<Call> {
 public:
  Call(Impl& impl, std::string request, PublishCallback done, Clock::time_point since)
      : impl_(impl),
        socket_(impl.io),
        request_(std::move(request)),
        done_(std::move(done)),
        since_(since) {}

  ~Call() {
    {
      MutexLock lock(impl_.mu);
      if (tracked_) impl_.untrack(this);
    }
    impl_.release();
  }

  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  void start() {
    Endpoint endpoint = impl_.endpoint();
    if (!endpoint.valid) return finish({0, kUnavailable});
    // A notice is written within the reply limit of its call or not at all: one that waited for
    // a slot has less time left to connect.
    deadline_ =
        std::min(Clock::now() + impl_.options.connectTimeout, since_ + impl_.options.replyTimeout);
    deadlineError_ = kUnavailable;
    if (endpoint.literal) {
      endpoints_.push_back(*endpoint.literal);
      return connectNext();
    }
    // Names are looked up on the resolver's own thread, never on this one.
    resolver_ = std::make_unique<tcp::resolver>(impl_.io);
    park([&] {
      resolver_->async_resolve(
          endpoint.host, std::to_string(endpoint.port), tcp::resolver::numeric_service,
          [self = shared_from_this()](const boost::system::error_code& ec,
                                      const tcp::resolver::results_type& results) {
            if (self->finished_) return;
            if (ec) return self->finish({0, kUnavailable});
            for (const auto& entry : results) self->endpoints_.push_back(entry.endpoint());
            self->connectNext();
          });
    });
  }

  void finish(PublishResult result) {
    if (finished_) return;
    finished_ = true;
    boost::system::error_code ignored;
    if (resolver_) resolver_->cancel();
    if (retry_) retry_->cancel();
    socket_.close(ignored);
    auto done = std::move(done_);
    if (done) handlePanic([&] { done(std::move(result)); });
  }

  // Io thread: fails the call once its current time limit has passed.
  void checkDeadline(Clock::time_point now) {
    if (now >= deadline_) finish({0, deadlineError_});
  }

  // Place in Impl::live; under Impl::mu, which the analysis cannot tie to this call's Impl.
  std::size_t index = 0;

 private:
  // Tries the endpoints in turn, each on a fresh socket, until one accepts.
  void connectNext() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    while (next_ < endpoints_.size()) {
      const tcp::endpoint endpoint = endpoints_[next_++];
      // Close-on-exec from birth: an upgrade's exec must not hand the socket on.
      const int fd = ::socket(endpoint.protocol().family(),
                              SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
      if (fd < 0) continue;
      if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 &&
          errno != EINPROGRESS) {
        ::close(fd);
        continue;
      }
      boost::system::error_code ec;
      socket_.assign(endpoint.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      sent_ = 0;
      endpoint_ = endpoint;
      // On loopback the handshake is over by the time connect returns, reported or not.
      if (Established(fd)) return verifyPeer();
      return wait(tcp::socket::wait_write, [](Call& c) { c.connected(); });
    }
    finish({0, kUnavailable});
  }

  // The connect has been reported, for better or worse.
  void connected() {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0 ||
        !Established(socket_.native_handle())) {
      return connectNext();
    }
    verifyPeer();
  }

  // Nothing is written to a peer before the kernel has named its holder: only root or our own
  // user may hear of program starts, settings and counters. Anyone else is passed over like an
  // endpoint that cannot be reached, so that a name such as localhost reaches the next address.
  void verifyPeer() {
    const Result<uid_t> owner = impl_.peerOf(socket_.native_handle(), endpoint_);
    if (owner.ok()) {
      if (*owner == 0 || *owner == ::geteuid()) return send();
      impl_.refused(endpoint_, *owner);
      return connectNext();
    }
    if (owner.message() != SocketOwnerLookup::kHandshaking) return connectNext();
    // The peer's end completes its handshake a moment after ours: asked again shortly, until
    // the connect limit.
    if (!retry_) retry_ = std::make_unique<asio::steady_timer>(impl_.io);
    park([&] {
      retry_->expires_after(kHandshakeRecheck);
      retry_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (self->finished_ || ec) return;
        self->verifyPeer();
      });
    });
  }

  // Writes what is left of the request, then waits for the reply. Until the kernel takes the
  // first byte the connection is not known to stand, and a failure is the connect's.
  void send() {
    while (sent_ < request_.size()) {
      const ssize_t n = ::send(socket_.native_handle(), request_.data() + sent_,
                               request_.size() - sent_, MSG_NOSIGNAL);
      if (n >= 0) {
        if (sent_ == 0) {
          deadline_ = Clock::now() + impl_.options.replyTimeout;
          deadlineError_ = kTimeout;
        }
        sent_ += static_cast<std::size_t>(n);
        continue;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        return wait(tcp::socket::wait_write, [](Call& c) { c.send(); });
      }
      if (sent_ == 0) return connectNext();
      return finish({0, errnoText("write", err)});
    }
    wait(tcp::socket::wait_read, [](Call& c) { c.receive(); });
  }

  template <typename Next>
  void wait(tcp::socket::wait_type what, Next next) {
    park([&] {
      socket_.async_wait(what, [self = shared_from_this(), what,
                                next](const boost::system::error_code& ec) {
        if (self->finished_) return;
        if (!ec) return next(*self);
        if (what == tcp::socket::wait_write && self->sent_ == 0) return self->connectNext();
        self->finish({0, (what == tcp::socket::wait_write ? "write: " : "read: ") + ec.message()});
      });
    });
  }

  // Starts `op`, whose handler runs on the io thread. The first time, the call is made known to
  // the sweep and to Stop() in the same step, so Stop() either sees the call or the call sees
  // the stop; after that the call is the io thread's.
  template <typename Op>
  void park(Op op) {
    if (tracked_) return op();
    MutexLock lock(impl_.mu);
    if (impl_.stopped) {
      lock.unlock();
      return finish({0, kStopped});
    }
    tracked_ = true;
    const bool armSweep = impl_.track(this);
    op();
    lock.unlock();
    if (armSweep) asio::post(impl_.io, [&impl = impl_] { impl.armSweep(); });
  }

  void receive() {
    for (;;) {
      const ssize_t n = ::recv(socket_.native_handle(), buf_.data(), buf_.size(), 0);
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          return wait(tcp::socket::wait_read, [](Call& c) { c.receive(); });
        }
        return finish({0, errnoText("read", err)});
      }
      const std::string_view got(buf_.data(), static_cast<std::size_t>(n));
      // Replies are a few bytes; a peer that streams without end must not take memory.
      received_ += got.size();
      if (received_ > impl_.options.maxReplyBytes) return finish({0, "reply too long"});
      std::int64_t result = 0;
      if (!reader_ && QuickReply(got, result)) return finish({result, std::nullopt});
      if (!reader_) reader_ = std::make_unique<JsonStreamReader>();
      if (n > 0) {
        reader_->feed(got);
      } else {
        reader_->finish();
      }
      if (judgeReplies()) return;
    }
  }

  // True once the outcome is known (the call finished); false when more bytes are needed.
  bool judgeReplies() {
    for (;;) {
      JsonValue v;
      std::string err;
      switch (reader_->next(v, err)) {
        case JsonStreamReader::ReadState::Value: {
          auto reply = DecodeReply(v);
          if (!reply.ok()) {
            finish({0, reply.message()});
            return true;
          }
          if (reply->id != 0) continue;  // not ours: read and dropped
          finish(std::move(reply->outcome));
          return true;
        }
        case JsonStreamReader::ReadState::NeedMore:
          return false;
        case JsonStreamReader::ReadState::End:
        case JsonStreamReader::ReadState::Truncated:
          finish({0, "unexpected EOF"});
          return true;
        case JsonStreamReader::ReadState::Bad:
          finish({0, "invalid reply: " + err});
          return true;
      }
    }
  }

  Impl& impl_;
  std::unique_ptr<tcp::resolver> resolver_;    // only for a host name
  std::unique_ptr<asio::steady_timer> retry_;  // only for a peer caught in its handshake
  tcp::socket socket_;
  tcp::endpoint endpoint_;  // the one connected to
  std::string request_;
  PublishCallback done_;
  const Clock::time_point since_;  // when the call was made
  bool finished_ = false;
  bool tracked_ = false;  // in Impl::live; set under Impl::mu
  Clock::time_point deadline_;
  const char* deadlineError_ = kUnavailable;  // how the call fails at its deadline
  std::vector<tcp::endpoint> endpoints_;
  std::size_t next_ = 0;  // the endpoint to try next
  std::size_t sent_ = 0;  // request bytes the kernel took
  std::size_t received_ = 0;
  std::unique_ptr<JsonStreamReader> reader_;  // only for a reply other than the usual one
  std::array<char, 1024> buf_{};
};

Publisher::Impl::Endpoint Publisher::Impl::endpoint() {
  // Without an endpoint every call fails as unreachable.
  std::string text = options.endpoint ? options.endpoint() : std::string();
  MutexLock lock(endpointMu);
  // A text that stays the same is parsed once.
  if (text == endpointText && !text.empty()) return endpointSaid;
  endpointSaid = Endpoint{};
  endpointSaid.valid = SplitHostPort(text, endpointSaid.host, endpointSaid.port);
  if (endpointSaid.valid) {
    // An address literal needs no resolver, whose lookups run on a thread of their own.
    boost::system::error_code notLiteral;
    const auto address = asio::ip::make_address(endpointSaid.host, notLiteral);
    if (!notLiteral) endpointSaid.literal.emplace(address, endpointSaid.port);
  }
  endpointText = std::move(text);
  return endpointSaid;
}

bool Publisher::Impl::track(Call* call) {
  call->index = live.size();
  live.push_back({call, call->weak_from_this()});
  if (sweeping) return false;
  sweeping = true;
  return true;
}

void Publisher::Impl::untrack(Call* call) {
  const std::size_t at = call->index;
  if (at + 1 != live.size()) {
    // The moved call may be on its way out, but it leaves only through here, under the lock.
    live[at] = std::move(live.back());
    live[at].call->index = at;
  }
  live.pop_back();
}

void Publisher::Impl::armSweep() {
  {
    MutexLock lock(mu);
    if (stopped) {
      sweeping = false;
      return;
    }
  }
  sweeper.expires_after(sweepEvery);
  sweeper.async_wait([this](const boost::system::error_code& ec) { sweep(ec); });
}

void Publisher::Impl::sweep(const boost::system::error_code& ec) {
  std::vector<std::shared_ptr<Call>> calls;
  {
    MutexLock lock(mu);
    if (ec || stopped || live.empty()) {
      sweeping = false;
      return;
    }
    calls.reserve(live.size());
    for (const auto& l : live) {
      if (auto c = l.ref.lock()) calls.push_back(std::move(c));
    }
  }
  const auto now = Clock::now();
  for (const auto& c : calls) c->checkDeadline(now);
  armSweep();
}

void Publisher::Impl::launch(std::string request, PublishCallback done, Clock::time_point since) {
  std::make_shared<Call>(*this, std::move(request), std::move(done), since)->start();
}

void Publisher::Impl::start(std::string request, PublishCallback done, Clock::time_point since) {
  ++posted;
  asio::post(io, [this, request = std::move(request), done = std::move(done), since]() mutable {
    launch(std::move(request), std::move(done), since);
    // Counted down once its connect is under way: a call launched directly after this one
    // cannot overtake it.
    MutexLock lock(mu);
    --posted;
  });
}

void Publisher::Impl::release() {
  std::vector<Waiting> stale;
  {
    MutexLock lock(mu);
    const auto now = Clock::now();
    bool handedOn = false;
    while (!waiting.empty() && !handedOn) {
      Waiting w = std::move(waiting.front());
      waiting.pop_front();
      waitingBytes -= w.request.size();
      // Waiting as long as a reply may take means the main agent is not keeping up; a notice
      // that old is failed rather than sent late.
      if (stopped || now - w.since > options.replyTimeout) {
        stale.push_back(std::move(w));
      } else {
        start(std::move(w.request), std::move(w.done), w.since);
        handedOn = true;
      }
    }
    if (!handedOn && --slots == 0 && stopped) idle.notify_all();
  }
  fail(stale, kUnavailable);
}

Publisher::Publisher(PublisherOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

Publisher::~Publisher() {
  Stop();
}

void Publisher::PublishAsync(std::string_view method, std::string_view paramsJson,
                             PublishCallback done) {
  // Every outcome passes through the delivery report on its way to the caller.
  done = [impl = impl_.get(), done = std::move(done)](PublishResult r) {
    impl->delivery.record(r);
    if (done) done(std::move(r));
  };
  std::string request = BuildRequestLine(method, paramsJson, 0);
  {
    MutexLock lock(impl_->mu);
    if (!impl_->stopped) {
      // A free slot goes to the waiting calls first, so calls are sent in the order they came.
      if (impl_->slots < impl_->options.maxInFlight && impl_->waiting.empty()) {
        ++impl_->slots;
        if (impl_->posted > 0) {
          impl_->start(std::move(request), std::move(done), Impl::Clock::now());
          return;
        }
        lock.unlock();
        impl_->launch(std::move(request), std::move(done), Impl::Clock::now());
        return;
      }
      if (impl_->waiting.size() < impl_->options.maxWaiting &&
          impl_->waitingBytes + request.size() <= impl_->options.maxWaitingBytes) {
        impl_->waitingBytes += request.size();
        impl_->waiting.push_back({std::move(request), std::move(done), Impl::Clock::now()});
        return;
      }
    }
  }
  if (done) done({0, kUnavailable});
}

PublishResult Publisher::publish(std::string_view method, std::string_view paramsJson) {
  std::promise<PublishResult> promise;
  auto future = promise.get_future();
  PublishAsync(method, paramsJson,
               [&promise](PublishResult r) { promise.set_value(std::move(r)); });
  return future.get();
}

std::size_t Publisher::inFlight() const {
  MutexLock lock(impl_->mu);
  return impl_->slots;
}

DeliveryReport::Summary Publisher::deliverySummary() const {
  return impl_->delivery.summary();
}

std::size_t Publisher::waiting() const {
  MutexLock lock(impl_->mu);
  return impl_->waiting.size();
}

void Publisher::Stop() {
  MutexLock joinLock(impl_->joinMu);
  std::vector<Impl::Waiting> waiting;
  {
    MutexLock lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    waiting.assign(std::make_move_iterator(impl_->waiting.begin()),
                   std::make_move_iterator(impl_->waiting.end()));
    impl_->waiting.clear();
    impl_->waitingBytes = 0;
  }
  asio::post(impl_->io, [impl = impl_.get(), waiting = std::move(waiting)]() mutable {
    std::vector<std::shared_ptr<Impl::Call>> calls;
    {
      MutexLock lock(impl->mu);
      for (const auto& l : impl->live) {
        if (auto c = l.ref.lock()) calls.push_back(std::move(c));
      }
    }
    for (const auto& c : calls) c->finish({0, kStopped});
    impl->sweeper.cancel();
    Impl::fail(waiting, kStopped);
  });
  impl_->work.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Calls launched on other threads that had not reached the io thread fail there as stopped;
  // they give their slots back within moments, never waiting on a peer.
  MutexLock lock(impl_->mu);
  while (impl_->slots != 0) impl_->idle.wait(impl_->mu);
  lock.unlock();
  impl_->drainRefusals();
}

void DeliveryReport::record(const PublishResult& r) {
  // The usual outcome, a delivery while nothing failed, takes no lock.
  if (!r.error && !failing_.load(std::memory_order_relaxed)) return;
  std::uint64_t count = 0;
  std::string error;
  bool again = false;
  {
    MutexLock lock(mu_);
    if (r.error) {
      failing_.store(true, std::memory_order_relaxed);
      lastError_ = *r.error;
      lastFailureTime_ = std::chrono::system_clock::now();
      ++undelivered_;
      count = failures_.occur(std::chrono::steady_clock::now());
    } else if (failing_.exchange(false, std::memory_order_relaxed)) {
      count = failures_.drain();
      again = true;
    }
    if (count > 0) error = lastError_;
  }
  // Written outside the lock: a slow log holds up no other notice's outcome.
  if (count > 0) {
    Log(Level::Warning, "Notices not delivered",
        {{"count", static_cast<std::int64_t>(count)}, {"error", error}});
  }
  if (again) Log(Level::Info, "Notices delivered again");
}

DeliveryReport::Summary DeliveryReport::summary() const {
  MutexLock lock(mu_);
  return Summary{
      .undelivered = undelivered_, .lastFailureTime = lastFailureTime_, .lastError = lastError_};
}

std::string rpcOutboundAddress(const AuditdSettings& s) {
  return s.RpcOutboundAddress + ":" + std::to_string(s.RpcOutboundPort);
}

std::string ProcessStartParams(std::int64_t pid, std::int64_t ppid, std::int64_t uid) {
  std::string out;
  JsonWriter w(out);
  w.beginObject().key("pid").int64(pid).key("ppid").int64(ppid).key("uid").int64(uid).endObject();
  return out;
}

void PublishDaemonStart(Publisher& publisher, PublishCallback done) {
  publisher.PublishAsync("Auditd.DaemonStart", "null", std::move(done));
}

void PublishProcessStart(Publisher& publisher, std::int64_t pid, std::int64_t ppid,
                         std::int64_t uid, PublishCallback done) {
  publisher.PublishAsync("Auditd.ProcessStart", ProcessStartParams(pid, ppid, uid),
                         std::move(done));
}

void PublishTelemetry(Publisher& publisher, std::string_view reportJson, PublishCallback done) {
  publisher.PublishAsync("Auditd.Telemetry", reportJson, std::move(done));
}

}  // namespace quelby
