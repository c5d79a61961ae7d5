// The input pipeline: the standard-input reader splits audit records into lines and offers them
// to a bounded line queue, never waiting for the rest of the system (a line that finds the queue
// full is dropped and counted); the assembler task takes the lines in order, groups their records
// into events and hands each complete event on, waiting while the event queue is full.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auparse/auparse.h"
#include "line_queue.h"
#include "util/status.h"

namespace quelby {

// Longest accepted line, without its line end.
inline constexpr std::size_t kMaxLineBytes = 65535;

// The largest read; the line limit does not depend on it.
inline constexpr std::size_t kReadBytes = std::size_t{128} * 1024;
// The longest pause after a read that emptied the input, and about how much input it waits for.
inline constexpr std::chrono::microseconds kGatherPause{10000};
inline constexpr std::size_t kGatherBytes = std::size_t{64} * 1024;

// Receives the lines of one read in input order; the views are valid during the call only.
using LineSink = std::function<void(std::span<const std::string_view> lines)>;

// Reads `fd` to its end, handing the lines of each read (LF removed, one CR before it removed) to
// `sink`. Succeeds at the end of input, and fails on a read error or a line longer than
// kMaxLineBytes (the lines before it are handed on). A readable `stopFd` (an eventfd, or -1 for
// none) ends the reading early, as at the end of input.
//
// A read that empties the input is followed by a pause of at most kGatherPause, shorter the
// faster the input comes, so that lines written one by one are read and handed on together; the
// stop request ends the pause at once.
// A pipe is enlarged (best effort) so that its writer does not block meanwhile.
Status readLines(int fd, const LineSink& sink, int stopFd = -1);

// readLines offering each line to `lines` without waiting; `onDropped` runs for each line the
// full queue refused.
Status listenToStdin(int fd, LineQueue& lines, const std::function<void()>& onDropped,
                     int stopFd = -1);

// The standard-input reader and the assembler task, and the line queue between them. While the
// event queue has room and no line waits in the line queue, the reader assembles the lines it
// reads itself and hands the events on without waiting, so a line crosses no thread before the
// main loop. When the event queue is full, the events that did not fit go to the assembler
// task, which waits for room; the lines read meanwhile go to the line queue (dropped and counted
// when it is full, as always) and the assembler works them off in order before the reader
// assembles again. Records are therefore assembled strictly in input order.
//
// Owns the two threads: the destructor stops the reader and the assembler and joins both (an
// assembler waiting for room on the event queue needs that queue closed first).
class InputPipeline {
 public:
  struct Deps {
    int fd = -1;  // the input, read to its end
    std::size_t lineCapacity = 0;
    auparse::PendingEvents* pending = nullptr;
    auparse::EventQueue* events = nullptr;
    std::function<void()> onDropped;
    // Runs on the thread that assembled with the number of pending events pushed out by the
    // bound.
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
  void handOn(std::span<const std::string_view> lines);
  void assemble();
  // Assembles `lines` into events appended to `complete`.
  void add(std::span<const std::string_view> lines, std::vector<auparse::AuditEvent>& complete);
  void wakeReader();

  Deps d_;
  LineQueue lines_;
  mutable std::mutex mu_;
  std::condition_variable assemblerCv_;
  // True while the reader assembles: the assembler has nothing to do and the line queue is
  // empty. The reader alone turns it off, the assembler alone on again.
  bool direct_ = true;                      // guarded by mu_
  std::vector<auparse::AuditEvent> held_;   // guarded by mu_; events the reader could not hand on
  bool stopping_ = false;                   // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
  bool readerDone_ = false;                 // guarded by mu_
  bool assemblerDone_ = false;              // guarded by mu_
  std::vector<auparse::AuditEvent> ready_;  // the reader's, between assembling and handing on
  std::size_t backlogBytes_ = 0;  // the reader's: more input than this waiting means it is behind
  int stopFd_;                    // an eventfd that ends the reader's wait on idle input
  std::thread assembler_;
  std::thread reader_;
};

}  // namespace quelby
