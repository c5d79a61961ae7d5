// Feeding an assembler line by line, as the input pipeline does.
#pragma once

#include <string_view>
#include <utility>

#include "auparse/auparse.h"

namespace auparse {

// Adds `line` to `pending`; the event it completes, if any, is handed to `events`, waiting while
// the queue is full. Found by argument lookup, so tests call it unqualified.
inline void FeedLine(PendingEvents& pending, std::string_view line, EventQueue& events) {
  if (auto complete = pending.Add(line)) events.Put(std::move(*complete));
}

}  // namespace auparse
