// Opens a directory by a path without following a symbolic link anywhere in it, so that whoever
// owns a directory on the way cannot send root's files somewhere else by planting a link.
#pragma once

#include <string>

#include "util/status.h"
#include "util/unique_fd.h"

namespace quelby {

enum class DirResolve {
  Best,     // openat2 with RESOLVE_NO_SYMLINKS; the walk on kernels without openat2
  Openat2,  // openat2 only: fails on kernels without it
  Walk,     // one component at a time, each opened O_PATH | O_NOFOLLOW | O_DIRECTORY
};

// Opens `path`, absolute or relative to the working directory, as an O_PATH close-on-exec
// descriptor of a directory. Fails when any component is a symbolic link, missing or not a
// directory. The failure's text is the reason alone ("<path up to the link> is a symbolic link",
// or the system's text), for the caller to put after what it was doing and on which path.
Result<UniqueFd> OpenDirectoryNoFollow(const std::string& path, DirResolve how = DirResolve::Best);

// Whether the running kernel has openat2; asked once.
bool HaveOpenat2();

}  // namespace quelby
