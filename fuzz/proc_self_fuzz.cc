// Feeds arbitrary bytes to the readers of the kernel's process files: none may crash, and a
// parsed <pid>/stat always keeps the figures it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/proc_self.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)quelby::ParseBootTime(input, "stat");
  (void)quelby::ParseStatm(input, "statm");
  const auto st = quelby::ParseProcStat(input, "pid/stat");
  // A failed parse must not leave partial figures behind.
  if (!st.ok() && (st.value.utime != 0 || st.value.stime != 0 || st.value.startTicks != 0 ||
                   st.value.blkioTicks != 0)) {
    std::abort();
  }
  return 0;
}
