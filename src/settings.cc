/*
 * Holds the settings record's JSON rules and its process-wide store. DecodeSettings applies a
 * document onto a record member by member. SettingsOutOfRange and ChangedSettings judge the
 * result. ReadSettingsFile fetches the file under ownership, mode and size checks.
 * SettingsStore::initSettingsFromPath ties these together under loadMu_: read, decode onto a copy
 * of the record in force, swap the copy in under mu_, set the log level, log the change, run the
 * apply hook.
 */
#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/os_error.h"
#include "util/path.h"
#include "util/status.h"
#include "util/unique_fd.h"

namespace quelby {

// The store every reader snapshots through get(). It starts with the built-in defaults until the
// first load.
SettingsStore gSettings;

StringArrayMap::StringArrayMap(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) Add(n);
}

StringArrayMap NewStringArrayMap(std::initializer_list<std::string_view> names) {
  return StringArrayMap(names);
}

// Each new AuditdSettings starts with these names. A settings file can add to them but never
// remove one.
StringArrayMap AuditdSettings::DefaultDiscardedSyscalls() {
  return NewStringArrayMap({"link", "linkat", "symlink", "symlinkat", "unlink", "unlinkat", "chmod",
                            "fchmod", "rmdir", "setxattr", "lsetxattr", "fsetxattr"});
}

// Member names and order must stay the same as in kMembers and ChangedSettings, so the report uses
// the names a file would use.
void WriteSettingsJson(JsonWriter& w, const AuditdSettings& s) {
  w.beginObject();
  w.key("enabled").boolean(s.Enabled);
  w.key("log_level").string(LevelName(s.LogLevel));
  w.key("data_directory").string(s.DataDirectory);
  w.key("settings_file").string(s.SettingsFile);
  w.key("stdin_buffer").int64(s.StdinBuffer);
  w.key("event_buffer").int64(s.EventBuffer);
  w.key("flush_interval_msecs").int64(s.FlushIntervalMsecs);
  w.key("telemetry_interval_secs").int64(s.TelemetryIntervalSecs);
  w.key("rpc_inbound_address").string(s.RpcInboundAddress);
  w.key("rpc_inbound_port").int64(s.RpcInboundPort);
  w.key("rpc_outbound_address").string(s.RpcOutboundAddress);
  w.key("rpc_outbound_port").int64(s.RpcOutboundPort);
  w.key("cmd_path").string(s.CommandPath);
  w.key("cmd_batch_size").int64(s.CommandBatchSize);
  w.key("directory_ttl_secs").int64(s.DirectoryCreationTTLSecs);
  w.key("directory_buffer").int64(s.DirectoryCreationLRUSize);
  w.key("syscall_sampling").boolean(s.SyscallSampling);
  w.key("syscall_dis").beginArray();
  for (const std::string& n : s.DiscardedSyscalls.Names()) w.string(n);
  w.endArray();
  w.endObject();
}

namespace {

// One tag per settings member, used to dispatch a decoded name to its field in DecodeSettings.
enum class Member {
  Enabled,
  LogLevel,
  DataDirectory,
  SettingsFile,
  StdinBuffer,
  EventBuffer,
  FlushIntervalMsecs,
  TelemetryIntervalSecs,
  RpcInboundAddress,
  RpcInboundPort,
  RpcOutboundAddress,
  RpcOutboundPort,
  CommandPath,
  CommandBatchSize,
  DirectoryCreationTTLSecs,
  DirectoryCreationLRUSize,
  SyscallSampling,
  DiscardedSyscalls
};

// The spellings a settings file may use. findMember returns the entry itself, so reports and
// errors quote this spelling, not the file's.
constexpr std::pair<std::string_view, Member> kMembers[] = {
    {"enabled", Member::Enabled},
    {"log_level", Member::LogLevel},
    {"data_directory", Member::DataDirectory},
    {"settings_file", Member::SettingsFile},
    {"stdin_buffer", Member::StdinBuffer},
    {"event_buffer", Member::EventBuffer},
    {"flush_interval_msecs", Member::FlushIntervalMsecs},
    {"telemetry_interval_secs", Member::TelemetryIntervalSecs},
    {"rpc_inbound_address", Member::RpcInboundAddress},
    {"rpc_inbound_port", Member::RpcInboundPort},
    {"rpc_outbound_address", Member::RpcOutboundAddress},
    {"rpc_outbound_port", Member::RpcOutboundPort},
    {"cmd_path", Member::CommandPath},
    {"cmd_batch_size", Member::CommandBatchSize},
    {"directory_ttl_secs", Member::DirectoryCreationTTLSecs},
    {"directory_buffer", Member::DirectoryCreationLRUSize},
    {"syscall_sampling", Member::SyscallSampling},
    {"syscall_dis", Member::DiscardedSyscalls},
};

// Exact names first, then the same names without regard to letter case.
const std::pair<std::string_view, Member>* findMember(std::string_view name) {
  for (const auto& m : kMembers)
    if (m.first == name) return &m;
  for (const auto& m : kMembers)
    if (EqualFoldNames(m.first, name)) return &m;
  return nullptr;
}

// A value as it stood in the file, shortened for a report.
std::string shown(const JsonValue& v) {
  std::string out;
  switch (v.kind) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Bool:
      return v.boolean ? "true" : "false";
    case JsonValue::Kind::Number:
      return v.text;
    case JsonValue::Kind::String:
      AppendJsonString(out, v.text);
      return out;
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object:
      break;
  }
  return std::string(KindName(v.kind));
}

// For example, a string for "enabled" gives: cannot decode <kind> into "enabled" (boolean).
std::string cannotDecode(const JsonValue& v, std::string_view name, std::string_view want) {
  return "cannot decode " + std::string(KindName(v.kind)) + " into \"" + std::string(name) +
         "\" (" + std::string(want) + ")";
}

}  // namespace

// A parse failure or a non-object document returns before `s` is touched. A document that is JSON
// null leaves `s` as it was and succeeds.
Status DecodeSettings(std::string_view json, AuditdSettings& s,
                      std::vector<SettingsProblem>* problems) {
  const Result<JsonValue> doc = ParseJson(json);
  if (!doc.ok()) return doc.status();
  if (doc->isNull()) return Status::Ok();
  if (doc->kind != JsonValue::Kind::Object) {
    return Status::Error("cannot decode " + std::string(KindName(doc->kind)) +
                         " into the settings");
  }

  // Keeps only the first error. Later refusals are still reported in `problems`.
  Status result;
  const JsonValue* current = nullptr;
  std::string_view currentName;
  // A member of the wrong type is skipped; the load still fails once the object is read.
  auto fail = [&](std::string error) {
    if (problems != nullptr) {
      problems->push_back({std::string(currentName), shown(*current), error});
    }
    if (result.ok()) result = Status::Error(std::move(error));
  };
  for (const JsonMember& m : doc->members) {
    const auto* found = findMember(m.first);
    const JsonValue& v = m.second;
    // Unknown names and null values are skipped silently, leaving that field as it was.
    if (found == nullptr || v.isNull()) continue;
    // `current` and `currentName` point at the member being decoded, so `fail` can report it
    // without taking them as arguments.
    const std::string_view name = found->first;
    current = &v;
    currentName = name;
    auto setBool = [&](bool& field) {
      if (v.kind == JsonValue::Kind::Bool) {
        field = v.boolean;
      } else {
        fail(cannotDecode(v, name, "boolean"));
      }
    };
    auto setInt = [&](std::int64_t& field) {
      if (!DecodeInt64(v, field).ok()) fail(cannotDecode(v, name, "integer"));
    };
    auto setString = [&](std::string& field) {
      if (!DecodeString(v, field).ok()) fail(cannotDecode(v, name, "string"));
    };
    switch (found->second) {
      case Member::Enabled:
        setBool(s.Enabled);
        break;
      case Member::LogLevel: {
        if (v.kind != JsonValue::Kind::String) {
          fail(cannotDecode(v, name, "string"));
          break;
        }
        auto level = ParseLevel(v.text);
        // A name that is no level ends the decoding here.
        if (!level) {
          std::string error = "not a valid log level: \"" + v.text + "\"";
          // Members already applied stay in `s`. Members after this one are not applied.
          if (problems == nullptr) return Status::Error(std::move(error));
          fail(std::move(error));
          break;
        }
        s.LogLevel = *level;
        break;
      }
      case Member::DataDirectory:
        setString(s.DataDirectory);
        break;
      case Member::SettingsFile:
        setString(s.SettingsFile);
        break;
      case Member::StdinBuffer:
        setInt(s.StdinBuffer);
        break;
      case Member::EventBuffer:
        setInt(s.EventBuffer);
        break;
      case Member::FlushIntervalMsecs:
        setInt(s.FlushIntervalMsecs);
        break;
      case Member::TelemetryIntervalSecs:
        setInt(s.TelemetryIntervalSecs);
        break;
      case Member::RpcInboundAddress:
        setString(s.RpcInboundAddress);
        break;
      case Member::RpcInboundPort:
        setInt(s.RpcInboundPort);
        break;
      case Member::RpcOutboundAddress:
        setString(s.RpcOutboundAddress);
        break;
      case Member::RpcOutboundPort:
        setInt(s.RpcOutboundPort);
        break;
      case Member::CommandPath:
        setString(s.CommandPath);
        break;
      case Member::CommandBatchSize:
        setInt(s.CommandBatchSize);
        break;
      case Member::DirectoryCreationTTLSecs:
        setInt(s.DirectoryCreationTTLSecs);
        break;
      case Member::DirectoryCreationLRUSize:
        setInt(s.DirectoryCreationLRUSize);
        break;
      case Member::SyscallSampling:
        setBool(s.SyscallSampling);
        break;
      case Member::DiscardedSyscalls: {
        // An empty array counts as names and adds nothing.
        bool names = v.kind == JsonValue::Kind::Array;
        for (const JsonValue& e : v.items) names = names && e.kind == JsonValue::Kind::String;
        // Only an array of names can extend the set; anything else ends the decoding here.
        if (!names) {
          std::string error = cannotDecode(v, "syscall_dis", "array of strings");
          if (problems == nullptr) return Status::Error(std::move(error));
          fail(std::move(error));
          break;
        }
        // Names are added to the set already held, defaults included, and duplicates collapse.
        for (const JsonValue& e : v.items) s.DiscardedSyscalls.Add(e.text);
        break;
      }
    }
  }
  return result;
}

std::vector<SettingsProblem> SettingsOutOfRange(const AuditdSettings& s) {
  std::vector<SettingsProblem> out;
  // Both bounds are inclusive, so 0 or a negative period is reported. The message carries the
  // value as decoded.
  if (s.FlushIntervalMsecs < 1 || s.FlushIntervalMsecs > 9223372036854) {
    out.push_back({"flush_interval_msecs", std::to_string(s.FlushIntervalMsecs),
                   "out of range: 1 to 9223372036854"});
  }
  if (s.TelemetryIntervalSecs < 1 || s.TelemetryIntervalSecs > 9223372036) {
    out.push_back({"telemetry_interval_secs", std::to_string(s.TelemetryIntervalSecs),
                   "out of range: 1 to 9223372036"});
  }
  return out;
}

// Each comparison is listed in record order, so the output follows the same order as
// WriteSettingsJson.
std::vector<std::string> ChangedSettings(const AuditdSettings& a, const AuditdSettings& b) {
  std::vector<std::string> out;
  auto see = [&](const char* name, bool same) {
    if (!same) out.emplace_back(name);
  };
  // The set's own order follows hashing, so names are sorted before comparing. Two sets with the
  // same names always compare equal.
  auto names = [](const StringArrayMap& m) {
    std::vector<std::string> n = m.Names();
    std::sort(n.begin(), n.end());
    return n;
  };
  see("enabled", a.Enabled == b.Enabled);
  see("log_level", a.LogLevel == b.LogLevel);
  see("data_directory", a.DataDirectory == b.DataDirectory);
  see("settings_file", a.SettingsFile == b.SettingsFile);
  see("stdin_buffer", a.StdinBuffer == b.StdinBuffer);
  see("event_buffer", a.EventBuffer == b.EventBuffer);
  see("flush_interval_msecs", a.FlushIntervalMsecs == b.FlushIntervalMsecs);
  see("telemetry_interval_secs", a.TelemetryIntervalSecs == b.TelemetryIntervalSecs);
  see("rpc_inbound_address", a.RpcInboundAddress == b.RpcInboundAddress);
  see("rpc_inbound_port", a.RpcInboundPort == b.RpcInboundPort);
  see("rpc_outbound_address", a.RpcOutboundAddress == b.RpcOutboundAddress);
  see("rpc_outbound_port", a.RpcOutboundPort == b.RpcOutboundPort);
  see("cmd_path", a.CommandPath == b.CommandPath);
  see("cmd_batch_size", a.CommandBatchSize == b.CommandBatchSize);
  see("directory_ttl_secs", a.DirectoryCreationTTLSecs == b.DirectoryCreationTTLSecs);
  see("directory_buffer", a.DirectoryCreationLRUSize == b.DirectoryCreationLRUSize);
  see("syscall_sampling", a.SyscallSampling == b.SyscallSampling);
  see("syscall_dis", names(a.DiscardedSyscalls) == names(b.DiscardedSyscalls));
  return out;
}

namespace {

// No real settings file comes near this. A larger one is refused unread, so that a wrong file
// (a log, a device behind a link) can neither grow the process nor hold up the load.
constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;

// Whoever can change the file steers a root process: where it writes files, where its notices
// go. So the file opened (after any links) must be a regular file that only root or our own
// user can write.
Status trusted(const std::string& path, const struct stat& st) {
  // `st` comes from fstat on the opened descriptor, so the checks apply to the very file that is
  // read, not to whatever the path names later.
  auto refuse = [&](const std::string& why) { return Status::Error("open " + path + ": " + why); };
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return refuse("owned by uid " + std::to_string(st.st_uid) + ", neither root nor our own user");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    // Only the permission bits are shown, for example "mode 0664".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return refuse(std::string("writable by group or others (mode ") + mode + ")");
  }
  // A file that grows after this check is still stopped by the read loop's bound.
  if (st.st_size > static_cast<off_t>(kMaxSettingsBytes)) {
    return refuse("larger than " + std::to_string(kMaxSettingsBytes) + " bytes");
  }
  return Status::Ok();
}

}  // namespace

Result<std::optional<std::string>> ReadSettingsFile(const std::string& path) {
  // Without blocking: a FIFO put in its place must not stall the load, which the main loop runs.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    // A missing file is not an error. The caller then keeps the record in force.
    if (errno == ENOENT) return std::optional<std::string>();
    return Status::Error(OsErrorText("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Status::Error(OsErrorText("stat", path, errno));
  if (Status ok = trusted(path, st); !ok.ok()) return ok;
  // The size may change while it is read: the bound holds whatever the file does meanwhile.
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Error(OsErrorText("read", path, errno));
    }
    if (n == 0) break;
    // A file of exactly kMaxSettingsBytes is accepted, and one byte more fails.
    if (out.size() + static_cast<std::size_t>(n) > kMaxSettingsBytes) {
      return Status::Error("read " + path + ": larger than " + std::to_string(kMaxSettingsBytes) +
                           " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

// The path comes from the snapshot in force, so a file that changes data_directory or
// settings_file only moves the next load.
void SettingsStore::initSettings() {
  auto s = get();
  initSettingsFromPath(JoinClean(s->DataDirectory, s->SettingsFile));
}

void SettingsStore::initSettingsFromPath(const std::string& path) {
  // loadMu_ is held through the whole load, so loads, the loaded_ flag and the hook never
  // interleave.
  MutexLock load(loadMu_);
  // Decoding onto a copy of the record in force means members absent from the file keep their
  // current values rather than the defaults.
  auto next = std::make_shared<AuditdSettings>(*get());
  const std::shared_ptr<const AuditdSettings> before = get();
  const Result<std::optional<std::string>> content = ReadSettingsFile(path);
  // A read failure still swaps in the unchanged copy and runs the hook.
  if (!content.ok()) {
    Log(Level::Warning, "Unable to read settings file", {{"error", content.message()}});
  } else if (content->has_value()) {
    // Members applied before a decoding failure, and those past a skipped wrong-typed member,
    // still take effect in `next`.
    if (const Status decoded = DecodeSettings(**content, *next); !decoded.ok()) {
      Log(Level::Warning, "Unable to parse settings file", {{"error", decoded.message()}});
    }
  }
  {
    // mu_ is held only for the swap, so readers calling get() are never blocked by the file read
    // or the hook.
    MutexLock lock(mu_);
    current_ = next;
  }
  gLogger.setLevel(next->LogLevel);
  // The first load is the start's, which has a line of its own. Every reload says it happened and
  // names the members it changed (none: an empty "changed"), so a reload is always visible.
  if (std::exchange(loaded_, true)) {
    std::string names;
    for (const std::string& n : ChangedSettings(*before, *next)) {
      if (!names.empty()) names += ",";
      names += n;
    }
    Log(Level::Info, "Settings loaded", {{"file", path}, {"changed", names}});
  }
  // Runs with loadMu_ held but not mu_, so the hook may call get(), but it must not start a load.
  if (applyHook_) applyHook_(*next);
}

// Taking loadMu_ means the hook cannot be replaced in the middle of a load.
void SettingsStore::setApplyHook(std::function<void(const AuditdSettings&)> hook) {
  MutexLock load(loadMu_);
  applyHook_ = std::move(hook);
}

// Clearing loaded_ makes the next load count as the first, so it logs no "Settings loaded" line.
void SettingsStore::reset(AuditdSettings s) {
  MutexLock load(loadMu_);
  MutexLock lock(mu_);
  current_ = std::make_shared<const AuditdSettings>(std::move(s));
  loaded_ = false;
}

}  // namespace quelby
