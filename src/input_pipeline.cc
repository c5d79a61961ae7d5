#include "input_pipeline.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#include "util/task.h"

namespace quelby {
namespace {

// Lines offered together: one lock and at most one wake-up of the assembler per batch instead
// of one per line.
constexpr std::size_t kOfferBatch = 256;

class Offer {
 public:
  Offer(LineQueue& lines, const std::function<void()>& onDropped)
      : lines_(lines), onDropped_(onDropped) {
    batch_.reserve(64);
  }
  void add(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    batch_.push_back(std::move(line));
  }
  std::size_t size() const { return batch_.size(); }
  void flush() {
    if (batch_.empty()) return;
    const std::size_t taken = lines_.TryPutSome(batch_);
    for (std::size_t i = taken; i < batch_.size(); ++i) onDropped_();
    batch_.clear();
  }

 private:
  LineQueue& lines_;
  const std::function<void()>& onDropped_;
  std::vector<std::string> batch_;
};

// Under load, how many full reads go by between two looks at the stop request.
constexpr unsigned kReadsBetweenStopChecks = 16;

// True when a read of `fd` would return at once.
bool readableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Waits until `fd` has data or `stopFd` (-1 for none) is signalled; false when asked to stop.
bool waitReadable(int fd, int stopFd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // let read() report the problem
    return (fds[1].revents & POLLIN) == 0;
  }
}

}  // namespace

Status listenToStdin(int fd, LineQueue& lines, const std::function<void()>& onDropped, int stopFd) {
  char buf[4096];
  // Under load reads come back full and go straight on; only an idle input is polled, so a stop
  // request costs no system call per read.
  bool idle = true;
  unsigned busyReads = 0;
  Offer offer(lines, onDropped);
  // Bytes of a line whose end has not arrived yet; with its line feed it must fit 65,536 bytes.
  std::string partial;
  for (;;) {
    // Lines are offered once the input pauses or a batch is full, never later: a reader that
    // is about to block hands over what it has first.
    if (offer.size() > 0 && (offer.size() >= kOfferBatch || !readableNow(fd))) offer.flush();
    // A stop is noticed under load too, so that a shutdown can hand on what was read and end.
    const bool look = stopFd >= 0 && (idle || ++busyReads % kReadsBetweenStopChecks == 0);
    if (look && (idle ? !waitReadable(fd, stopFd) : readableNow(stopFd))) {
      offer.flush();
      return Status::Ok();
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    idle = n < static_cast<ssize_t>(sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A launcher may hand over a non-blocking descriptor: no data yet means wait for it.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        offer.flush();
        if (!waitReadable(fd, stopFd)) return {};
        continue;
      }
      offer.flush();
      return Status::Error("read standard input: " + std::generic_category().message(errno));
    }
    if (n == 0) break;
    const char* p = buf;
    const char* end = buf + n;
    while (p < end) {
      const char* lf =
          static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (lf == nullptr) {
        partial.append(p, end);
        if (partial.size() > kMaxLineBytes) {
          offer.flush();
          return Status::Error("input line too long");
        }
        break;
      }
      if (partial.empty()) {
        offer.add(std::string(p, lf));
      } else {
        partial.append(p, lf);
        if (partial.size() > kMaxLineBytes) {
          offer.flush();
          return Status::Error("input line too long");
        }
        offer.add(std::move(partial));
        partial.clear();
      }
      p = lf + 1;
    }
    if (idle) offer.flush();
  }
  if (!partial.empty()) offer.add(std::move(partial));
  offer.flush();
  return Status::Ok();
}

void processStdin(LineQueue& lines, auparse::PendingEvents& pending, auparse::EventQueue& events,
                  const std::function<void(std::uint64_t)>& onExpiredEarly) {
  std::vector<std::string> batch;
  batch.reserve(256);
  std::vector<auparse::AuditEvent> complete;
  while (lines.TakeSome(batch, 256)) {
    for (std::string& line : batch) {
      if (auto event = pending.Add(std::move(line))) complete.push_back(std::move(*event));
    }
    batch.clear();
    if (const std::uint64_t evicted = pending.TakeEvicted(); evicted > 0 && onExpiredEarly) {
      onExpiredEarly(evicted);
    }
    // Handed on in input order once the batch is parsed, so the main loop wakes once for many
    // events; each hand-off still waits while the queue is full.
    for (auparse::AuditEvent& event : complete) events.Put(std::move(event));
    complete.clear();
  }
}

InputPipeline::InputPipeline(Deps deps)
    : d_(std::move(deps)), lines_(d_.lineCapacity), stopFd_(::eventfd(0, EFD_CLOEXEC)) {}

InputPipeline::~InputPipeline() {
  stop();
  for (std::thread* t : {&assembler_, &reader_}) {
    if (t->joinable()) t->join();
  }
  ::close(stopFd_);
}

void InputPipeline::start() {
  assembler_ = std::thread([this] {
    handlePanic([this] { processStdin(lines_, *d_.pending, *d_.events, d_.onExpiredEarly); });
    {
      std::lock_guard lock(mu_);
      assemblerDone_ = true;
    }
    if (d_.onEnd) d_.onEnd();
  });
  reader_ = std::thread([this] {
    handlePanic([this] { readInput(); });
    {
      std::lock_guard lock(mu_);
      readerDone_ = true;
      // Every line read is in the queue now: closed, it lets the assembler end after them.
      if (stopping_) lines_.Close();
    }
    if (d_.onEnd) d_.onEnd();
  });
}

void InputPipeline::stop() {
  lines_.Close();
  wakeReader();
}

void InputPipeline::stopReading() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (readerDone_) lines_.Close();
  }
  wakeReader();
}

bool InputPipeline::assembled() const {
  std::lock_guard lock(mu_);
  return stopping_ && readerDone_ && assemblerDone_;
}

void InputPipeline::wakeReader() {
  const std::uint64_t one = 1;
  // Wakes a reader blocked on idle input; should the write fail it ends with its input.
  [[maybe_unused]] const ssize_t woken = ::write(stopFd_, &one, sizeof one);
}

void InputPipeline::readInput() {
  const Status read = listenToStdin(d_.fd, lines_, d_.onDropped, stopFd_);
  // At the end of input the reader ends quietly; the process keeps running.
  if (!read.ok() && d_.onReadError) d_.onReadError(read);
}

}  // namespace quelby
