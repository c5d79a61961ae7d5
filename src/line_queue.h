// The bounded line queue between the standard-input reader and the assembler. Its capacity is
// counted in lines; the lines themselves are stored back to back in chunks whose buffers are
// reused, so a line costs no heap allocation of its own once the buffers have grown.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/bounded_queue.h"
#include "util/mutex.h"

namespace quelby {

// Lines stored back to back in one buffer.
class LineBatch {
 public:
  void add(std::string_view line) {
    bytes_.append(line);
    ends_.push_back(bytes_.size());
  }
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::size_t bytes() const { return bytes_.size(); }
  // Valid until the batch is changed.
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }
  // Empties the batch and keeps its buffers, unless a burst of long lines made them large.
  void clear();

 private:
  std::string bytes_;
  std::vector<std::size_t> ends_;  // where each line ends in bytes_
};

// A BoundedQueue of chunks weighed by their lines: a line is admitted while fewer lines than the
// capacity wait (a capacity of 0 holds nothing). Safe for concurrent use by one writer and one
// reader (and any number of observers).
class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity) : chunks_(capacity) {}
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  std::size_t capacity() const { return chunks_.capacity(); }
  // Lines waiting to be taken.
  std::size_t size() const { return chunks_.size(); }

  // Offers `lines` in order without waiting: copies as many as there is room for, returns how
  // many; the rest are refused. None once the queue is closed.
  std::size_t TryPutSome(std::span<const std::string_view> lines);

  // Replaces the content of `out` with the oldest waiting lines (at most one chunk) without
  // waiting; false when no line is waiting.
  bool TryTakeSome(LineBatch& out);

  // Later offers are refused; takes drain what is left.
  void Close() { chunks_.Close(); }

 private:
  struct LinesIn {
    static std::size_t of(const LineBatch& chunk) { return chunk.size(); }
  };

  BoundedQueue<LineBatch, LinesIn> chunks_;
  Mutex spareMu_;  // taken inside the queue's lock when offering
  std::vector<LineBatch> spare_ GUARDED_BY(spareMu_);  // emptied chunks kept for reuse
};

}  // namespace quelby
