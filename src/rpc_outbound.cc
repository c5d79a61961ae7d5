#include "rpc_outbound.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "settings.h"
#include "util/json_writer.h"
#include "util/task.h"

namespace quelby {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr const char* kUnavailable = "connection unavailable";
constexpr const char* kStopped = "publisher stopped";

// Asio opens its sockets without close-on-exec; an upgrade's exec must not hand them on.
boost::system::error_code openCloseOnExec(tcp::socket& socket, const tcp& protocol) {
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}
}  // namespace

struct Publisher::Impl {
  using Clock = std::chrono::steady_clock;

  explicit Impl(PublisherOptions o) : options(std::move(o)), work(asio::make_work_guard(io)) {}

  class Call;

  // A call that found every slot busy.
  struct Waiting {
    std::string request;
    PublishCallback done;
    Clock::time_point since;
  };

  // Starts a call that holds a slot.
  void start(std::string request, PublishCallback done);
  // A call has wound down: its slot goes to the oldest waiting call still fresh enough to send.
  // Runs on the io thread.
  void release();

  static void fail(std::vector<Waiting>& calls, const char* error) {
    for (Waiting& w : calls) {
      if (w.done) handlePanic([&] { w.done({0, error}); });
    }
  }

  const PublisherOptions options;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;

  mutable std::mutex mu;         // orders new calls against Stop(); guards what follows
  bool stopped = false;          // guarded by mu
  std::size_t slots = 0;         // calls started and not wound down; guarded by mu
  std::deque<Waiting> waiting;   // oldest first; guarded by mu
  std::size_t waitingBytes = 0;  // request bytes held by `waiting`; guarded by mu
  std::mutex joinMu;             // serialises Stop()

  std::unordered_set<Call*> live;  // touched only on the io thread
};

// One publish: resolve, connect, write the request, read replies until id 0, close. Lives on
// the io thread; every pending operation holds a reference, so it ends when the last of them
// has returned.
class Publisher::Impl::Call : public std::enable_shared_from_this<Call> {
 public:
  Call(Impl& impl, std::string request, PublishCallback done)
      : impl_(impl),
        resolver_(impl.io),
        socket_(impl.io),
        timer_(impl.io),
        request_(std::move(request)),
        done_(std::move(done)) {
    impl_.live.insert(this);
  }

  ~Call() {
    impl_.live.erase(this);
    impl_.release();
  }

  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  void start() {
    const std::string endpoint =
        impl_.options.endpoint ? impl_.options.endpoint() : rpcOutboundAddress();
    std::string host;
    std::uint16_t port = 0;
    if (!SplitHostPort(endpoint, host, port)) return finish({0, kUnavailable});
    armTimer(impl_.options.connectTimeout, kUnavailable);
    // An address literal needs no resolver, whose lookups run on a thread of their own.
    boost::system::error_code literal;
    const auto address = asio::ip::make_address(host, literal);
    if (!literal) {
      endpoints_.emplace_back(address, port);
      return connectNext();
    }
    resolver_.async_resolve(
        host, std::to_string(port), tcp::resolver::numeric_service,
        [self = shared_from_this()](const boost::system::error_code& ec,
                                    const tcp::resolver::results_type& results) {
          if (self->finished_) return;
          if (ec) return self->finish({0, kUnavailable});
          for (const auto& entry : results) self->endpoints_.push_back(entry.endpoint());
          self->connectNext();
        });
  }

  void finish(PublishResult result) {
    if (finished_) return;
    finished_ = true;
    boost::system::error_code ignored;
    resolver_.cancel();
    timer_.cancel();
    socket_.close(ignored);
    auto done = std::move(done_);
    if (done) handlePanic([&] { done(std::move(result)); });
  }

 private:
  // Tries the endpoints in turn, each on a fresh socket, until one accepts.
  void connectNext() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    while (next_ < endpoints_.size()) {
      const tcp::endpoint endpoint = endpoints_[next_++];
      if (openCloseOnExec(socket_, endpoint.protocol())) continue;
      socket_.async_connect(endpoint,
                            [self = shared_from_this()](const boost::system::error_code& ec) {
                              if (self->finished_) return;
                              if (ec) return self->connectNext();
                              self->onConnected();
                            });
      return;
    }
    finish({0, kUnavailable});
  }

  void onConnected() {
    armTimer(impl_.options.replyTimeout, "i/o timeout");
    asio::async_write(
        socket_, asio::buffer(request_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          if (self->finished_) return;
          if (ec) return self->finish({0, "write: " + ec.message()});
          self->readMore();
        });
  }

  void readMore() {
    socket_.async_read_some(
        asio::buffer(buf_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
          if (self->finished_) return;
          // Replies are a few bytes; a peer that streams without end must not take memory.
          self->received_ += n;
          if (self->received_ > self->impl_.options.maxReplyBytes) {
            return self->finish({0, "reply too long"});
          }
          if (n > 0) self->reader_.feed(std::string_view(self->buf_.data(), n));
          if (ec == asio::error::eof) {
            self->reader_.finish();
          } else if (ec) {
            return self->finish({0, "read: " + ec.message()});
          }
          self->judgeReplies();
        });
  }

  void judgeReplies() {
    for (;;) {
      JsonValue v;
      std::string err;
      switch (reader_.next(v, err)) {
        case JsonStreamReader::Status::Value: {
          auto reply = DecodeReply(v, &err);
          if (!reply) return finish({0, err});
          if (reply->id != 0) continue;  // not ours: read and dropped
          return finish(std::move(reply->outcome));
        }
        case JsonStreamReader::Status::NeedMore:
          return readMore();
        case JsonStreamReader::Status::End:
        case JsonStreamReader::Status::Truncated:
          return finish({0, "unexpected EOF"});
        case JsonStreamReader::Status::Bad:
          return finish({0, "invalid reply: " + err});
      }
    }
  }

  void armTimer(std::chrono::milliseconds after, const char* error) {
    const std::uint64_t phase = ++phase_;
    timer_.expires_after(after);
    timer_.async_wait(
        [self = shared_from_this(), phase, error](const boost::system::error_code& ec) {
          if (ec || phase != self->phase_) return;
          self->finish({0, error});
        });
  }

  Impl& impl_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::string request_;
  PublishCallback done_;
  bool finished_ = false;
  std::uint64_t phase_ = 0;  // which deadline the timer currently stands for
  std::vector<tcp::endpoint> endpoints_;
  std::size_t next_ = 0;  // the endpoint to try next
  std::size_t received_ = 0;
  JsonStreamReader reader_;
  std::array<char, 4096> buf_{};
};

void Publisher::Impl::start(std::string request, PublishCallback done) {
  asio::post(io, [this, request = std::move(request), done = std::move(done)]() mutable {
    std::make_shared<Call>(*this, std::move(request), std::move(done))->start();
  });
}

void Publisher::Impl::release() {
  std::vector<Waiting> stale;
  {
    std::lock_guard lock(mu);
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
        start(std::move(w.request), std::move(w.done));
        handedOn = true;
      }
    }
    if (!handedOn) --slots;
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
  std::string request = BuildRequestLine(method, paramsJson, 0);
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->stopped) {
      // A free slot goes to the waiting calls first, so calls are sent in the order they came.
      if (impl_->slots < impl_->options.maxInFlight && impl_->waiting.empty()) {
        ++impl_->slots;
        impl_->start(std::move(request), std::move(done));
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
  std::lock_guard lock(impl_->mu);
  return impl_->slots;
}

std::size_t Publisher::waiting() const {
  std::lock_guard lock(impl_->mu);
  return impl_->waiting.size();
}

void Publisher::Stop() {
  std::lock_guard joinLock(impl_->joinMu);
  std::vector<Impl::Waiting> waiting;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    waiting.assign(std::make_move_iterator(impl_->waiting.begin()),
                   std::make_move_iterator(impl_->waiting.end()));
    impl_->waiting.clear();
    impl_->waitingBytes = 0;
  }
  asio::post(impl_->io, [impl = impl_.get(), waiting = std::move(waiting)]() mutable {
    const std::vector<Impl::Call*> calls(impl->live.begin(), impl->live.end());
    for (Impl::Call* c : calls) c->finish({0, kStopped});
    Impl::fail(waiting, kStopped);
  });
  impl_->work.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string rpcOutboundAddress() {
  const auto s = gSettings.get();
  return s->RpcOutboundAddress + ":" + std::to_string(s->RpcOutboundPort);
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
