// The process-wide structured logger: one JSON object per line, appended to the log file with a
// single write per entry. Safe for concurrent use; the level is an atomic. Once the file is open,
// a caller only formats its line and queues it: a thread of the logger's own writes it (see
// LogWriter), so a hung log file stops no work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/mutex.h"
#include "util/status.h"

namespace quelby {

enum class Level : int {
  Panic = 0,
  Fatal = 1,
  Error = 2,
  Warning = 3,
  Info = 4,
  Debug = 5,
  Trace = 6
};

// The name written in entries and in the telemetry report ("warning", not "warn").
std::string_view LevelName(Level level);
// Accepts the names of the settings file in any letter case ("warn" and "warning" alike).
std::optional<Level> ParseLevel(std::string_view name);

// One named value of an entry: text or integer. Views only; an entry is written before the
// call that builds it returns.
struct LogField {
  LogField(std::string_view n, std::string_view v) : name(n), text(v) {}
  LogField(std::string_view n, const std::string& v) : name(n), text(v) {}
  LogField(std::string_view n, const char* v) : name(n), text(v) {}
  template <typename I,
            typename = std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>>
  LogField(std::string_view n, I v) : name(n), isInt(true), number(static_cast<std::int64_t>(v)) {}

  std::string_view name;
  std::string_view text;
  bool isInt = false;
  std::int64_t number = 0;
};

using LogFields = std::initializer_list<LogField>;

// Builds one JSON log line (with its line feed) for an entry written at `when`, local time.
std::string FormatLogLine(std::time_t when, Level level, std::string_view msg, LogFields fields);

class LogWriter;

class Logger {
 public:
  Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  // Opens `path` for appending (created 0600), starts the thread that writes it and switches to
  // JSON lines there. Changes nothing when it cannot be opened.
  Status open(const std::string& path) EXCLUDES(mu_);

  // Waits until the lines logged so far are in the file, at most until `deadline`; true when
  // they are. The process calls it before it ends (a hung log file makes it give up).
  bool flush(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

  void setLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool enabled(Level l) const {
    return static_cast<int>(l) <= level_.load(std::memory_order_relaxed);
  }

  void log(Level level, std::string_view msg, LogFields fields = {}) EXCLUDES(mu_);
  // Writes at fatal level (when enabled) and ends the process with status 1, once the entry is in
  // the file or after at most kFatalFlushLimit.
  [[noreturn]] void fatal(std::string_view msg, LogFields fields = {}) EXCLUDES(mu_);

  // Tests replace how a fatal entry ends the process. The hook must not return.
  void setExitHook(std::function<void(int)> hook) { exitHook_ = std::move(hook); }

  static constexpr std::chrono::seconds kFatalFlushLimit{1};

 private:
  void writePlain(Level level, std::string_view msg, LogFields fields);

  std::atomic<int> level_{static_cast<int>(Level::Info)};
  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;  // -1 until open() succeeds (plain text on stderr until then)
  std::unique_ptr<LogWriter> writer_ GUARDED_BY(mu_);  // writes fd_ once open() succeeded
  std::function<void(int)> exitHook_;
};

extern Logger gLogger;

inline void Log(Level level, std::string_view msg, LogFields fields = {}) {
  if (gLogger.enabled(level)) gLogger.log(level, msg, fields);
}
[[noreturn]] inline void LogFatal(std::string_view msg, LogFields fields = {}) {
  gLogger.fatal(msg, fields);
}

}  // namespace quelby
