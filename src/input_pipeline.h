// The input pipeline: the standard-input reader splits audit records into lines and offers them
// to a bounded line queue, never waiting for the rest of the system (a line that finds the queue
// full is dropped and counted); the assembler task takes the lines in order, groups their records
// into events and hands each complete event on, waiting while the event queue is full.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "auparse/auparse.h"
#include "line_queue.h"
#include "util/status.h"

namespace quelby {

// Longest accepted line, without its line end.
inline constexpr std::size_t kMaxLineBytes = 65535;

// The largest read; the line limit does not depend on it.
inline constexpr std::size_t kReadBytes = std::size_t{128} * 1024;
inline constexpr std::chrono::microseconds kGatherPause{2000};

// Reads `fd` to its end, offering each line (LF removed, one CR before it removed) to `lines`
// without waiting; `onDropped` runs for each line the full queue refused. Succeeds at the end of
// input, and fails on a read error or a line longer than kMaxLineBytes. A readable `stopFd` (an
// eventfd, or -1 for none) ends the reading early, as at the end of input.
//
// A read that empties the input is followed by a pause of at most kGatherPause, so that lines
// written one by one are read and handed on together; the stop request ends the pause at once.
// A pipe is enlarged (best effort) so that its writer does not block meanwhile.
Status listenToStdin(int fd, LineQueue& lines, const std::function<void()>& onDropped,
                     int stopFd = -1);

// The assembler task's loop: adds each line of `lines` to `pending` in queue order and hands the
// events they complete to `events`. `onExpiredEarly`, if set, is told how many pending events
// the bound of `pending` pushed out. Ends when `lines` is closed and empty.
void processStdin(LineQueue& lines, auparse::PendingEvents& pending, auparse::EventQueue& events,
                  const std::function<void(std::uint64_t)>& onExpiredEarly = {});

// Both tasks of the pipeline and the line queue between them. Owns the two threads: the
// destructor stops the reader, closes the line queue and joins both (an assembler waiting for
// room on the event queue needs that queue closed first).
class InputPipeline {
 public:
  struct Deps {
    int fd = -1;  // the input, read to its end
    std::size_t lineCapacity = 0;
    auparse::PendingEvents* pending = nullptr;
    auparse::EventQueue* events = nullptr;
    std::function<void()> onDropped;
    // Runs on the assembler thread with the number of pending events pushed out by the bound.
    std::function<void(std::uint64_t)> onExpiredEarly;
    // Runs on the reader thread when the input cannot be read.
    std::function<void(const Status& failure)> onReadError;
    // Runs on each of the two threads as it ends.
    std::function<void()> onEnd;
  };

  explicit InputPipeline(Deps deps);
  ~InputPipeline();
  InputPipeline(const InputPipeline&) = delete;
  InputPipeline& operator=(const InputPipeline&) = delete;

  // Starts the assembler task, then the reader, each under the recovery guard.
  void start();
  // Ends the reader (as at the end of input) and closes the line queue; does not wait.
  void stop();
  // Ends the reader, keeping what it has read: the assembler goes on until it has assembled
  // every line read, then ends. Does not wait; see assembled().
  void stopReading();
  // After stopReading(): true once every line read has been assembled and handed on.
  bool assembled() const;

  // Lines read and not yet taken by the assembler.
  std::size_t waitingLines() const { return lines_.size(); }

 private:
  void readInput();
  void wakeReader();

  Deps d_;
  LineQueue lines_;
  mutable std::mutex mu_;
  bool stopping_ = false;       // guarded by mu_
  bool readerDone_ = false;     // guarded by mu_
  bool assemblerDone_ = false;  // guarded by mu_
  int stopFd_;                  // an eventfd that ends the reader's wait on idle input
  std::thread assembler_;
  std::thread reader_;
};

}  // namespace quelby
