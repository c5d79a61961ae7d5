// The plug-in's tunable behaviour: one settings record with built-in defaults, overwritten from
// the JSON settings file at start-up and at every reload.
//
// Readers take an immutable snapshot (`gSettings.get()`): a load builds a new record and swaps
// it in whole, so no reader ever sees a half-written member. Loads are serialised.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/log.h"
#include "util/mutex.h"
#include "util/status.h"

namespace quelby {

class JsonWriter;

// A set of names, written as a JSON array.
class StringArrayMap {
 public:
  StringArrayMap() = default;
  explicit StringArrayMap(std::initializer_list<std::string_view> names);

  bool Contains(std::string_view name) const { return names_.find(name) != names_.end(); }
  void Add(std::string_view name) { names_.emplace(name); }
  bool empty() const { return names_.empty(); }
  std::size_t size() const { return names_.size(); }
  std::vector<std::string> Names() const { return {names_.begin(), names_.end()}; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> names_;
};

StringArrayMap NewStringArrayMap(std::initializer_list<std::string_view> names);

struct AuditdSettings {
  bool Enabled = true;
  Level LogLevel = Level::Warning;
  std::string DataDirectory = "/var/cache/quelby-agent-auditd";
  std::string SettingsFile = "settings.json";
  std::int64_t StdinBuffer = 32768;
  std::int64_t EventBuffer = 10000;
  std::int64_t FlushIntervalMsecs = 500;
  std::int64_t TelemetryIntervalSecs = 60;
  std::string RpcInboundAddress = "localhost";
  std::int64_t RpcInboundPort = 65528;
  std::string RpcOutboundAddress = "localhost";
  std::int64_t RpcOutboundPort = 65529;
  std::string CommandPath = "/var/cache/quelby-agent/cmdqueue";
  std::int64_t CommandBatchSize = 1000;
  std::int64_t DirectoryCreationTTLSecs = 30;
  std::int64_t DirectoryCreationLRUSize = 150;
  bool SyscallSampling = false;
  StringArrayMap DiscardedSyscalls = DefaultDiscardedSyscalls();

  static StringArrayMap DefaultDiscardedSyscalls();
};

// Writes the record as the telemetry report shows it: all members in declaration order,
// "log_level" by name, "syscall_dis" as an array.
void WriteSettingsJson(JsonWriter& w, const AuditdSettings& s);

// One member a load would refuse: its name, its value as written, why.
struct SettingsProblem {
  std::string member;
  std::string value;
  std::string reason;
};

// Applies a settings document onto `s` by the decoding rules (members in order, duplicates
// applied twice, exact then case-insensitive names, ...). Exposed for tests. With `problems`,
// decoding goes on past every refused member and each is added there; without, it stops where
// a load stops.
Status DecodeSettings(std::string_view json, AuditdSettings& s,
                      std::vector<SettingsProblem>* problems = nullptr);

// Values the record holds that the process cannot run with (timer periods out of range); a
// load keeps the timers as they were and says so.
std::vector<SettingsProblem> SettingsOutOfRange(const AuditdSettings& s);

// The names of the members whose values differ, in record order.
std::vector<std::string> ChangedSettings(const AuditdSettings& before, const AuditdSettings& after);

// The settings file's content by the load's rules (a regular file only root or our own user
// can write, 1 MiB at most, read without blocking), or no value when there is no such file.
Result<std::optional<std::string>> ReadSettingsFile(const std::string& path);

class SettingsStore {
 public:
  SettingsStore() : current_(std::make_shared<const AuditdSettings>()) {}

  std::shared_ptr<const AuditdSettings> get() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return current_;
  }

  // Loads the file named by the current data directory and settings file, then applies.
  void initSettings() EXCLUDES(loadMu_);
  // Loads one file onto the settings in force, logs failures, then applies.
  void initSettingsFromPath(const std::string& path) EXCLUDES(loadMu_);

  // Called at the end of every load with the record then in force: pushes the timer periods
  // and the directory cache size into their objects.
  void setApplyHook(std::function<void(const AuditdSettings&)> hook) EXCLUDES(loadMu_);

  // Tests start from a record of their own.
  void reset(AuditdSettings s = {}) EXCLUDES(loadMu_);

 private:
  mutable Mutex mu_ ACQUIRED_AFTER(loadMu_);
  std::shared_ptr<const AuditdSettings> current_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(loadMu_) = false;
  Mutex loadMu_;  // serialises loads
  std::function<void(const AuditdSettings&)> applyHook_ GUARDED_BY(loadMu_);
};

extern SettingsStore gSettings;

}  // namespace quelby
