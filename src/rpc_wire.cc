#include "rpc_wire.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/json_writer.h"

namespace quelby {

std::string BuildRequestLine(std::string_view method, std::string_view paramsJson,
                             std::int64_t id) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("method").string(method);
  w.key("params").beginArray().raw(paramsJson).endArray();
  w.key("id").int64(id);
  w.endObject();
  out.push_back('\n');
  return out;
}

std::string BuildReplyLine(std::string_view idJson, std::string_view resultJson,
                           const std::optional<std::string>& error) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("id").raw(idJson);
  if (error) {
    w.key("result").null();
    w.key("error").string(*error);
  } else {
    w.key("result").raw(resultJson);
    w.key("error").null();
  }
  w.endObject();
  out.push_back('\n');
  return out;
}

std::optional<DecodedReply> DecodeReply(const JsonValue& v, std::string* error) {
  auto fail = [&](std::string text) -> std::optional<DecodedReply> {
    if (error) *error = std::move(text);
    return std::nullopt;
  };
  if (v.kind != JsonValue::Kind::Object) {
    return fail("json: cannot decode " + std::string(KindName(v.kind)) + " into a reply");
  }
  DecodedReply reply;
  if (auto e = DecodeMember(v, "id", reply.id, DecodeUint64)) return fail(*e);

  const JsonValue* result = v.find("result");
  const JsonValue* err = v.find("error");
  const bool hasResult = result && !result->isNull();
  const bool hasError = err && !err->isNull();
  PublishResult& out = reply.outcome;
  if (hasError || !hasResult) {
    if (hasError && err->kind == JsonValue::Kind::String) {
      out.error = err->text.empty() ? "unspecified error" : err->text;
    } else {
      out.error = "invalid error " + (err ? ToCompactJson(*err) : std::string("null"));
    }
    return reply;
  }
  std::int64_t value = 0;
  if (auto e = DecodeInt64(*result, value)) {
    out.error = *e;
    return reply;
  }
  out.result = value;
  return reply;
}

namespace {

using Clock = std::chrono::steady_clock;

class ServedConnection {
 public:
  ServedConnection(int fd, const ServiceTable& services, const ServeOptions& options)
      : fd_(fd), services_(services), options_(options), wakeFd_(eventfd(0, EFD_CLOEXEC)) {
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    timeval tv{};
    const auto ms = options_.sendTimeout.count();
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    lastActivity_ = Clock::now();
  }

  ~ServedConnection() { close(wakeFd_); }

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
    for (;;) {
      // Hand every complete value to the dispatcher before waiting for more bytes.
      for (;;) {
        JsonValue v;
        std::string err;
        const auto status = reader.next(v, err);
        if (status == JsonStreamReader::Status::NeedMore) break;
        if (status != JsonStreamReader::Status::Value || !dispatch(v)) return;
      }
      int timeoutMs = -1;
      {
        std::lock_guard lock(stateMu_);
        auto idle = options_.idleLimit;
        if (running_ == 0) {
          idle -=
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastActivity_);
          if (idle.count() <= 0) return;
        }
        timeoutMs = static_cast<int>(std::min<std::int64_t>(idle.count(), 60'000));
      }
      pollfd fds[3] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {options_.stopFd, POLLIN, 0}};
      const int n = poll(fds, options_.stopFd >= 0 ? 3 : 2, timeoutMs);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (options_.stopFd >= 0 && (fds[2].revents & POLLIN)) {
        stop();
        return;
      }
      if (fds[1].revents & POLLIN) drainWake();
      if (fds[0].revents == 0) continue;
      const ssize_t got = recv(fd_, buf.data(), buf.size(), 0);
      if (got > 0) {
        reader.feed(std::string_view(buf.data(), static_cast<std::size_t>(got)));
        std::lock_guard lock(stateMu_);
        lastActivity_ = Clock::now();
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
    if (DecodeMember(v, "method", method, DecodeString)) return false;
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
    BoundCall call;
    if (auto e = m->second(params->items.empty() ? nullptr : &params->items.front(), call)) {
      return replyError(idJson, *e);
    }
    startCall(std::move(idJson), std::move(call));
    return true;
  }

  void startCall(std::string idJson, BoundCall call) {
    reapFinished();
    {
      std::lock_guard lock(stateMu_);
      ++running_;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto body = [this, idJson = std::move(idJson), call = std::move(call), finished] {
      const CallOutcome outcome = call();
      writeLine(BuildReplyLine(idJson, outcome.resultJson, outcome.error));
      {
        std::lock_guard lock(stateMu_);
        --running_;
        lastActivity_ = Clock::now();
      }
      finished->store(true);
      const std::uint64_t one = 1;
      [[maybe_unused]] auto w = write(wakeFd_, &one, sizeof one);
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
    std::lock_guard lock(writeMu_);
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

  void stop() {
    {
      std::lock_guard lock(writeMu_);
      dropReplies_ = true;
    }
    stopped_ = true;
    shutdown(fd_, SHUT_RDWR);
  }

  void drainWake() {
    std::uint64_t v = 0;
    [[maybe_unused]] auto r = read(wakeFd_, &v, sizeof v);
  }

  // Reading has stopped: the connection stays open until every running call has replied, and a
  // stop that arrives meanwhile still closes it at once.
  void waitForCalls() {
    for (;;) {
      {
        std::lock_guard lock(stateMu_);
        if (running_ == 0) return;
      }
      pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {options_.stopFd, POLLIN, 0}};
      const bool watchStop = options_.stopFd >= 0 && !stopped_;
      if (poll(fds, watchStop ? 2 : 1, -1) < 0) continue;
      if (watchStop && (fds[1].revents & POLLIN)) stop();
      if (fds[0].revents & POLLIN) drainWake();
    }
  }

  const int fd_;
  const ServiceTable& services_;
  const ServeOptions& options_;
  const int wakeFd_;  // counts finished calls; wakes the reading thread
  bool stopped_ = false;
  std::vector<CallThread> calls_;  // touched only by the reading thread

  std::mutex writeMu_;        // one reply at a time on the socket
  bool dropReplies_ = false;  // guarded by writeMu_

  std::mutex stateMu_;
  int running_ = 0;                 // guarded by stateMu_
  Clock::time_point lastActivity_;  // guarded by stateMu_
};

}  // namespace

void ServeConnection(int fd, const ServiceTable& services, const ServeOptions& options) {
  ServedConnection conn(fd, services, options);
  conn.serve();
}

}  // namespace quelby
