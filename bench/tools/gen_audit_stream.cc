// Writes a deterministic synthetic audit stream to standard output.
//
//   gen-audit-stream [LINES [SEED]]     defaults: 100000 lines, seed 1

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/audit_stream.h"

namespace {

// Parses the whole of `text` as a decimal count; on failure `value` is left as it was, so the
// caller's default stays.
bool parseCount(const char* text, std::uint64_t& value) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // strtoull would accept "-1" and wrap it to a huge count, so a leading minus is refused here;
  // empty input, trailing text and out-of-range values also fail.
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-') return false;
  value = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t lines = 100000;
  std::uint64_t seed = 1;
  // More than two arguments, or either one not a valid count, prints the usage line and exits with
  // status 2.
  if (argc > 3 || (argc > 1 && !parseCount(argv[1], lines)) ||
      (argc > 2 && !parseCount(argv[2], seed))) {
    std::fprintf(stderr, "usage: %s [LINES [SEED]]\n", argv[0]);
    return 2;
  }
  if (!quelby::bench::WriteAuditStream(stdout, lines, seed)) {
    std::perror("gen-audit-stream: write");
    return 1;
  }
  return 0;
}
