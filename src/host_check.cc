/*
 * Runs a fixed sequence of host checks for the audit plug-in and renders their verdicts as text or
 * JSON. CheckHost fetches the kernel audit state once for two checks, and lets the plug-in entry
 * check replace the program path that the process check then searches for. It also loads the
 * settings and the status file once for the checks that follow. Each check turns what it finds
 * into a CheckResult with a verdict and a short text of what was seen.
 */
#include "host_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>

#include "settings.h"
#include "status_file.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/os_error.h"
#include "util/path.h"
#include "util/socket_owner.h"
#include "util/unique_fd.h"

namespace quelby {

namespace {

using SystemClock = std::chrono::system_clock;

CheckResult ok(std::string check, std::string seen) {
  return {std::move(check), Verdict::Ok, std::move(seen)};
}
CheckResult warn(std::string check, std::string seen) {
  return {std::move(check), Verdict::Warn, std::move(seen)};
}
CheckResult fail(std::string check, std::string seen) {
  return {std::move(check), Verdict::Fail, std::move(seen)};
}

std::string errorText(int err) {
  return std::generic_category().message(err);
}

// Small files of the system and of our own: read whole, at most 1 MiB.
std::optional<std::string> readSmallFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO or device; on an open or read failure callers
  // take the reason from errno. Reads interrupted by a signal are retried.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each append, so a file of exactly 1 MiB is read, and anything longer gives no
    // content.
    if (out.size() > (std::size_t{1} << 20)) return std::nullopt;
  }
  return out;
}

std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  // An unresolvable path is returned as given, so callers still get text to compare and show.
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

std::string thisProgram(const HostPlaces& places) {
  // An empty program place means the running executable, resolved through /proc/self/exe.
  return canonical(places.program.empty() ? "/proc/self/exe" : places.program);
}

// The settings as the plug-in loads them at start; the load's failure, if any.
struct LoadedSettings {
  // Built-in values, with the data directory overridden when a place is given, then whatever the
  // file decodes into them.
  AuditdSettings settings;
  std::string path;
  bool present = false;
  // Failure to read the file; absence is not a failure and only leaves present false.
  Status read;
  std::vector<SettingsProblem> problems;
};

LoadedSettings loadSettings(const HostPlaces& places) {
  LoadedSettings out;
  // The override must come before the join, since the settings path is built from the data
  // directory.
  if (!places.dataDirectory.empty()) out.settings.DataDirectory = places.dataDirectory;
  out.path = JoinClean(out.settings.DataDirectory, out.settings.SettingsFile);
  Result<std::optional<std::string>> content = ReadSettingsFile(out.path);
  if (!content.ok()) {
    out.read = content.status();
    return out;
  }
  if (!content->has_value()) return out;
  out.present = true;
  const Status decoded = DecodeSettings(**content, out.settings, &out.problems);
  // A decode failure that named no member becomes one general problem with an empty member and
  // value.
  if (!decoded.ok() && out.problems.empty()) out.problems.push_back({"", "", decoded.message()});
  // Range problems are added whether or not decoding succeeded, for the settings as they stand
  // after decoding.
  for (SettingsProblem& p : SettingsOutOfRange(out.settings)) out.problems.push_back(std::move(p));
  return out;
}

std::string problemText(const SettingsProblem& p) {
  if (p.member.empty()) return p.reason;
  // E.g. member "Port", value "0" and reason "out of range" give "Port=0: out of range".
  return p.member + "=" + p.value + ": " + p.reason;
}

CheckResult checkKernel(const Result<KernelAuditState>& kernel) {
  const char* name = "kernel audit";
  if (!kernel.ok()) return fail(name, "cannot be asked: " + kernel.message());
  // Any nonzero enabled value passes and is shown, e.g. "enabled (2)".
  if (kernel->enabled == 0) return fail(name, "disabled (enabled 0)");
  return ok(name, "enabled (" + std::to_string(kernel->enabled) + ")");
}

CheckResult checkRules(const Result<KernelAuditState>& kernel) {
  const char* name = "audit rules";
  if (!kernel.ok()) return fail(name, "cannot be listed: " + kernel.message());
  std::string seen;
  std::string missing;
  for (std::string_view key : kRuleKeys) {
    // Each key of kRuleKeys is counted among the listed keys; with counts 3 and 0 the seen text is
    // "<key1> 3, <key2> 0", and the second key is reported missing.
    const auto n = std::count(kernel->keys.begin(), kernel->keys.end(), key);
    seen += (seen.empty() ? "" : ", ") + std::string(key) + " " + std::to_string(n);
    if (n == 0) missing += (missing.empty() ? "" : ", ") + std::string(key);
  }
  if (!missing.empty()) return fail(name, "no rule with key " + missing + " (" + seen + ")");
  return ok(name, seen);
}

// The entry's "key = value" lines; '#' starts a comment line.
std::vector<std::pair<std::string, std::string>> entryLines(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string line;
  auto trim = [](const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    const auto e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  };
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Split at the first '=', so a value may itself hold '='; lines without one are ignored.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    out.emplace_back(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
  }
  return out;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  // Compares device and inode, so links and different spellings of one file match; a failing stat
  // on either side gives false.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

CheckResult checkEntry(const HostPlaces& places, std::string& namedProgram) {
  const char* name = "plug-in entry";
  const std::optional<std::string> text = readSmallFile(places.pluginEntry);
  if (!text) return fail(name, places.pluginEntry + ": " + errorText(errno));
  std::string active, path;
  for (const auto& [key, value] : entryLines(*text)) {
    if (key == "active") active = value;
    // A later line with the same key overrides an earlier one.
    if (key == "path") path = value;
  }
  const std::string where = places.pluginEntry + ": ";
  // Only the exact text "yes" counts as active.
  if (active != "yes")
    return fail(name, where + "active = " + (active.empty() ? "(none)" : active));
  if (path.empty()) return fail(name, where + "no path");
  // namedProgram is replaced only once the entry names an active path, so after an earlier failure
  // the process check looks for this program instead.
  namedProgram = canonical(path);
  const std::string self = thisProgram(places);
  if (!sameFile(path, self)) return fail(name, where + "path = " + path + ", not " + self);
  return ok(name, where + "active, path = " + path);
}

struct ProcessFacts {
  pid_t pid;
  pid_t parent;
  std::string parentName;
};

std::string processName(pid_t pid) {
  std::optional<std::string> comm = readSmallFile("/proc/" + std::to_string(pid) + "/comm");
  if (!comm) return "";
  while (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return *comm;
}

std::optional<pid_t> parentOf(pid_t pid) {
  const std::optional<std::string> stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The name in parentheses may hold anything, spaces and parentheses included.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat->substr(close + 1));
  std::string state;
  long long ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return static_cast<pid_t>(ppid);
}

// The processes, other than this one, running `program`; a replaced executable counts too.
std::vector<ProcessFacts> processesOf(const std::string& program) {
  std::vector<ProcessFacts> out;
  std::error_code ec;
  const pid_t self = ::getpid();
  // With ec, a failure to open /proc gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    const long pid = std::strtol(name.c_str(), &end, 10);
    // Skips names that are not wholly a positive decimal number, and this process itself.
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    char target[PATH_MAX];
    const std::string link = "/proc/" + name + "/exe";
    // readlink writes no terminator, so the text is built from its length n; 0 or an error skips
    // the entry.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string exe(target, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    // The kernel marks an executable replaced or removed on disk with this suffix; stripping it
    // lets such a process still match.
    if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    if (exe != program) continue;
    const std::optional<pid_t> parent = parentOf(static_cast<pid_t>(pid));
    if (!parent) continue;  // ended meanwhile
    out.push_back({static_cast<pid_t>(pid), *parent, processName(*parent)});
  }
  return out;
}

CheckResult checkProcess(const HostPlaces& places, const std::string& program) {
  const char* name = "plug-in process";
  const std::vector<ProcessFacts> running = processesOf(program);
  if (running.empty()) return fail(name, "none running " + program);
  std::string seen;
  bool parentsRight = true;
  // Every process's pid and parent go into the text; parentsRight stays true only if each parent's
  // name equals daemonName.
  for (const ProcessFacts& p : running) {
    seen += (seen.empty() ? "" : ", ") + std::string("pid ") + std::to_string(p.pid) + " under " +
            std::to_string(p.parent) + " (" + p.parentName + ")";
    parentsRight = parentsRight && p.parentName == places.daemonName;
  }
  // More than one copy fails before the parent test, whatever the parents are.
  if (running.size() > 1) return fail(name, std::to_string(running.size()) + " running: " + seen);
  if (!parentsRight) return fail(name, seen + ", not " + places.daemonName);
  return ok(name, seen);
}

struct StatusFacts {
  std::optional<JsonValue> doc;
  std::string error;
};

StatusFacts readStatus(const HostPlaces& places) {
  StatusFacts out;
  const std::string path = places.statusDirectory + "/" + std::string(kStatusFileName);
  const std::optional<std::string> text = readSmallFile(path);
  if (!text) {
    out.error = path + ": " + errorText(errno);
    return out;
  }
  Result<JsonValue> doc = ParseJson(*text);
  // Anything that is not a JSON object, including a valid array or number, is treated as
  // unreadable.
  if (!doc.ok() || doc->kind != JsonValue::Kind::Object) {
    out.error = path + ": not a JSON object";
    return out;
  }
  out.doc = std::move(*doc);
  return out;
}

std::optional<std::int64_t> intMember(const JsonValue* object, std::string_view name) {
  // A null object gives no value, so lookups can be chained through a missing "report" or "health"
  // member.
  if (object == nullptr) return std::nullopt;
  const JsonValue* v = object->find(name);
  std::int64_t n = 0;
  if (v == nullptr || !DecodeInt64(*v, n).ok()) return std::nullopt;
  return n;
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             SystemClock::now().time_since_epoch())
      .count();
}

std::string secondsAgo(std::int64_t ms) {
  // Integer division truncates: 2500 ms ago shows as "2 s ago", and a time in the future gives a
  // negative count.
  return std::to_string((nowMs() - ms) / 1000) + " s ago";
}

CheckResult checkStatusFresh(const StatusFacts& status, const AuditdSettings& s) {
  const char* name = "status file";
  if (!status.doc) return fail(name, status.error);
  const std::optional<std::int64_t> written = intMember(&*status.doc, "time");
  if (!written) return fail(name, "no \"time\" member");
  // Two periods: one tick may be late without the file counting as stale.
  const std::int64_t limit = 2 * std::max<std::int64_t>(s.TelemetryIntervalSecs, 1) * 1000;
  std::string seen = "written " + secondsAgo(*written);
  if (const auto n = intMember(&*status.doc, "notices_not_delivered"); n && *n > 0) {
    seen += ", " + std::to_string(*n) + " notices not delivered since start";
  }
  if (nowMs() - *written > limit) {
    return fail(name, seen + ", older than two telemetry intervals");
  }
  return ok(name, seen);
}

CheckResult checkPing(const StatusFacts& status, const HostPlaces& places) {
  const char* name = "ping";
  if (!status.doc) return fail(name, "unknown: " + status.error);
  const JsonValue* report = status.doc->find("report");
  // Twice the ping period, in the same unit as the millisecond differences it is compared with.
  const std::int64_t limit = 2 * places.pingPeriod.count();
  if (const auto heard = intMember(report, "last_heard_internal_audit")) {
    if (nowMs() - *heard > limit) return fail(name, "last heard " + secondsAgo(*heard));
    return ok(name, "last heard " + secondsAgo(*heard));
  }
  // A plug-in younger than two periods may not have heard its first ping yet.
  const JsonValue* health = report != nullptr ? report->find("health") : nullptr;
  const auto started = intMember(health, "start_time");
  // A start_time of 0 or less, or one older than the limit, falls through to a failure.
  if (started && *started > 0 && nowMs() - *started <= limit) {
    return warn(name, "not heard yet; the plug-in started " + secondsAgo(*started));
  }
  return fail(name, "never heard");
}

Result<sockaddr_storage> resolve(const std::string& host, std::int64_t port) {
  if (port < 1 || port > 65535) return Status::Error("port " + std::to_string(port));
  addrinfo hints{};
  // No family in the hints, so IPv4 and IPv6 are both possible; only the first address returned is
  // used.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return Status::Error(host + ": " + ::gai_strerror(rc));
  sockaddr_storage out{};
  // The copy is bounded by the storage size, and the list is freed before returning.
  std::memcpy(&out, found->ai_addr, std::min<std::size_t>(found->ai_addrlen, sizeof out));
  ::freeaddrinfo(found);
  return out;
}

Status connectWithin(const sockaddr_storage& to, std::chrono::milliseconds limit) {
  const UniqueFd fd(::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Status::Error(OsErrorText("socket", "", errno));
  // The address length follows the family: IPv6 uses the larger form, every other family the IPv4
  // one.
  const socklen_t len =
      to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : static_cast<socklen_t>(sizeof(sockaddr_in));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), len) == 0) return Status::Ok();
  if (errno != EINPROGRESS) return Status::Error(errorText(errno));
  // A connect in progress is waited on for writability up to the limit; 0 from poll is a timeout.
  pollfd p{.fd = fd.get(), .events = POLLOUT, .revents = 0};
  const int n = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (n == 0) return Status::Error("no answer within " + std::to_string(limit.count()) + " ms");
  if (n < 0) return Status::Error(errorText(errno));
  int err = 0;
  socklen_t errLen = sizeof err;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &errLen);
  if (err != 0) return Status::Error(errorText(err));
  return Status::Ok();
}

CheckResult checkMainAgent(const HostPlaces& places, const AuditdSettings& s) {
  const char* name = "main agent";
  const std::string endpoint = s.RpcOutboundAddress + ":" + std::to_string(s.RpcOutboundPort);
  const Result<sockaddr_storage> address = resolve(s.RpcOutboundAddress, s.RpcOutboundPort);
  if (!address.ok()) return fail(name, endpoint + ": " + address.message());
  SocketOwnerLookup lookup;
  // The listener's owner is checked before connecting, so a port held by a non-root process fails
  // without a connection being made.
  const Result<uid_t> owner = lookup.listener(*address);
  if (!owner.ok()) return fail(name, endpoint + ": no listener (" + owner.message() + ")");
  if (*owner != 0) {
    return fail(name,
                endpoint + ": listener owned by uid " + std::to_string(*owner) + ", not root");
  }
  if (const Status c = connectWithin(*address, places.connectLimit); !c.ok()) {
    return fail(name, endpoint + ": connect: " + c.message());
  }
  return ok(name, endpoint + ": root's listener accepts connections");
}

CheckResult checkQueue(const AuditdSettings& s) {
  const char* name = "queue directory";
  const std::string& path = s.CommandPath;
  struct stat st {};
  // lstat, so that a symbolic link is reported rather than followed.
  if (::lstat(path.c_str(), &st) != 0) return fail(name, path + ": " + errorText(errno));
  if (S_ISLNK(st.st_mode)) return fail(name, path + ": a symbolic link");
  if (!S_ISDIR(st.st_mode)) return fail(name, path + ": not a directory");
  // AT_EACCESS tests with the effective user and group ids rather than the real ones.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    return fail(name, path + ": not writable: " + errorText(errno));
  }
  return ok(name, path + ": writable directory");
}

CheckResult checkSettings(const LoadedSettings& loaded) {
  const char* name = "settings file";
  if (!loaded.read.ok()) return fail(name, loaded.read.message());
  // An absent file is only a warning: the built-in settings then apply.
  if (!loaded.present) return warn(name, loaded.path + ": absent, built-in settings in force");
  if (!loaded.problems.empty()) {
    std::string seen;
    for (const SettingsProblem& p : loaded.problems) {
      seen += (seen.empty() ? "" : "; ") + problemText(p);
    }
    return fail(name, loaded.path + ": " + seen);
  }
  return ok(name, loaded.path + ": trusted and decodable");
}

CheckResult checkLog(const HostPlaces& places) {
  const char* name = "log";
  const std::string& path = places.logFile;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(name, path + ": " + errorText(errno));
    // Created by the first start; its directory must take it.
    const auto slash = path.rfind('/');
    // The directory keeps its trailing slash, and a bare name means the current directory; it
    // needs write and search permission for the file to be created.
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return fail(name, path + ": absent, and " + dir + " not writable: " + errorText(errno));
    }
    return ok(name, path + ": absent, its directory writable");
  }
  // Any existing non-regular entry fails, symbolic links included, since lstat does not follow
  // them.
  if (!S_ISREG(st.st_mode)) return fail(name, path + ": not a regular file");
  // Opened without writing: appending nothing changes neither content nor times.
  const UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // The descriptor closes when fd goes out of scope; only the open's success is tested.
  if (!fd.valid()) return fail(name, path + ": " + errorText(errno));
  return ok(name, path + ": writable");
}

}  // namespace

// Fail and any value outside the three enumerators give "FAIL".
std::string_view VerdictName(Verdict v) {
  switch (v) {
    case Verdict::Ok:
      return "ok";
    case Verdict::Warn:
      return "warn";
    case Verdict::Fail:
      break;
  }
  return "FAIL";
}

std::vector<CheckResult> CheckHost(const HostPlaces& places) {
  std::vector<CheckResult> out;
  // Asked once; both the kernel and the rule checks read this one result.
  const Result<KernelAuditState> kernel = places.kernel();
  out.push_back(checkKernel(kernel));
  out.push_back(checkRules(kernel));
  std::string program = thisProgram(places);
  // May replace program with the entry's canonical path, so the process check searches for what
  // the entry names.
  out.push_back(checkEntry(places, program));
  out.push_back(checkProcess(places, program));
  // Loaded once; the status, agent and queue checks use its settings, with built-in values when
  // the file is absent or unreadable.
  const LoadedSettings loaded = loadSettings(places);
  const StatusFacts status = readStatus(places);
  out.push_back(checkStatusFresh(status, loaded.settings));
  out.push_back(checkPing(status, places));
  out.push_back(checkMainAgent(places, loaded.settings));
  out.push_back(checkQueue(loaded.settings));
  out.push_back(checkSettings(loaded));
  out.push_back(checkLog(places));
  return out;
}

std::string CheckText(const std::vector<CheckResult>& results) {
  std::string out;
  for (const CheckResult& r : results) {
    std::string verdict(VerdictName(r.verdict));
    // Padded or cut to five characters so check names line up, e.g. "ok   kernel audit: enabled
    // (1)".
    verdict.resize(5, ' ');
    out += verdict + r.check + ": " + r.seen + "\n";
  }
  return out;
}

namespace {

Verdict worst(const std::vector<CheckResult>& results) {
  Verdict w = Verdict::Ok;
  // Takes the largest verdict by enumerator order; an empty list gives Ok.
  for (const CheckResult& r : results) w = std::max(w, r.verdict);
  return w;
}

}  // namespace

std::string CheckJson(const std::vector<CheckResult>& results) {
  std::string out;
  JsonWriter w(out);
  // The top-level result is the worst verdict, followed by one object per check in run order.
  w.beginObject().key("result").string(VerdictName(worst(results))).key("checks").beginArray();
  for (const CheckResult& r : results) {
    w.beginObject()
        .key("check")
        .string(r.check)
        .key("result")
        .string(VerdictName(r.verdict))
        .key("seen")
        .string(r.seen)
        .endObject();
  }
  w.endArray().endObject();
  out += "\n";
  return out;
}

bool AnyFailed(const std::vector<CheckResult>& results) {
  // Warnings alone never count as a failure.
  return worst(results) == Verdict::Fail;
}

}  // namespace quelby
