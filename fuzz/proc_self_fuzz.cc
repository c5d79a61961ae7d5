// Feeds arbitrary bytes to the readers of the kernel's process files: none may crash, and the
// figures of a <pid>/stat that parses, written into a plain line of their own, parse back to
// the same figures.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/proc_self.h"

namespace {

// A <pid>/stat line holding `st`'s figures at their places (fields 14, 15, 22 and 42), zeros
// elsewhere.
std::string plainStatLine(const quelby::ProcStat& st) {
  std::string line = "1 (x) S";
  for (int field = 4; field <= 52; ++field) {
    std::uint64_t v = 0;
    if (field == 14) v = st.utime;
    if (field == 15) v = st.stime;
    if (field == 22) v = st.startTicks;
    if (field == 42) v = st.blkioTicks;
    line += " " + std::to_string(v);
  }
  return line + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)quelby::ParseBootTime(input, "stat");
  (void)quelby::ParseStatm(input, "statm");
  const auto st = quelby::ParseProcStat(input, "pid/stat");
  if (!st.ok()) return 0;
  const auto again = quelby::ParseProcStat(plainStatLine(*st), "pid/stat");
  if (!again.ok() || again->utime != st->utime || again->stime != st->stime ||
      again->startTicks != st->startTicks || again->blkioTicks != st->blkioTicks) {
    std::abort();
  }
  return 0;
}
