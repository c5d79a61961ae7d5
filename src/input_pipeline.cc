#include "input_pipeline.h"

#include <poll.h>
#include <sys/eventfd.h>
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

}  // namespace

Status readLines(int fd, ReadPacer& pacer, const LineSink& sink, int stopFd) {
  std::vector<char> buf(kReadBytes);
  std::vector<std::string_view> batch;
  batch.reserve(1024);
  // Bytes of a line whose end has not arrived yet; with its line feed it must fit 65,536 bytes.
  std::string partial;
  for (;;) {
    // A stop is noticed under load too, so that a shutdown can hand on what was read and end.
    if (stopFd >= 0 && pacer.checkStopBeforeRead() &&
        (pacer.idle() ? !waitReadable(fd, stopFd) : readableNow(stopFd))) {
      return Status::Ok();
    }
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
    // Lines written one at a time are read together after a pause rather than one wake-up each.
    const std::chrono::nanoseconds gather = pacer.afterRead(static_cast<std::size_t>(n));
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
    if (pacer.idle() && !pause(gather, stopFd)) return Status::Ok();
  }
  if (!partial.empty()) {
    std::string_view last = partial;
    if (last.back() == '\r') last.remove_suffix(1);
    batch.push_back(last);
    sink(batch);
  }
  return Status::Ok();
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
      MutexLock lock(mu_);
      assemblerDone_ = true;
    }
    if (d_.onEnd) d_.onEnd();
  });
  reader_ = std::thread([this] {
    handlePanic([this] { readInput(); });
    {
      MutexLock lock(mu_);
      readerDone_ = true;
    }
    // Every line read is assembled or queued now: a stopping assembler may end after them.
    assemblerCv_.notify_one();
    if (d_.onEnd) d_.onEnd();
  });
}

void InputPipeline::stop() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  assemblerCv_.notify_one();
  lines_.Close();
  wakeReader();
}

void InputPipeline::stopReading() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  assemblerCv_.notify_one();
  wakeReader();
}

bool InputPipeline::assembled() const {
  MutexLock lock(mu_);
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

bool InputPipeline::switchTo(Mode next) {
  const bool handedOver = mode_ == Mode::ReaderAssembles && next == Mode::AssemblerCatchesUp;
  mode_ = next;
  return handedOver;
}

// On the reader thread, with the lines of one read.
void InputPipeline::handOn(std::span<const std::string_view> lines, const ReadPacer& pacer) {
  {
    MutexLock lock(mu_);
    // A reader that assembles more slowly than the input arrives hands assembling over and goes
    // back to reading, so that lines are dropped and counted here rather than held up in the
    // input.
    const bool handedOver =
        mode_ == Mode::ReaderAssembles && pacer.behind() && switchTo(Mode::AssemblerCatchesUp);
    if (mode_ == Mode::AssemblerCatchesUp) {
      const std::size_t taken = lines_.TryPutSome(lines);
      lock.unlock();
      if (handedOver) assemblerCv_.notify_one();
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
    bool handedOver = false;
    {
      MutexLock lock(mu_);
      held_.assign(std::make_move_iterator(ready_.begin() + static_cast<std::ptrdiff_t>(put)),
                   std::make_move_iterator(ready_.end()));
      handedOver = switchTo(Mode::AssemblerCatchesUp);
    }
    if (handedOver) assemblerCv_.notify_one();
  }
  ready_.clear();
}

void InputPipeline::assemble() {
  std::vector<auparse::AuditEvent> events;
  LineBatch batch;
  std::vector<std::string_view> views;
  for (;;) {
    {
      MutexLock lock(mu_);
      while (!closed_ && mode_ != Mode::AssemblerCatchesUp && !(stopping_ && readerDone_)) {
        assemblerCv_.wait(mu_);
      }
      // Closed, or read to the end with nothing left.
      if (closed_ || mode_ == Mode::ReaderAssembles) return;
      events.swap(held_);
    }
    for (;;) {
      if (!d_.events->PutSome(events)) return;  // closed
      events.clear();
      {
        MutexLock lock(mu_);
        if (!lines_.TryTakeSome(batch)) {
          switchTo(Mode::ReaderAssembles);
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
  ReadPacer pacer = ReadPacer::ForInput(d_.fd);
  const Status read = readLines(
      d_.fd, pacer, [&](std::span<const std::string_view> lines) { handOn(lines, pacer); },
      stopFd_);
  // At the end of input the reader ends quietly; the process keeps running.
  if (!read.ok() && d_.onReadError) d_.onReadError(read);
}

}  // namespace quelby
