// The plug-in process with its fixed places moved into a directory of the caller's: used by the
// integration tests and the demo, never shipped. Usage: agent-sandbox LOG_FILE DATA_DIR [ARGS...]
// The arguments stay in the argument vector, so an upgraded image started with the same vector
// finds the same places.
#include <cstdio>

#include "agent.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LOG_FILE DATA_DIR [ARGS...]\n", argv[0]);
    return 64;
  }
  quelby::AgentPaths paths;
  paths.logFile = argv[1];
  paths.dataDirectory = argv[2];
  return quelby::RunAgent(argc, argv, paths);
}
