// Facts about an audit stream read from its text (lines ended by '\n'), for the whole-process
// benchmark: how many program starts the plug-in should report, and the same stream with the
// process-monitor events taken out, so that the cost of a line and the cost of a notice can be
// told apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quelby::bench {

struct StreamFacts {
  std::size_t lines = 0;
  std::size_t processMonitorEvents = 0;  // complete events (closed by EOE) with the key
  std::size_t processStarts = 0;  // of those, the ones that must become "Auditd.ProcessStart"
};

// `uidMin` is the smallest uid of an ordinary user (UID_MIN of the login definitions).
StreamFacts ReadStreamFacts(std::string_view stream, std::int64_t uidMin);

// Every line of `stream` except the records of events that carry the process-monitor key.
std::string WithoutProcessMonitor(std::string_view stream);

}  // namespace quelby::bench
