// The plug-in process with its fixed places moved into a directory of the caller's: used by the
// integration tests and the demo, never shipped.
//   agent-sandbox LOG_FILE DATA_DIR [--stale-ms N] [--ping-ms N] [ARGS...]
// The arguments stay in the argument vector, so an upgraded image started with the same vector
// finds the same places.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LOG_FILE DATA_DIR [--stale-ms N] [--ping-ms N] [ARGS...]\n",
                 argv[0]);
    return 64;
  }
  quelby::AgentOptions options;
  options.logFile = argv[1];
  options.dataDirectory = argv[2];
  for (int i = 3; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--stale-ms") == 0) {
      options.stalePeriod = std::chrono::milliseconds(std::atoll(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--ping-ms") == 0) {
      options.pingPeriod = std::chrono::milliseconds(std::atoll(argv[i + 1]));
    }
  }
  return quelby::RunAgent(argc, argv, options);
}
