#include "rpc_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "util/event_fd.h"
#include "util/mutex.h"

namespace quelby {

namespace {

using Clock = std::chrono::steady_clock;

class ServedConnection {
 public:
  ServedConnection(int fd, EventFd wake, const ServiceTable& services, const ServeOptions& options)
      : fd_(fd), services_(services), options_(options), wake_(std::move(wake)) {
    timeval tv{};
    const auto ms = options_.sendTimeout.count();
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    lastActivity_ = Clock::now();
  }

  void serve() {
    readRequests();
    waitForCalls();
    for (auto& c : calls_) c.thread.join();
  }

 private:
  struct CallThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void readRequests() {
    JsonStreamReader reader;
    std::vector<char> buf(std::size_t{64} * 1024);
    // When the first byte of the request now being read arrived; empty between requests.
    std::optional<Clock::time_point> requestStart;
    for (;;) {
      // Hand every complete value to the dispatcher before waiting for more bytes.
      bool dispatched = false;
      for (;;) {
        JsonValue v;
        std::string err;
        const auto state = reader.next(v, err);
        if (state == JsonStreamReader::ReadState::NeedMore) break;
        if (state != JsonStreamReader::ReadState::Value || !dispatch(v)) return;
        dispatched = true;
        MutexLock lock(stateMu_);
        lastActivity_ = Clock::now();
      }
      // A request may neither outgrow the bound nor trickle in for longer than the idle limit,
      // and bytes that are no request (a space now and then) keep no connection open.
      const std::size_t partial = reader.partialBytes();
      if (partial > options_.maxRequestBytes) return;
      if (partial == 0) {
        requestStart.reset();
      } else if (!requestStart || dispatched) {
        requestStart = Clock::now();
      }
      const auto now = Clock::now();
      auto wait = std::chrono::milliseconds(60'000);
      if (requestStart) {
        const auto left =
            options_.idleLimit -
            std::chrono::duration_cast<std::chrono::milliseconds>(now - *requestStart);
        if (left.count() <= 0) return;
        wait = std::min(wait, left);
      }
      if (!requestStart) {
        // Between requests, a connection with no call running may stay quiet this long.
        MutexLock lock(stateMu_);
        if (running_ == 0) {
          const auto left =
              options_.idleLimit -
              std::chrono::duration_cast<std::chrono::milliseconds>(now - lastActivity_);
          if (left.count() <= 0) return;
          wait = std::min(wait, left);
        }
      }
      pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}, {options_.stopFd, POLLIN, 0}};
      const int n = poll(fds, options_.stopFd >= 0 ? 3 : 2, static_cast<int>(wait.count()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (options_.stopFd >= 0 && (fds[2].revents & POLLIN) && stopRequested()) {
        stop();
        return;
      }
      if (fds[1].revents & POLLIN) wake_.drain();
      if (fds[0].revents == 0) continue;
      const ssize_t got = recv(fd_, buf.data(), buf.size(), 0);
      if (got > 0) {
        reader.feed(std::string_view(buf.data(), static_cast<std::size_t>(got)));
      } else if (got == 0) {
        reader.finish();
      } else if (errno != EINTR && errno != EAGAIN) {
        return;
      }
    }
  }

  // Handles one received value. Returns false when it is not a request, which ends reading.
  bool dispatch(const JsonValue& v) {
    if (v.kind != JsonValue::Kind::Object) return false;
    std::string method;
    if (!DecodeMember(v, "method", method, DecodeString).ok()) return false;
    const JsonValue* id = v.find("id");
    std::string idJson = id ? ToCompactJson(*id) : "null";

    const auto dot = method.rfind('.');
    if (dot == std::string::npos) {
      return replyError(idJson, "rpc: service/method request ill-formed: " + method);
    }
    const auto service = services_.find(std::string_view(method).substr(0, dot));
    if (service == services_.end()) return replyError(idJson, "rpc: can't find service " + method);
    const auto m = service->second.find(method.substr(dot + 1));
    if (m == service->second.end()) return replyError(idJson, "rpc: can't find method " + method);

    const JsonValue* params = v.find("params");
    if (!params || params->isNull()) {
      return replyError(idJson, "jsonrpc: request body missing params");
    }
    if (params->kind != JsonValue::Kind::Array) {
      return replyError(idJson, "json: cannot decode " + std::string(KindName(params->kind)) +
                                    " into params array");
    }
    Result<BoundCall> call = m->second(params->items.empty() ? nullptr : &params->items.front());
    if (!call.ok()) return replyError(idJson, call.message());
    startCall(std::move(idJson), std::move(call).value());
    return true;
  }

  void startCall(std::string idJson, BoundCall call) {
    reapFinished();
    {
      MutexLock lock(stateMu_);
      ++running_;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto body = [this, idJson = std::move(idJson), call = std::move(call), finished] {
      const CallOutcome outcome = call();
      writeLine(BuildReplyLine(idJson, outcome.resultJson, outcome.error));
      {
        MutexLock lock(stateMu_);
        --running_;
        lastActivity_ = Clock::now();
      }
      finished->store(true);
      wake_.notify();
    };
    try {
      calls_.push_back({std::thread(body), finished});
    } catch (const std::system_error&) {
      // No thread to be had: the call still gets its answer, in the reading thread.
      body();
    }
  }

  // Joins the threads of calls that have replied, so a long-lived connection does not pile
  // them up.
  void reapFinished() {
    auto done = std::partition(calls_.begin(), calls_.end(),
                               [](const CallThread& c) { return !c.finished->load(); });
    for (auto it = done; it != calls_.end(); ++it) it->thread.join();
    calls_.erase(done, calls_.end());
  }

  bool replyError(const std::string& idJson, const std::string& error) {
    writeLine(BuildReplyLine(idJson, "null", error));
    return true;
  }

  void writeLine(const std::string& line) {
    MutexLock lock(writeMu_);
    if (dropReplies_) return;
    std::size_t off = 0;
    while (off < line.size()) {
      const ssize_t n = send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The peer is gone or stopped reading: this and later replies are dropped.
        dropReplies_ = true;
        return;
      }
      off += static_cast<std::size_t>(n);
    }
  }

  bool stopRequested() const { return !options_.stopRequested || options_.stopRequested(); }

  void stop() {
    {
      MutexLock lock(writeMu_);
      dropReplies_ = true;
    }
    stopped_ = true;
    shutdown(fd_, SHUT_RDWR);
  }

  // Reading has stopped: the connection stays open until every running call has replied, and a
  // stop that arrives meanwhile still closes it at once.
  void waitForCalls() {
    for (;;) {
      {
        MutexLock lock(stateMu_);
        if (running_ == 0) return;
      }
      pollfd fds[2] = {{wake_.fd(), POLLIN, 0}, {options_.stopFd, POLLIN, 0}};
      const bool watchStop = options_.stopFd >= 0 && !stopped_;
      if (poll(fds, watchStop ? 2 : 1, -1) < 0) continue;
      if (watchStop && (fds[1].revents & POLLIN) && stopRequested()) stop();
      if (fds[0].revents & POLLIN) wake_.drain();
    }
  }

  const int fd_;
  const ServiceTable& services_;
  const ServeOptions& options_;
  const EventFd wake_;  // a call has finished: wakes the reading thread
  bool stopped_ = false;
  std::vector<CallThread> calls_;  // touched only by the reading thread

  Mutex writeMu_;  // one reply at a time on the socket
  bool dropReplies_ GUARDED_BY(writeMu_) = false;

  Mutex stateMu_;
  int running_ GUARDED_BY(stateMu_) = 0;
  Clock::time_point lastActivity_ GUARDED_BY(stateMu_);
};

}  // namespace

Status ServeConnection(int fd, const ServiceTable& services, const ServeOptions& options) {
  // Out of descriptors is expected here, not a fault: no exception to throw and catch.
  Result<EventFd> wake = EventFd::Make();
  if (!wake.ok()) return wake.status();
  ServedConnection conn(fd, std::move(wake).value(), services, options);
  conn.serve();
  return Status::Ok();
}

}  // namespace quelby
