// The command-queue directory as the command writer reaches it: one interface, the system's
// directory behind it in production, a fake in tests.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "util/status.h"
#include "util/unique_fd.h"

namespace quelby {

class QueueDirectory {
 public:
  virtual ~QueueDirectory() = default;

  // Writes `data` to `path`, a new file created 0600 in place. Fails when the name exists (even
  // as a link) or when the directory part is, or goes through, a symbolic link. Returns the
  // failure. A file it created and could not write whole is removed again: the main agent would
  // read an empty or cut file as a command.
  virtual Status writeFile(const std::string& path, std::string_view data) = 0;
};

// The system's directory. Its calls are virtual so that a test can put faults in their place (a
// full or read-only disk, a missing or hung directory) and still run the writing as it runs;
// each fails as the system call does, with -1 and errno.
class SystemQueueDirectory : public QueueDirectory {
 public:
  Status writeFile(const std::string& path, std::string_view data) final;

 protected:
  // The directory part, opened without following a link anywhere in it.
  virtual Result<UniqueFd> openDirectory(const std::string& dir);
  virtual int openat(int dirFd, const char* name, int flags, mode_t mode);
  virtual ssize_t write(int fd, const void* data, std::size_t size);
  virtual int close(int fd);
  virtual int unlinkat(int dirFd, const char* name);
};

// The one the process writes through.
QueueDirectory& TheSystemQueueDirectory();

}  // namespace quelby
