// The input pipeline: standard input read in lines, assembled into events in input order and
// handed to the event queue. The reader never waits for the rest of the system: what it cannot
// hand on goes through a bounded line queue to the assembler task, which waits for room on the
// event queue; a line that finds the line queue full is dropped and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auparse/auparse.h"
#include "line_queue.h"
#include "read_pacer.h"
#include "util/mutex.h"
#include "util/status.h"

namespace quelby {

// Longest accepted line, without its line end.
inline constexpr std::size_t kMaxLineBytes = 65535;

// Receives the lines of one read in input order; the views are valid during the call only.
using LineSink = std::function<void(std::span<const std::string_view> lines)>;

// Reads `fd` to its end, handing the lines of each read (LF removed, one CR before it removed) to
// `sink`. Succeeds at the end of input, and fails on a read error or a line longer than
// kMaxLineBytes (the lines before it are handed on). A readable `stopFd` (an eventfd, or -1 for
// none) ends the reading early, as at the end of input; it also ends a pause at once.
//
// `pacer` decides when to look at the stop request and how long to pause after a read that
// emptied the input, so that lines written one by one are read and handed on together.
Status readLines(int fd, ReadPacer& pacer, const LineSink& sink, int stopFd = -1);

// The standard-input reader and the assembler task, and the line queue between them. The reader
// assembles the lines it reads itself while it keeps up and the event queue has room, so that a
// line crosses no thread before the main loop; otherwise the assembler takes over until it has
// caught up (see Mode). Records are assembled strictly in input order either way, and a line that
// finds the line queue full is dropped and counted.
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
  void stop() EXCLUDES(mu_);
  // Ends the reader, keeping what it has read: the assembler goes on until it has assembled
  // every line read, then ends. Does not wait; see assembled().
  void stopReading() EXCLUDES(mu_);
  // After stopReading(): true once every line read has been assembled and handed on.
  bool assembled() const EXCLUDES(mu_);

  // Lines read and not yet taken by the assembler.
  std::size_t waitingLines() const { return lines_.size(); }

 private:
  // Who assembles the lines read.
  //   ReaderAssembles: the reader assembles each read and hands its events to the event queue
  //     without waiting; the line queue is empty and the assembler sleeps.
  //   AssemblerCatchesUp: the reader only queues lines (dropping and counting those that find the
  //     queue full); the assembler hands on the events the reader could not (held_), then
  //     assembles the queued lines in order, waiting for room on the event queue as long as it
  //     takes.
  // The reader hands over when the event queue refuses an event or when it falls behind its
  // input (ReadPacer::behind); the assembler hands back once it has handed everything on and
  // finds the line queue empty. Lines are queued under mu_, so the assembler cannot find the
  // queue empty while lines of the current mode are on their way.
  enum class Mode { ReaderAssembles, AssemblerCatchesUp };
  // The one place the mode changes. Returns true when the assembler was handed work and must be
  // woken once the lock is released.
  bool switchTo(Mode next) REQUIRES(mu_);

  void readInput();
  void handOn(std::span<const std::string_view> lines, const ReadPacer& pacer);
  void assemble();
  // Assembles `lines` into events appended to `complete`.
  void add(std::span<const std::string_view> lines, std::vector<auparse::AuditEvent>& complete);
  void wakeReader();

  Deps d_;
  LineQueue lines_;
  mutable Mutex mu_;
  CondVar assemblerCv_;
  Mode mode_ GUARDED_BY(mu_) = Mode::ReaderAssembles;
  std::vector<auparse::AuditEvent> held_ GUARDED_BY(mu_);  // events the reader could not hand on
  bool stopping_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  bool readerDone_ GUARDED_BY(mu_) = false;
  bool assemblerDone_ GUARDED_BY(mu_) = false;
  std::vector<auparse::AuditEvent> ready_;  // the reader's, between assembling and handing on
  int stopFd_;                              // an eventfd that ends the reader's wait on idle input
  std::thread assembler_;
  std::thread reader_;
};

}  // namespace quelby
