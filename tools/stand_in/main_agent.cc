#include "stand_in/main_agent.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quelby::standin {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

struct MainAgent::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  void listen();
  void acceptNext();
  void scanQueue();

  const Options options;
  std::atomic<int> open{0};  // connections being served; before io_, which destroys them
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer queueTimer{io};
  asio::steady_timer acceptPause{io};
  std::optional<CommandQueueReader> queue;
  std::vector<std::thread> threads;
};

namespace {

// One accepted connection: reads request objects one after another, answers each, and closes
// once the peer ends the stream, sends something that is not a request, or goes quiet.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const MainAgent::Options& options, std::atomic<int>& open)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        delay_(socket_.get_executor()),
        options_(options),
        open_(open) {}
  ~Connection() { --open_; }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

 private:
  void read() {
    timer_.expires_after(MainAgent::kIdleLimit);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      // A wait that completed just as a read restarted the clock is not a time-out.
      if (!ec && self->timer_.expiry() <= asio::steady_timer::clock_type::now()) self->close();
    });
    socket_.async_read_some(asio::buffer(buf_),
                            [self = shared_from_this()](const boost::system::error_code& ec,
                                                        std::size_t n) { self->onRead(ec, n); });
  }

  void onRead(const boost::system::error_code& ec, std::size_t n) {
    if (ec) {  // end of stream (a value cut off in it goes unanswered) or a broken connection
      close();
      return;
    }
    const bool more = consume(n);
    if (replies_.empty()) {
      more ? read() : close();
      return;
    }
    if (options_.replyDelay.count() > 0) {
      delay_.expires_after(options_.replyDelay);
      delay_.async_wait([self = shared_from_this(), more](const boost::system::error_code&) {
        self->writeReplies(more);
      });
      return;
    }
    writeReplies(more);
  }

  void writeReplies(bool more) {
    asio::async_write(
        socket_, asio::buffer(replies_),
        [self = shared_from_this(), more](const boost::system::error_code& wec, std::size_t) {
          self->replies_.clear();
          if (!wec && more) {
            self->read();
          } else {
            self->close();
          }
        });
  }

  // Feeds `n` received bytes to the parser and answers every request they complete. False when
  // reading must stop: bytes that are not a request, or a request over the size limit.
  bool consume(std::size_t n) {
    std::size_t off = 0;
    while (off < n) {
      if (request_.empty() && isSpace(buf_[off])) {
        ++off;  // between values
        continue;
      }
      boost::json::error_code ec;
      const std::size_t used = parser_.write_some(buf_.data() + off, n - off, ec);
      if (ec) return false;
      request_.append(buf_.data() + off, used);
      off += used;
      if (request_.size() > MainAgent::kMaxRequestBytes) return false;
      if (!parser_.done()) continue;
      const boost::json::value value = parser_.release();
      parser_.reset();
      while (!request_.empty() && isSpace(request_.back())) request_.pop_back();
      auto answer = AnswerRequest(request_, value, options_.result);
      request_.clear();
      if (!answer) return false;
      if (answer->notice && options_.onNotice) options_.onNotice(*answer->notice);
      replies_ += answer->reply;
    }
    return true;
  }

  void close() {
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer delay_;  // holds replies back by replyDelay
  const MainAgent::Options& options_;
  std::atomic<int>& open_;
  std::array<char, 16384> buf_{};
  boost::json::stream_parser parser_;
  std::string request_;  // bytes of the request being read
  std::string replies_;  // replies not yet written
};

}  // namespace

void MainAgent::Impl::listen() {
  const tcp::endpoint endpoint(asio::ip::make_address(options.address), options.port);
  // Made by hand for close-on-exec: a process that forks children (the test suite) must not
  // hand them its sockets.
  const int fd =
      ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  acceptor.assign(endpoint.protocol(), fd);
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(512);
}

void MainAgent::Impl::acceptNext() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](const boost::system::error_code& ec) {
    if (ec) return;
    const auto protocol = acceptor.local_endpoint().protocol();
    for (;;) {
      const int fd =
          ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
      if (fd < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        // Out of descriptors or memory: try again a little later rather than spin.
        acceptPause.expires_after(std::chrono::milliseconds(100));
        acceptPause.async_wait([this](const boost::system::error_code& pec) {
          if (!pec) acceptNext();
        });
        return;
      }
      if (fd < 0) break;
      if (open.load() >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      tcp::socket socket(asio::make_strand(io));
      boost::system::error_code aec;
      socket.assign(protocol, fd, aec);
      if (aec) {
        ::close(fd);
        continue;
      }
      ++open;
      std::make_shared<Connection>(std::move(socket), options, open)->start();
    }
    acceptNext();
  });
}

void MainAgent::Impl::scanQueue() {
  for (const auto& file : queue->take(CommandQueueReader::Clock::now())) {
    if (options.onCommandFile) options.onCommandFile(file);
  }
  queueTimer.expires_after(options.queuePoll);
  queueTimer.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) scanQueue();
  });
}

MainAgent::MainAgent(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->listen();
  impl_->acceptNext();
  if (!impl_->options.queueDir.empty()) {
    impl_->queue.emplace(impl_->options.queueDir, impl_->options.queueQuiet);
    asio::post(impl_->io, [impl = impl_.get()] { impl->scanQueue(); });
  }
  const unsigned threads = std::max(1u, impl_->options.threads);
  for (unsigned i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

MainAgent::~MainAgent() {
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

std::uint16_t MainAgent::port() const {
  return impl_->acceptor.local_endpoint().port();
}

}  // namespace quelby::standin
