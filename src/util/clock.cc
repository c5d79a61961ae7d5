/*
 * Gives the one process-wide real clock: a function-local static, built on first use, that reads
 * std::chrono's steady and system clocks.
 */
#include "util/clock.h"

namespace quelby {
namespace {

class RealClock final : public Clock {
 public:
  SteadyTime steady() const override { return std::chrono::steady_clock::now(); }
  WallTime wall() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

}  // namespace quelby
