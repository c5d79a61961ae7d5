#include "line_queue.h"

#include <optional>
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

std::size_t LineQueue::TryPutSome(std::span<const std::string_view> lines) {
  return chunks_.TryPutWeighed(lines.size(), [&](auto& chunks, std::size_t admitted) {
    LineBatch* chunk = chunks.newest();
    for (std::size_t i = 0; i < admitted; ++i) {
      if (chunk == nullptr || chunk->size() >= kChunkLines || chunk->bytes() >= kChunkBytes) {
        LineBatch fresh;
        {
          MutexLock lock(spareMu_);
          if (!spare_.empty()) {
            fresh = std::move(spare_.back());
            spare_.pop_back();
          }
        }
        chunks.add(std::move(fresh));
        chunk = chunks.newest();
      }
      chunk->add(lines[i]);
    }
  });
}

bool LineQueue::TryTakeSome(LineBatch& out) {
  std::optional<LineBatch> oldest = chunks_.TryTake();
  if (!oldest) return false;
  LineBatch spent = std::exchange(out, std::move(*oldest));
  MutexLock lock(spareMu_);
  if (spare_.size() < kSpareChunks) {
    spent.clear();
    spare_.push_back(std::move(spent));
  }
  return true;
}

}  // namespace quelby
