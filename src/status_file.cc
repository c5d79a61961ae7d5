/*
 * Turns a telemetry report and delivery summary into the status JSON, and replaces the status file
 * so a reader never sees a partial write. StatusWriter::offer stores the newest content under mu_
 * and asks the worker to run. writeLatest takes that content out under the same lock and writes it
 * with no lock held, so offer never waits on the file system. Each failed write goes through the
 * hourly throttle, and only some of them produce a log line.
 */
#include "status_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "util/json_writer.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/unique_fd.h"

namespace quelby {

namespace {

std::int64_t epochMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

constexpr const char* kTempName = "status.json.tmp";

}  // namespace

std::string StatusJson(std::string_view reportJson, const DeliveryReport::Summary& delivery,
                       std::chrono::system_clock::time_point now) {
  std::string out;
  out.reserve(reportJson.size() + 256);
  JsonWriter w(out);
  w.beginObject();
  w.key("time").int64(epochMs(now));
  w.key("notices_not_delivered").uint64(delivery.undelivered);
  w.key("last_delivery_failure");
  // With nothing undelivered the failure object is null, even if an earlier failure time and error
  // are still set in the summary.
  if (delivery.undelivered == 0) {
    w.null();
  } else {
    w.beginObject()
        .key("time")
        .int64(epochMs(delivery.lastFailureTime))
        .key("error")
        .string(delivery.lastError)
        .endObject();
  }
  w.key("report").raw(reportJson);
  w.endObject();
  return out;
}

Status WriteStatusFile(const std::string& directory, std::string_view content) {
  // EEXIST is accepted here. A plain file or dangling link with that name is then rejected by the
  // O_DIRECTORY or O_NOFOLLOW open below.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return Status::Error(OsErrorText("mkdir", directory, errno));
  }
  // A link planted in place of the directory or the file must not send the write elsewhere.
  const UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return Status::Error(OsErrorText("open", directory, errno));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return Status::Error(OsErrorText("stat", directory, errno));
  if (st.st_uid != ::geteuid()) {
    return Status::Error("open " + directory + ": owned by uid " + std::to_string(st.st_uid));
  }
  // The mode is only changed when it differs. For example, an existing 0755 directory is tightened
  // to 0700 before anything is written into it.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) {
    return Status::Error(OsErrorText("chmod", directory, errno));
  }
  const std::string temp = directory + "/" + kTempName;
  // A temporary file left by an earlier failure is replaced; unlinking first means a link
  // planted under its name is removed, never followed.
  if (::unlinkat(dir.get(), kTempName, 0) != 0 && errno != ENOENT) {
    return Status::Error(OsErrorText("unlink", temp, errno));
  }
  // O_EXCL makes the open fail if something recreated the name after the unlink, instead of
  // writing through it.
  const UniqueFd fd(
      ::openat(dir.get(), kTempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Status::Error(OsErrorText("open", temp, errno));
  std::size_t done = 0;
  // write may store fewer bytes than asked, so the loop continues from `done`. Interrupted calls
  // are retried, and any other error removes the partial temporary file.
  while (done < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::unlinkat(dir.get(), kTempName, 0);
      return Status::Error(OsErrorText("write", temp, err));
    }
    done += static_cast<std::size_t>(n);
  }
  const std::string name(kStatusFileName);
  // Both names are in the same directory, so the rename swaps status.json in one step.
  if (::renameat(dir.get(), kTempName, dir.get(), name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir.get(), kTempName, 0);
    return Status::Error(OsErrorText("rename", temp, err));
  }
  return Status::Ok();
}

StatusWriter::StatusWriter(std::string directory)
    : directory_(std::move(directory)), worker_([this] { writeLatest(); }) {}

void StatusWriter::offer(std::string content) {
  {
    MutexLock lock(mu_);
    next_ = std::move(content);
    offered_ = true;
  }
  worker_.request();
}

void StatusWriter::writeLatest() {
  std::string content;
  {
    MutexLock lock(mu_);
    // Two requests can meet one already-taken offer. The later run then finds nothing new and
    // writes nothing.
    if (!offered_) return;
    offered_ = false;
    content = std::move(next_);
  }
  const Status written = WriteStatusFile(directory_, content);
  const auto now = std::chrono::steady_clock::now();
  if (!written.ok()) {
    // occur returns nonzero only when a line is due. The value is logged as the count of failures.
    if (const std::uint64_t n = failures_.occur(now); n > 0) {
      Log(Level::Warning, "Unable to write status file",
          {{"count", static_cast<std::int64_t>(n)}, {"error", written.message()}});
    }
  }
}

}  // namespace quelby
