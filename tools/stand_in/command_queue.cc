/*
 * Takes a directory's files in name order. A file is taken as soon as it parses as one whole JSON
 * object; otherwise it is taken only once its size and modification time have stayed unchanged for
 * the quiet period. Between calls, take() remembers when each held-back file was first seen in its
 * current form and which taken files it could not unlink, and it rebuilds both from the files
 * present at each call.
 */
#include "stand_in/command_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <filesystem>
#include <set>
#include <utility>

namespace quelby::standin {
namespace {

// At most `limit` + 1 bytes of the file, so that an oversized one shows as such.
bool readCapped(const std::string& path, std::size_t limit, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[65536];
  bool ok = true;
  // Example: with limit 10 and 8 bytes held, a read of 5 appends only 3, leaving 11 bytes. Size
  // above the limit ends the loop and marks the file as oversized.
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried; any other error fails the whole read, and end of file stops
    // it.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf, std::min(static_cast<std::size_t>(n), limit + 1 - out.size()));
  }
  ::close(fd);
  return ok;
}

bool isWholeObject(const std::string& text) {
  boost::json::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  return !ec && v.is_object();
}

}  // namespace

CommandQueueReader::CommandQueueReader(std::string dir, std::chrono::milliseconds quiet)
    : dir_(std::move(dir)), quiet_(quiet) {}

std::vector<CommandFile> CommandQueueReader::take(Clock::time_point now) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
    if (e.is_regular_file(ec)) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());

  std::vector<CommandFile> out;
  std::map<std::string, Seen> waiting;
  std::set<std::string> unremovable;
  for (const auto& name : names) {
    if (unremovable_.count(name) != 0) {
      unremovable.insert(name);
      continue;
    }
    const std::string path = dir_ + "/" + name;
    const auto earlier = waiting_.find(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;  // gone meanwhile
    const Seen now_seen{
        static_cast<std::uintmax_t>(st.st_size),
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, now};
    CommandFile file{name, {}, true};
    if (!readCapped(path, kMaxCommandFileBytes, file.content)) continue;
    if (file.content.size() > kMaxCommandFileBytes || !isWholeObject(file.content)) {
      // Not whole (yet): the quiet clock runs while the file stays as it is.
      Seen seen = now_seen;
      // Any change of size or nanosecond mtime restarts the quiet clock. For example, with quiet
      // at 5000 ms and the file unchanged since t=0, it is taken as incomplete at t=5000.
      if (earlier != waiting_.end() && earlier->second.size == seen.size &&
          earlier->second.mtimeNs == seen.mtimeNs) {
        seen.since = earlier->second.since;
      }
      if (now - seen.since < quiet_) {
        waiting.emplace(name, seen);
        continue;
      }
      file.complete = false;
      if (file.content.size() > kMaxCommandFileBytes) file.content.resize(kMaxCommandFileBytes);
    }
    // ENOENT means the file is already gone; any other failure is remembered so that later calls
    // skip the name instead of returning it again.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) unremovable.insert(name);
    out.push_back(std::move(file));
  }
  // Replacing instead of merging drops the state of files no longer present.
  waiting_ = std::move(waiting);
  unremovable_ = std::move(unremovable);
  return out;
}

}  // namespace quelby::standin
