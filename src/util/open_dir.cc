#include "util/open_dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "util/os_error.h"

namespace quelby {

namespace {

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// The descriptor, or minus the errno (-ENOSYS where the kernel lacks the call).
int openat2NoSymlinks(const std::string& path) {
  open_how how{};
  how.flags = kDirFlags;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  return fd >= 0 ? static_cast<int>(fd) : -errno;
}

// Set once openat2 answered ENOSYS, so later opens go straight to the walk.
std::atomic<bool> gNoOpenat2{false};

Result<UniqueFd> viaWalk(const std::string& path) {
  if (path.empty()) return Status::Error(OsErrorMessage(ENOENT));
  UniqueFd dir(::open(path.front() == '/' ? "/" : ".", kDirFlags));
  if (!dir.valid()) return Status::Error(OsErrorMessage(errno));
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end == start) {  // a leading or repeated "/"
      ++start;
      continue;
    }
    const std::string name = path.substr(start, end - start);
    // A link opened O_PATH | O_NOFOLLOW is the link itself, which O_DIRECTORY then refuses.
    const int fd = ::openat(dir.get(), name.c_str(), kDirFlags | O_NOFOLLOW);
    if (fd < 0) {
      const int err = errno;
      struct stat st {};
      if ((err == ENOTDIR || err == ELOOP) &&
          ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return Status::Error(path.substr(0, end) + " is a symbolic link");
      }
      return Status::Error(OsErrorMessage(err));
    }
    dir.reset(fd);
    start = end + 1;
  }
  return dir;
}

Result<UniqueFd> openat2Result(const std::string& path, int fdOrError) {
  if (fdOrError >= 0) return UniqueFd(fdOrError);
  if (fdOrError != -ELOOP) return Status::Error(OsErrorMessage(-fdOrError));
  // openat2 does not say which component is the link; the walk, run only for the message, does.
  // The open fails either way.
  Result<UniqueFd> walked = viaWalk(path);
  if (!walked.ok()) return walked.status();
  return Status::Error(path + " goes through a symbolic link");
}

}  // namespace

Result<UniqueFd> OpenDirectoryNoFollow(const std::string& path, DirResolve how) {
  switch (how) {
    case DirResolve::Openat2:
      return openat2Result(path, openat2NoSymlinks(path));
    case DirResolve::Walk:
      return viaWalk(path);
    case DirResolve::Best:
      break;
  }
  if (!gNoOpenat2.load(std::memory_order_relaxed)) {
    const int fdOrError = openat2NoSymlinks(path);
    if (fdOrError != -ENOSYS) return openat2Result(path, fdOrError);
    gNoOpenat2.store(true, std::memory_order_relaxed);
  }
  return viaWalk(path);
}

bool HaveOpenat2() {
  static const bool have = [] {
    const int fdOrError = openat2NoSymlinks("/");
    if (fdOrError >= 0) ::close(fdOrError);
    return fdOrError != -ENOSYS;
  }();
  return have;
}

}  // namespace quelby
