// The options an administrator runs the program with on a host: they print what was asked and
// end the process without starting the plug-in (no port, no log, no notice).
#pragma once

#include <optional>

#include "host_check.h"

namespace quelby {

inline constexpr const char* kProgramName = "quelby-agent-auditd";

// Runs the option named by argv[first] when it is one of --version, --help, --check [--json],
// --status and --check-settings [FILE], and returns the exit status; returns no value for
// anything else (the plug-in then runs as usual, the arguments unread).
std::optional<int> RunAdminOption(int argc, char** argv, int first, const HostPlaces& places);

}  // namespace quelby
