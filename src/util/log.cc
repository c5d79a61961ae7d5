#include "util/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "util/json_writer.h"
#include "util/log_writer.h"
#include "util/os_error.h"

namespace quelby {

Logger gLogger;

namespace {

constexpr std::array<std::string_view, 7> kLevelNames = {"panic", "fatal", "error", "warning",
                                                         "info",  "debug", "trace"};

void appendTime(std::string& out, std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out.append(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  const char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  out.append(buf);
}

// Field names that would collide with the entry's own members are moved aside.
std::string_view renamed(std::string_view name, std::string& scratch) {
  if (name == "time" || name == "msg" || name == "level") {
    scratch = "fields.";
    scratch.append(name);
    return scratch;
  }
  return name;
}

}  // namespace

std::string_view LevelName(Level level) {
  return kLevelNames.at(static_cast<std::size_t>(level));
}

std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "warn") return Level::Warning;
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  }
  return std::nullopt;
}

std::string FormatLogLine(std::time_t when, Level level, std::string_view msg, LogFields fields) {
  struct Member {
    std::string name;
    const LogField* field;  // null for the entry's own members
    std::string_view own;
  };
  std::vector<Member> members;
  members.reserve(fields.size() + 3);
  std::string scratch;
  for (const LogField& f : fields) {
    std::string_view n = renamed(f.name, scratch);
    // A later field of the same name replaces an earlier one.
    auto it =
        std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.name == n; });
    if (it != members.end()) {
      it->field = &f;
    } else {
      members.push_back({std::string(n), &f, {}});
    }
  }
  std::string timeText;
  appendTime(timeText, when);
  members.push_back({"level", nullptr, LevelName(level)});
  members.push_back({"msg", nullptr, msg});
  members.push_back({"time", nullptr, timeText});
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.name < b.name; });

  std::string line;
  line.reserve(128);
  JsonWriter w(line);
  w.beginObject();
  for (const Member& m : members) {
    w.key(m.name);
    if (m.field == nullptr) {
      w.string(m.own);
    } else if (m.field->isInt) {
      w.int64(m.field->number);
    } else {
      w.string(m.field->text);
    }
  }
  w.endObject();
  line.push_back('\n');
  return line;
}

namespace {

// Ends `writer`'s thread within a short bound. One caught in a write to a hung file cannot be
// joined: it is left to end with the process, and so is the descriptor it writes.
bool retire(std::unique_ptr<LogWriter>& writer) {
  if (!writer) return true;
  if (writer->stop(std::chrono::steady_clock::now() + Logger::kFatalFlushLimit)) {
    writer.reset();
    return true;
  }
  static_cast<void>(writer.release());
  return false;
}

}  // namespace

Logger::Logger() = default;

Logger::~Logger() {
  MutexLock lock(mu_);
  // The log file stays open for the life of the process; the global one is closed by its end.
  if (retire(writer_) && this != &gLogger && fd_ >= 0) ::close(fd_);
}

Status Logger::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Error(OsErrorText("open", path, errno));
  std::unique_ptr<LogWriter> writer;
  try {
    writer = std::make_unique<LogWriter>(fd);
  } catch (const std::system_error& e) {
    ::close(fd);
    return Status::Error("log writer: " + e.code().message());
  }
  MutexLock lock(mu_);
  if (retire(writer_) && fd_ >= 0) ::close(fd_);
  fd_ = fd;
  writer_ = std::move(writer);
  return Status::Ok();
}

bool Logger::flush(std::chrono::steady_clock::time_point deadline) {
  LogWriter* writer = nullptr;
  {
    MutexLock lock(mu_);
    writer = writer_.get();
  }
  // The writer lives until the logger's end or the next open(), neither of which comes while
  // the process waits for its last lines.
  return writer == nullptr || writer->flush(deadline);
}

void Logger::log(Level level, std::string_view msg, LogFields fields) {
  if (!enabled(level)) return;
  MutexLock lock(mu_);
  if (!writer_) {
    writePlain(level, msg, fields);
    return;
  }
  // Queued under the lock, so lines keep the order in which their callers logged them.
  writer_->offer(FormatLogLine(std::time(nullptr), level, msg, fields));
}

void Logger::fatal(std::string_view msg, LogFields fields) {
  log(Level::Fatal, msg, fields);
  flush(std::chrono::steady_clock::now() + kFatalFlushLimit);
  if (exitHook_) exitHook_(1);
  std::_Exit(1);
}

void Logger::writePlain(Level level, std::string_view msg, LogFields fields) {
  std::string line;
  line.append("level=").append(LevelName(level)).append(" msg=");
  AppendJsonString(line, msg);
  for (const LogField& f : fields) {
    line.push_back(' ');
    line.append(f.name).push_back('=');
    if (f.isInt) {
      line.append(std::to_string(f.number));
    } else {
      AppendJsonString(line, f.text);
    }
  }
  line.push_back('\n');
  WriteAll(STDERR_FILENO, line);
}

}  // namespace quelby
