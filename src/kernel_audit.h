// What the kernel's audit system says of itself: whether auditing is enabled and the keys of
// the rules it holds, asked over the audit netlink socket (needs root).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "util/status.h"

namespace quelby {

struct KernelAuditState {
  // The kernel's "enabled" flag: 0 off, 1 on, 2 on and locked.
  int enabled = 0;
  // The key of every rule that has one, a rule with several keys giving each; repeats kept.
  std::vector<std::string> keys;
};

// Fails when the socket cannot be opened or an answer does not come within `limit`.
Result<KernelAuditState> ReadKernelAudit(std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace quelby
