// Reads audit records from a descriptor and splits them into lines for the assembler, never
// waiting for the rest of the system: a line that finds the queue full is dropped and counted.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "util/bounded_queue.h"

namespace quelby {

using LineQueue = BoundedQueue<std::string>;

// Longest accepted line, without its line end.
inline constexpr std::size_t kMaxLineBytes = 65535;

// Reads `fd` to its end through a 4096-byte buffer, offering each line (LF removed, one CR
// before it removed) to `lines` without waiting; `onDropped` runs for each line the full queue
// refused. Returns an empty text at the end of input, or the error's text on a read error or a
// line longer than kMaxLineBytes. A readable `stopFd` (an eventfd, or -1 for none) ends the
// reading early, as at the end of input.
std::string listenToStdin(int fd, LineQueue& lines, const std::function<void()>& onDropped,
                          int stopFd = -1);

}  // namespace quelby
