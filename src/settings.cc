#include "settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "json_writer.h"

namespace quelby {

SettingsStore gSettings;

StringArrayMap::StringArrayMap(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) Add(n);
}

StringArrayMap NewStringArrayMap(std::initializer_list<std::string_view> names) {
  return StringArrayMap(names);
}

StringArrayMap AuditdSettings::DefaultDiscardedSyscalls() {
  return NewStringArrayMap({"link", "linkat", "symlink", "symlinkat", "unlink", "unlinkat", "chmod",
                            "fchmod", "rmdir", "setxattr", "lsetxattr", "fsetxattr"});
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinClean(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return CleanPath(joined);
}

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

// The top level of a settings document as the decoder needs it: the object's members in file
// order, duplicates kept; of nested values only the kinds (and an array's strings).
enum class Kind { Null, Bool, Int, UInt, Double, String, Array, Object };

struct Value {
  Kind kind = Kind::Null;
  bool b = false;
  std::int64_t i = 0;
  std::string s;
  std::vector<std::pair<Kind, std::string>> elems;  // arrays: element kinds, strings kept
};

struct TopLevel {
  Kind kind = Kind::Null;
  std::vector<std::pair<std::string, Value>> members;
};

class DocHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  TopLevel doc;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    scalar(Kind::Object);
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    scalar(Kind::Array);
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    --depth_;
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ == 1) {
      key_.append(s.data(), s.size());
      doc.members.emplace_back(std::move(key_), Value{});
      key_.clear();
    }
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    str_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    str_.append(s.data(), s.size());
    scalar(Kind::String);
    str_.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t v, boost::json::string_view, boost::system::error_code&) {
    int_ = v;
    scalar(Kind::Int);
    return true;
  }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) {
    scalar(Kind::UInt);
    return true;
  }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) {
    scalar(Kind::Double);
    return true;
  }
  bool on_bool(bool v, boost::system::error_code&) {
    bool_ = v;
    scalar(Kind::Bool);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    scalar(Kind::Null);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  // Records a value that begins at the current depth.
  void scalar(Kind k) {
    if (depth_ == 0) {
      doc.kind = k;
    } else if (depth_ == 1 && doc.kind == Kind::Object) {
      Value& v = doc.members.back().second;
      v.kind = k;
      v.b = bool_;
      v.i = int_;
      if (k == Kind::String) v.s = str_;
    } else if (depth_ == 2 && doc.kind == Kind::Object && !doc.members.empty() &&
               doc.members.back().second.kind == Kind::Array) {
      doc.members.back().second.elems.emplace_back(k, k == Kind::String ? str_ : std::string());
    }
  }

  int depth_ = 0;
  std::string key_;
  std::string str_;
  std::int64_t int_ = 0;
  bool bool_ = false;
};

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::Int:
    case Kind::UInt:
    case Kind::Double:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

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

std::optional<std::pair<std::string_view, Member>> findMember(std::string_view name) {
  for (const auto& m : kMembers)
    if (m.first == name) return m;
  for (const auto& m : kMembers)
    if (equalFoldAscii(m.first, name)) return m;
  return std::nullopt;
}

}  // namespace

DecodeResult DecodeSettings(std::string_view json, AuditdSettings& s) {
  boost::json::basic_parser<DocHandler> parser(boost::json::parse_options{});
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, json.data(), json.size(), ec);
  if (ec || used != json.size()) {
    return {true, ec ? ec.message() : std::string("unexpected data after the top-level value")};
  }
  const TopLevel& doc = parser.handler().doc;
  if (doc.kind == Kind::Null) return {};
  if (doc.kind != Kind::Object) {
    return {true, "cannot decode " + std::string(kindName(doc.kind)) + " into the settings"};
  }

  DecodeResult result;
  auto wrongType = [&](std::string_view name, const Value& v, std::string_view want) {
    if (!result.failed) {
      result.failed = true;
      result.error = "cannot decode " + std::string(kindName(v.kind)) + " into \"" +
                     std::string(name) + "\" (" + std::string(want) + ")";
    }
  };
  for (const auto& [name, v] : doc.members) {
    auto found = findMember(name);
    if (!found || v.kind == Kind::Null) continue;
    const auto [jsonName, member] = *found;
    auto setBool = [&](bool& field) {
      if (v.kind == Kind::Bool)
        field = v.b;
      else
        wrongType(jsonName, v, "boolean");
    };
    auto setInt = [&](std::int64_t& field) {
      if (v.kind == Kind::Int)
        field = v.i;
      else
        wrongType(jsonName, v, "integer");
    };
    auto setString = [&](std::string& field) {
      if (v.kind == Kind::String)
        field = v.s;
      else
        wrongType(jsonName, v, "string");
    };
    switch (member) {
      case Member::Enabled:
        setBool(s.Enabled);
        break;
      case Member::LogLevel: {
        if (v.kind != Kind::String) {
          wrongType(jsonName, v, "string");
          break;
        }
        auto level = ParseLevel(v.s);
        if (!level) {
          // A name that is no level ends the decoding here.
          return {true, "not a valid log level: \"" + v.s + "\""};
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
        bool allStrings = v.kind == Kind::Array;
        for (const auto& e : v.elems) allStrings = allStrings && e.first == Kind::String;
        if (!allStrings) {
          // Only an array of names can extend the set; anything else ends the decoding here.
          return {true, "cannot decode " + std::string(kindName(v.kind)) +
                            " into \"syscall_dis\" (array of strings)"};
        }
        for (const auto& e : v.elems) s.DiscardedSyscalls.Add(e.second);
        break;
      }
    }
  }
  return result;
}

namespace {

enum class ReadStatus { Ok, Missing, Failed };

ReadStatus readWholeFile(const std::string& path, std::string& out, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadStatus::Missing;
    error = "open " + path + ": " + std::strerror(errno);
    return ReadStatus::Failed;
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return ReadStatus::Failed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadStatus::Ok;
}

}  // namespace

void SettingsStore::initSettings() {
  auto s = get();
  initSettingsFromPath(JoinClean(s->DataDirectory, s->SettingsFile));
}

void SettingsStore::initSettingsFromPath(const std::string& path) {
  std::lock_guard load(loadMu_);
  auto next = std::make_shared<AuditdSettings>(*get());
  std::string content;
  std::string error;
  switch (readWholeFile(path, content, error)) {
    case ReadStatus::Missing:
      break;
    case ReadStatus::Failed:
      Log(Level::Warning, "Unable to read settings file", {{"error", error}});
      break;
    case ReadStatus::Ok: {
      DecodeResult r = DecodeSettings(content, *next);
      if (r.failed) Log(Level::Warning, "Unable to parse settings file", {{"error", r.error}});
      break;
    }
  }
  {
    std::lock_guard lock(mu_);
    current_ = next;
  }
  gLogger.setLevel(next->LogLevel);
  if (applyHook_) applyHook_(*next);
}

void SettingsStore::setApplyHook(std::function<void(const AuditdSettings&)> hook) {
  std::lock_guard load(loadMu_);
  applyHook_ = std::move(hook);
}

void SettingsStore::reset(AuditdSettings s) {
  std::lock_guard load(loadMu_);
  std::lock_guard lock(mu_);
  current_ = std::make_shared<const AuditdSettings>(std::move(s));
}

}  // namespace quelby
