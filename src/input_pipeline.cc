#include "input_pipeline.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/task.h"

namespace quelby {
namespace {

// A pipe this large holds what a fast writer sends while the reader pauses.
constexpr int kPipeBytes = 1024 * 1024;

// Returns the size of the pipe, or kPipeBytes for an input that is no pipe.
std::size_t enlargePipe(int fd) {
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  if (size < 0) return kPipeBytes;
  // Not allowed: the writer may then block for the length of a pause.
  if (size < kPipeBytes && ::fcntl(fd, F_SETPIPE_SZ, kPipeBytes) >= 0) return kPipeBytes;
  return static_cast<std::size_t>(size);
}

// Bytes waiting to be read from `fd`; 0 when it cannot tell.
std::size_t unread(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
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

// Lets the input gather for `length`; false when `stopFd` (-1 for none) asks to stop.
bool pause(std::chrono::nanoseconds length, int stopFd) {
  const timespec t{static_cast<time_t>(length.count() / 1'000'000'000),
                   static_cast<long>(length.count() % 1'000'000'000)};
  pollfd p{stopFd, POLLIN, 0};
  // An interrupted pause is only a shorter one.
  const int n = ::ppoll(&p, stopFd >= 0 ? 1 : 0, &t, nullptr);
  return n <= 0 || (p.revents & POLLIN) == 0;
}

// How long to let the input gather after a read of `bytes` that emptied it, `since` the read
// before: until about kGatherBytes would have come at that rate, at most kGatherPause. A slow
// input is read in few wake-ups, a fast one before it fills the pipe.
std::chrono::nanoseconds gatherFor(std::size_t bytes, std::chrono::nanoseconds since) {
  const auto wanted = since * static_cast<std::int64_t>(kGatherBytes) /
                      static_cast<std::int64_t>(std::max<std::size_t>(bytes, 1));
  return std::min<std::chrono::nanoseconds>(wanted, kGatherPause);
}

}  // namespace

Status readLines(int fd, const LineSink& sink, int stopFd) {
  enlargePipe(fd);
  std::vector<char> buf(kReadBytes);
  // Under load reads come back full and go straight on; only an idle input is polled, so a stop
  // request costs no system call per read.
  bool idle = true;
  unsigned busyReads = 0;
  std::vector<std::string_view> batch;
  batch.reserve(1024);
  auto lastRead = std::chrono::steady_clock::now();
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
        if (!batch.empty()) sink(batch);
        return Status::Error("input line too long");
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      batch.push_back(line);
      p = lf + 1;
    }
    if (!batch.empty()) sink(batch);
    batch.clear();
    if (partialEnded) partial.clear();
    partial.append(p, end);
    if (partial.size() > kMaxLineBytes) return Status::Error("input line too long");
    // Lines written one at a time are read together after a pause rather than one wake-up each.
    const auto now = std::chrono::steady_clock::now();
    const auto since = now - lastRead;
    lastRead = now;
    if (idle && !pause(gatherFor(static_cast<std::size_t>(n), since), stopFd)) {
      return Status::Ok();
    }
  }
  if (!partial.empty()) {
    std::string_view last = partial;
    if (last.back() == '\r') last.remove_suffix(1);
    batch.push_back(last);
    sink(batch);
  }
  return Status::Ok();
}

Status listenToStdin(int fd, LineQueue& lines, const std::function<void()>& onDropped, int stopFd) {
  return readLines(
      fd,
      [&](std::span<const std::string_view> batch) {
        const std::size_t taken = lines.TryPutSome(batch);
        for (std::size_t i = taken; i < batch.size(); ++i) onDropped();
      },
      stopFd);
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
    handlePanic([this] { assemble(); });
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
    }
    // Every line read is assembled or queued now: a stopping assembler may end after them.
    assemblerCv_.notify_one();
    if (d_.onEnd) d_.onEnd();
  });
}

void InputPipeline::stop() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  assemblerCv_.notify_one();
  lines_.Close();
  wakeReader();
}

void InputPipeline::stopReading() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  assemblerCv_.notify_one();
  wakeReader();
}

bool InputPipeline::assembled() const {
  std::lock_guard lock(mu_);
  return stopping_ && readerDone_ && assemblerDone_;
}

void InputPipeline::add(std::span<const std::string_view> lines,
                        std::vector<auparse::AuditEvent>& complete) {
  for (const std::string_view line : lines) {
    if (auto event = d_.pending->Add(line)) complete.push_back(std::move(*event));
  }
  if (const std::uint64_t evicted = d_.pending->TakeEvicted(); evicted > 0 && d_.onExpiredEarly) {
    d_.onExpiredEarly(evicted);
  }
}

// On the reader thread, with the lines of one read.
void InputPipeline::handOn(std::span<const std::string_view> lines) {
  {
    std::unique_lock lock(mu_);
    // A reader that assembles more slowly than the input arrives hands assembling to the
    // assembler and goes back to reading, so that lines are dropped and counted here rather
    // than held up in the input.
    const bool handOver = direct_ && unread(d_.fd) > backlogBytes_;
    if (handOver) direct_ = false;
    if (!direct_) {
      // Behind the assembler: queued under the lock, so that it cannot find the queue empty
      // and hand assembling back to the reader while these lines are on their way.
      const std::size_t taken = lines_.TryPutSome(lines);
      lock.unlock();
      if (handOver) assemblerCv_.notify_one();
      for (std::size_t i = taken; i < lines.size(); ++i) d_.onDropped();
      return;
    }
  }
  add(lines, ready_);
  if (ready_.empty()) return;
  // Handed on in input order once the read is assembled: the main loop wakes once for them.
  const std::size_t put = d_.events->TryPutSome(ready_);
  if (put < ready_.size()) {
    // The event queue is full and the reader must not wait: the assembler hands the rest on.
    {
      std::lock_guard lock(mu_);
      held_.assign(std::make_move_iterator(ready_.begin() + static_cast<std::ptrdiff_t>(put)),
                   std::make_move_iterator(ready_.end()));
      direct_ = false;
    }
    assemblerCv_.notify_one();
  }
  ready_.clear();
}

void InputPipeline::assemble() {
  std::vector<auparse::AuditEvent> events;
  LineBatch batch;
  std::vector<std::string_view> views;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      assemblerCv_.wait(lock, [&] { return closed_ || !direct_ || (stopping_ && readerDone_); });
      if (closed_ || direct_) return;  // closed, or read to the end with nothing left
      events.swap(held_);
    }
    // The events the reader could not hand on, then the lines queued meanwhile, in order,
    // waiting for room on the event queue as long as it takes.
    for (;;) {
      if (!d_.events->PutSome(events)) return;  // closed
      events.clear();
      {
        std::lock_guard lock(mu_);
        if (!lines_.TryTakeSome(batch)) {
          direct_ = true;
          break;
        }
      }
      views.clear();
      for (std::size_t i = 0; i < batch.size(); ++i) views.push_back(batch[i]);
      add(views, events);
    }
  }
}

void InputPipeline::wakeReader() {
  const std::uint64_t one = 1;
  // Wakes a reader blocked on idle input; should the write fail it ends with its input.
  [[maybe_unused]] const ssize_t woken = ::write(stopFd_, &one, sizeof one);
}

void InputPipeline::readInput() {
  backlogBytes_ = enlargePipe(d_.fd) / 2;
  const Status read = readLines(
      d_.fd, [this](std::span<const std::string_view> lines) { handOn(lines); }, stopFd_);
  // At the end of input the reader ends quietly; the process keeps running.
  if (!read.ok() && d_.onReadError) d_.onReadError(read);
}

}  // namespace quelby
