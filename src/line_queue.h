// The bounded line queue between the standard-input reader and the assembler. Its capacity is
// counted in lines; the lines themselves are stored back to back in chunks whose buffers are
// reused, so a line costs no heap allocation of its own once the buffers have grown.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// A capacity of 0 holds nothing: a line is then accepted only while the reader is blocked in
// TakeSome. Safe for concurrent use by one writer and one reader (and any number of observers).
class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  std::size_t capacity() const { return capacity_; }
  // Lines waiting to be taken.
  std::size_t size() const;

  // Offers `lines` in order without waiting: copies as many as there is room for, returns how
  // many; the rest are refused. None once the queue is closed. Wakes the reader only when it is
  // waiting.
  std::size_t TryPutSome(std::span<const std::string_view> lines);
  bool TryPut(std::string_view line) { return TryPutSome({&line, 1}) == 1; }

  // Waits until lines are waiting, then replaces the content of `out` with the oldest of them
  // (at most one chunk). Returns false once the queue is closed and drained.
  bool TakeSome(LineBatch& out);
  // The same without waiting; false when no line is waiting.
  bool TryTakeSome(LineBatch& out);

  // Wakes a waiting reader; later offers are refused, reads drain what is left.
  void Close();

 private:
  bool moveOut(LineBatch& out);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable takerCv_;
  std::deque<LineBatch> chunks_;   // guarded by mu_; waiting lines, oldest first
  std::vector<LineBatch> spare_;   // guarded by mu_; emptied chunks kept for reuse
  std::size_t lines_ = 0;          // guarded by mu_; lines in chunks_
  std::size_t waitingTakers_ = 0;  // guarded by mu_
  bool closed_ = false;            // guarded by mu_
};

}  // namespace quelby
