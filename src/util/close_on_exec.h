// Marks every descriptor of the process from a number up close-on-exec, for the moment before an
// exec that must hand on only the standard streams.
#pragma once

#include "util/status.h"

namespace quelby {

// Marks every open descriptor numbered `first` or above close-on-exec. Uses close_range where
// the kernel has it (5.11 on) and otherwise marks each descriptor listed in /proc/self/fd, or,
// without /proc, every number below the descriptor limit. Fails when some descriptor may have
// stayed inheritable.
Status MarkCloseOnExecFrom(int first);

// The same without close_range, as on older kernels; for tests of that path.
Status MarkCloseOnExecOneByOne(int first);

}  // namespace quelby
