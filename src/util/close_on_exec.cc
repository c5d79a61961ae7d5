/*
 * Marks descriptors close-on-exec from a given number up: close_range with CLOSE_RANGE_CLOEXEC
 * first, and when that call fails, a walk of /proc/self/fd or, if it cannot be opened, of every
 * number below the soft descriptor limit. Each walk goes through markOne, keeps going past a
 * failure and reports the last one seen.
 */
#include "util/close_on_exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "util/os_error.h"

namespace quelby {
namespace {

// 0 on success, else the errno of fcntl; a descriptor closed meanwhile counts as done.
int markOne(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return errno == EBADF ? 0 : errno;
  if ((flags & FD_CLOEXEC) != 0) return 0;
  if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0) return 0;
  return errno == EBADF ? 0 : errno;
}

}  // namespace

Status MarkCloseOnExecOneByOne(int first) {
  int failed = 0;
  int failedFd = -1;
  DIR* dir = ::opendir("/proc/self/fd");  // opened close-on-exec by the C library
  if (dir != nullptr) {
    // The stream's own descriptor is skipped; closedir closes it right after the walk.
    const int own = ::dirfd(dir);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this call's own
    while (const dirent* entry = ::readdir(dir)) {
      int fd = -1;
      const char* name = entry->d_name;
      const char* end = name + std::strlen(name);
      // from_chars must consume the whole name, so "." and ".." are skipped along with numbers
      // below first.
      if (std::from_chars(name, end, fd).ptr != end || fd < first || fd == own) continue;
      if (const int err = markOne(fd); err != 0) {
        failed = err;
        failedFd = fd;
      }
    }
    ::closedir(dir);
  } else {
    rlimit limit{};
    // With no answer from getrlimit or no limit set, the walk stops below 2^20.
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? limit.rlim_cur
                           : rlim_t{1} << 20;
    for (rlim_t fd = static_cast<rlim_t>(first); fd < top; ++fd) {
      if (const int err = markOne(static_cast<int>(fd)); err != 0) {
        failed = err;
        failedFd = static_cast<int>(fd);
      }
    }
  }
  if (failed == 0) return Status::Ok();
  return Status::Error("fcntl " + std::to_string(failedFd) + ": " + OsErrorMessage(failed));
}

Status MarkCloseOnExecFrom(int first) {
  // ~0U as the last descriptor reaches every number from first up.
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
    return Status::Ok();
  }
  return MarkCloseOnExecOneByOne(first);
}

}  // namespace quelby
