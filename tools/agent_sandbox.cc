// The plug-in process with its fixed places moved into a directory of the caller's: used by the
// integration tests and the demo, never shipped.
//   agent-sandbox LOG_FILE DATA_DIR [--stale-ms N] [--ping-ms N] [ARGS...]
// The arguments stay in the argument vector, so an upgraded image started with the same vector
// finds the same places.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "agent.h"

namespace {

// With QUELBY_SANDBOX_HANG_UP_IN_INIT set, the process sends itself a hang-up from a static
// initialiser, to the whole process as another process would: it must wait for the main loop
// instead of ending the process.
struct HangUpDuringStart {
  HangUpDuringStart() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): static initialisers run before any thread
    if (std::getenv("QUELBY_SANDBOX_HANG_UP_IN_INIT") != nullptr) ::kill(::getpid(), SIGHUP);
  }
} hangUpDuringStart;

// A period in milliseconds, or nothing when the text is not a whole positive number.
std::optional<std::chrono::milliseconds> parseMillis(const char* text) {
  long long n = 0;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, n);
  if (ec != std::errc() || ptr != end || n <= 0) return std::nullopt;
  return std::chrono::milliseconds(n);
}

}  // namespace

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
    const bool stale = std::strcmp(argv[i], "--stale-ms") == 0;
    if (!stale && std::strcmp(argv[i], "--ping-ms") != 0) continue;
    const auto period = parseMillis(argv[i + 1]);
    if (!period) {
      std::fprintf(stderr, "%s: %s wants a positive number of milliseconds, not \"%s\"\n", argv[0],
                   argv[i], argv[i + 1]);
      return 64;
    }
    (stale ? options.stalePeriod : options.pingPeriod) = *period;
  }
  return quelby::RunAgent(argc, argv, options);
}
