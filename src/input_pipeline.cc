#include "input_pipeline.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/task.h"

namespace quelby {
namespace {

// A pipe this large holds what a fast writer sends while the reader pauses.
constexpr int kPipeBytes = 1024 * 1024;

void enlargePipe(int fd) {
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  // Not a pipe, or not allowed: the writer may then block for the length of a pause.
  if (size >= 0 && size < kPipeBytes) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
}

// Offers the lines of one read together: one lock and at most one wake-up of the assembler.
void offer(LineQueue& lines, std::vector<std::string_view>& batch,
           const std::function<void()>& onDropped) {
  if (batch.empty()) return;
  const std::size_t taken = lines.TryPutSome(batch);
  for (std::size_t i = taken; i < batch.size(); ++i) onDropped();
  batch.clear();
}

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

// Lets the input gather for kGatherPause; false when `stopFd` (-1 for none) asks to stop.
bool pause(int stopFd) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kGatherPause).count();
  const timespec length{ns / 1'000'000'000, ns % 1'000'000'000};
  pollfd p{stopFd, POLLIN, 0};
  // An interrupted pause is only a shorter one.
  const int n = ::ppoll(&p, stopFd >= 0 ? 1 : 0, &length, nullptr);
  return n <= 0 || (p.revents & POLLIN) == 0;
}

}  // namespace

Status listenToStdin(int fd, LineQueue& lines, const std::function<void()>& onDropped, int stopFd) {
  enlargePipe(fd);
  std::vector<char> buf(kReadBytes);
  // Under load reads come back full and go straight on; only an idle input is polled, so a stop
  // request costs no system call per read.
  bool idle = true;
  unsigned busyReads = 0;
  std::vector<std::string_view> batch;
  batch.reserve(1024);
  // Bytes of a line whose end has not arrived yet; with its line feed it must fit 65,536 bytes.
  std::string partial;
  for (;;) {
    // A stop is noticed under load too, so that a shutdown can hand on what was read and end.
    const bool look = stopFd >= 0 && (idle || ++busyReads % kReadsBetweenStopChecks == 0);
    if (look && (idle ? !waitReadable(fd, stopFd) : readableNow(stopFd))) return Status::Ok();
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A launcher may hand over a non-blocking descriptor: no data yet means wait for it.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!waitReadable(fd, stopFd)) return Status::Ok();
        continue;
      }
      return Status::Error("read standard input: " + std::generic_category().message(errno));
    }
    if (n == 0) break;
    idle = static_cast<std::size_t>(n) < buf.size();
    const char* p = buf.data();
    const char* const end = p + n;
    // The lines point into buf, the first one possibly into partial: both stay put until the
    // lines are offered.
    bool partialEnded = false;
    while (p < end) {
      const char* lf =
          static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (lf == nullptr) break;
      std::string_view line(p, static_cast<std::size_t>(lf - p));
      if (!partial.empty() && !partialEnded) {
        partial.append(line);
        line = partial;
        partialEnded = true;
      }
      if (line.size() > kMaxLineBytes) {
        offer(lines, batch, onDropped);
        return Status::Error("input line too long");
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      batch.push_back(line);
      p = lf + 1;
    }
    offer(lines, batch, onDropped);
    if (partialEnded) partial.clear();
    partial.append(p, end);
    if (partial.size() > kMaxLineBytes) return Status::Error("input line too long");
    // Lines written one at a time are read together after a pause rather than one wake-up each.
    if (idle && !pause(stopFd)) return Status::Ok();
  }
  if (!partial.empty()) {
    std::string_view last = partial;
    if (last.back() == '\r') last.remove_suffix(1);
    batch.push_back(last);
    offer(lines, batch, onDropped);
  }
  return Status::Ok();
}

void processStdin(LineQueue& lines, auparse::PendingEvents& pending, auparse::EventQueue& events,
                  const std::function<void(std::uint64_t)>& onExpiredEarly) {
  LineBatch batch;
  std::vector<auparse::AuditEvent> complete;
  while (lines.TakeSome(batch)) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (auto event = pending.Add(batch[i])) complete.push_back(std::move(*event));
    }
    if (const std::uint64_t evicted = pending.TakeEvicted(); evicted > 0 && onExpiredEarly) {
      onExpiredEarly(evicted);
    }
    // Handed on in input order once the batch is parsed, so the main loop wakes once for many
    // events; each hand-off still waits while the queue is full.
    events.PutSome(complete);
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
