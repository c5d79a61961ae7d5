// Writes an audit stream into a pipe at a fixed rate, as the audit daemon hands records to a
// plug-in: each line as soon as it is due, so that a write carries one line at ordinary rates
// and the lines that fell due together at high ones.
#pragma once

#include <cstddef>
#include <string_view>

namespace quelby::bench {

struct FeedResult {
  double seconds = 0;  // from the first write to the last
  std::size_t writes = 0;
  bool complete = false;  // false: the reader went away before the end
};

// At most this many lines per write: about 48 KB of the generated stream, under a pipe's 64 KB.
inline constexpr std::size_t kMaxLinesPerWrite = 256;

// Writes `stream` (lines ended by '\n') to `fd` at `linesPerSecond`; 0 writes as fast as the
// reader takes it, kMaxLinesPerWrite lines at a time.
FeedResult FeedAtRate(int fd, std::string_view stream, double linesPerSecond);

}  // namespace quelby::bench
