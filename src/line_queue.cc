#include "line_queue.h"

#include <utility>

namespace quelby {
namespace {

// A chunk is what the reader takes at once: a bounded number of lines, so that the lines being
// assembled stay few beside the capacity, as with a queue of single lines.
constexpr std::size_t kChunkLines = 256;
constexpr std::size_t kChunkBytes = std::size_t{256} * 1024;
// Buffers beyond this are given back once emptied: a burst of long lines must not keep its
// memory for the rest of the run.
constexpr std::size_t kKeptBufferBytes = std::size_t{1024} * 1024;
constexpr std::size_t kSpareChunks = 4;

}  // namespace

void LineBatch::clear() {
  if (bytes_.capacity() > kKeptBufferBytes) {
    std::string().swap(bytes_);
  } else {
    bytes_.clear();
  }
  ends_.clear();
}

std::size_t LineQueue::size() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::size_t LineQueue::TryPutSome(std::span<const std::string_view> lines) {
  std::size_t n = 0;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    for (; n < lines.size() && lines_ < capacity_ + waitingTakers_; ++n) {
      if (chunks_.empty() || chunks_.back().size() >= kChunkLines ||
          chunks_.back().bytes() >= kChunkBytes) {
        if (spare_.empty()) {
          chunks_.emplace_back();
        } else {
          chunks_.push_back(std::move(spare_.back()));
          spare_.pop_back();
        }
      }
      chunks_.back().add(lines[n]);
      ++lines_;
    }
    wake = n > 0 && waitingTakers_ > 0;
  }
  if (wake) takerCv_.notify_one();
  return n;
}

bool LineQueue::TakeSome(LineBatch& out) {
  std::unique_lock lock(mu_);
  ++waitingTakers_;
  takerCv_.wait(lock, [&] { return closed_ || lines_ > 0; });
  --waitingTakers_;
  return moveOut(out);
}

bool LineQueue::TryTakeSome(LineBatch& out) {
  std::lock_guard lock(mu_);
  return moveOut(out);
}

bool LineQueue::moveOut(LineBatch& out) {
  if (chunks_.empty()) return false;
  std::swap(out, chunks_.front());
  LineBatch spent = std::move(chunks_.front());
  chunks_.pop_front();
  lines_ -= out.size();
  if (spare_.size() < kSpareChunks) {
    spent.clear();
    spare_.push_back(std::move(spent));
  }
  return true;
}

void LineQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  takerCv_.notify_all();
}

}  // namespace quelby
