#include "queue_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/open_dir.h"
#include "util/os_error.h"

namespace quelby {

Status SystemQueueDirectory::writeFile(const std::string& path, std::string_view data) {
  const std::size_t slash = path.rfind('/');
  // The queue directory as a descriptor, reached without following any symbolic link, in
  // `cmd_path` itself or above it: a user who owns a directory on the way could otherwise send
  // root's files into a directory of their choosing. AT_FDCWD for a bare name.
  UniqueFd dir(AT_FDCWD);  // not a descriptor of ours: never closed
  if (slash != std::string::npos) {
    Result<UniqueFd> opened = openDirectory(slash == 0 ? "/" : path.substr(0, slash));
    if (!opened.ok()) return Status::Error("open " + path + ": " + opened.message());
    dir = std::move(opened).value();
  }
  // The final name from the start: the main agent reads the queue by name. A fresh name is
  // created, never an existing file or a link someone planted under it reused.
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const int fd =
      openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Error(OsErrorText("open", path, errno));
  Status written = Status::Ok();
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      written = Status::Error(OsErrorText("write", path, errno));
      close(fd);
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closed by hand: a failed close of a file just written is a failed write.
  if (written.ok() && close(fd) != 0) {
    written = Status::Error(OsErrorText("close", path, errno));
  }
  // The file is ours (created exclusively); empty or cut under its final name it would be read
  // as a command, so it goes, and its paths count as not written.
  if (!written.ok()) unlinkat(dir.get(), name.c_str());
  return written;
}

Result<UniqueFd> SystemQueueDirectory::openDirectory(const std::string& dir) {
  return OpenDirectoryNoFollow(dir);
}

int SystemQueueDirectory::openat(int dirFd, const char* name, int flags, mode_t mode) {
  return ::openat(dirFd, name, flags, mode);
}

ssize_t SystemQueueDirectory::write(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}

int SystemQueueDirectory::close(int fd) {
  return ::close(fd);
}

int SystemQueueDirectory::unlinkat(int dirFd, const char* name) {
  return ::unlinkat(dirFd, name, 0);
}

QueueDirectory& TheSystemQueueDirectory() {
  static SystemQueueDirectory directory;
  return directory;
}

}  // namespace quelby
