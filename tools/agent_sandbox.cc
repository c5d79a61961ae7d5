// The plug-in process with its fixed places moved into a directory of the caller's: used by the
// integration tests and the demo, never shipped.
//   agent-sandbox LOG_FILE DATA_DIR [--stale-ms N] [--ping-ms N] [--pending-age-ms N]
//                 [--pending-max N] [--idle-ms N] [ARGS...]
// The arguments stay in the argument vector, so an upgraded image started with the same vector
// finds the same places.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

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

// A whole positive number, or nothing.
std::optional<long long> parsePositive(const char* text) {
  long long n = 0;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, n);
  if (ec != std::errc() || ptr != end || n <= 0) return std::nullopt;
  return n;
}

constexpr const char* kUsage =
    "LOG_FILE DATA_DIR [--stale-ms N] [--ping-ms N] [--pending-age-ms N] [--pending-max N] "
    "[--idle-ms N] [ARGS...]";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s %s\n", argv[0], kUsage);
    return 64;
  }
  quelby::AgentOptions options;
  options.logFile = argv[1];
  options.dataDirectory = argv[2];
  for (int i = 3; i + 1 < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag != "--stale-ms" && flag != "--ping-ms" && flag != "--pending-age-ms" &&
        flag != "--pending-max" && flag != "--idle-ms") {
      continue;
    }
    const auto value = parsePositive(argv[i + 1]);
    if (!value) {
      std::fprintf(stderr, "%s: %s wants a whole positive number, not \"%s\"\n", argv[0], argv[i],
                   argv[i + 1]);
      return 64;
    }
    const std::chrono::milliseconds ms(*value);
    if (flag == "--stale-ms") options.stalePeriod = ms;
    if (flag == "--ping-ms") options.pingPeriod = ms;
    if (flag == "--pending-age-ms") options.pendingAge = ms;
    if (flag == "--pending-max") options.maxPendingEvents = static_cast<std::size_t>(*value);
    if (flag == "--idle-ms") options.commandIdleLimit = ms;
  }
  return quelby::RunAgent(argc, argv, options);
}
