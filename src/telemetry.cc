/*
 * Keeps the agent's self-telemetry, renders it as one JSON object, and sends the internal audit
 * ping whose failures it records. The fourteen atomic counters are reached only through
 * forEachCounter, so lookup by name, the report and reset all use the same names. Last-heard times
 * and system-call counts live in two maps, each behind its own shared mutex. Any path holding both
 * locks takes lastHeardLock_ first.
 */
#include "telemetry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "settings.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/path.h"

namespace quelby {

Telemetry gTelemetry;

namespace {

// Turns a last-heard name into a report key: "internal_audit_failure" becomes
// "last_heard_internal_audit_failure".
constexpr std::string_view kLastHeardPrefix = "last_heard_";

// Encodes one value with a writer of its own, for placing into the report by name.
template <typename F>
std::string encode(F&& write) {
  std::string out;
  JsonWriter w(out);
  write(w);
  return out;
}

}  // namespace

// The one list pairing each counter with its report name; a counter missing here is absent from
// counter(), report() and reset().
template <typename F>
void Telemetry::forEachCounter(F&& f) const {
  f("stdin_buffer", stdinBuffer_);
  f("stdin_dropped", stdinDropped_);
  f("incomplete_events", incompleteEvents_);
  f("expired_events", expiredEvents_);
  f("daemon_start_events", daemonStartEvents_);
  f("internal_audit_events", internalAuditEvents_);
  f("process_events", processEvents_);
  f("file_mutation_events", fileMutationEvents_);
  f("file_mutation_events_dropped", fileMutationEventsDropped_);
  f("external_events", externalEvents_);
  f("audit_records", auditRecords_);
  f("commands_received", commandsReceived_);
  f("commands_enqueued", commandsEnqueued_);
  f("rpc_publish_errors", rpcPublishErrors_);
}

void Telemetry::recordLastHeard(std::string_view name) {
  // The time is read before locking, so waiting for the lock does not shift the recorded moment.
  const auto now = Clock::now();
  WriterMutexLock lock(lastHeardLock_);
  // The transparent comparator allows lookup by string_view; a string is allocated only the first
  // time a name is seen.
  auto it = lastHeard_.find(name);
  if (it == lastHeard_.end()) {
    lastHeard_.emplace(std::string(name), now);
  } else {
    it->second = now;
  }
}

void Telemetry::recordSyscall(std::string_view name) {
  WriterMutexLock lock(syscallCountsLock_);
  auto it = syscallCounts_.find(name);
  if (it == syscallCounts_.end()) {
    syscallCounts_.emplace(std::string(name), 1);
  } else {
    ++it->second;
  }
}

std::uint64_t Telemetry::counter(std::string_view name) const {
  std::uint64_t value = 0;
  // A scan over all fourteen names; an unknown name leaves value at 0.
  forEachCounter([&](std::string_view n, const std::atomic<std::uint64_t>& c) {
    if (n == name) value = c.load(kOrder);
  });
  return value;
}

std::map<std::string, Telemetry::Clock::time_point> Telemetry::lastHeard() const {
  ReaderMutexLock lock(lastHeardLock_);
  return {lastHeard_.begin(), lastHeard_.end()};
}

std::map<std::string, std::uint64_t> Telemetry::syscallCounts() const {
  ReaderMutexLock lock(syscallCountsLock_);
  return {syscallCounts_.begin(), syscallCounts_.end()};
}

std::string Telemetry::get(const AuditdSettings& settings) const {
  return report(getHealth(), settings);
}

std::string Telemetry::report(const Health& health, const AuditdSettings& settings) const {
  // The report is a map: collect the members, then write them in ascending byte order of their
  // names.
  std::map<std::string, std::string, std::less<>> members;
  members.emplace("version", encode([](JsonWriter& w) { w.string(gAgentVersion); }));
  members.emplace("health", encode([&](JsonWriter& w) { WriteHealthJson(w, health); }));
  members.emplace("settings", encode([&](JsonWriter& w) { WriteSettingsJson(w, settings); }));
  // Counters are loaded one at a time with relaxed order, so the report is not a single instant
  // across them. emplace keeps the first member under a name, so a counter can never replace
  // "version", "health" or "settings".
  forEachCounter([&](std::string_view name, const std::atomic<std::uint64_t>& c) {
    const std::uint64_t v = c.load(kOrder);
    members.emplace(std::string(name), encode([v](JsonWriter& w) { w.uint64(v); }));
  });
  {
    ReaderMutexLock heardLock(lastHeardLock_);
    for (const auto& [name, when] : lastHeard_) {
      // Milliseconds since the system clock's epoch; a time 1.5 s past it is written as 1500.
      const std::int64_t ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
      std::string key(kLastHeardPrefix);
      key.append(name);
      // Unlike emplace, insert_or_assign replaces any earlier member with the same key.
      members.insert_or_assign(std::move(key), encode([ms](JsonWriter& w) { w.int64(ms); }));
    }
    members.emplace("syscalls", encode([&](JsonWriter& w) {
                      // Taken while lastHeardLock_ is still held, the same order reset() uses.
                      ReaderMutexLock countsLock(syscallCountsLock_);
                      w.beginObject();
                      for (const auto& [name, count] : syscallCounts_) w.key(name).uint64(count);
                      w.endObject();
                    }));
  }

  std::string out;
  JsonWriter w(out);
  w.beginObject();
  // Values are already encoded JSON, so they go in raw; map order makes the names ascend.
  for (const auto& [name, value] : members) w.key(name).raw(value);
  w.endObject();
  return out;
}

void Telemetry::reset() {
  forEachCounter([](std::string_view, const std::atomic<std::uint64_t>& c) {
    // forEachCounter hands out const references to non-const atomics, so the cast only undoes
    // that. Counters are zeroed one by one, and a concurrent increment may survive.
    const_cast<std::atomic<std::uint64_t>&>(c).store(0, kOrder);
  });
  WriterMutexLock a(lastHeardLock_);
  lastHeard_.clear();
  WriterMutexLock b(syscallCountsLock_);
  syscallCounts_.clear();
}

void initiateInternalAuditdPing(std::string_view dataDirectory, Telemetry& telemetry) {
  const std::string path = JoinClean(dataDirectory, "auditd-ping");
  // Nothing is written: opening for write with truncation is the audited event. The directory
  // is never created; a missing one is a failed ping. A link, a FIFO or a device planted under
  // the name is not the ping file: it is neither followed nor waited on, and counts as a failure.
  std::string error;
  const int fd =
      ::open(path.c_str(),
             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = OsErrorText("open", path, errno);
  } else {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      error = OsErrorText("stat", path, errno);
    } else if (!S_ISREG(st.st_mode)) {
      error = "open " + path + ": not a regular file";
    }
    // A close failure is reported only when nothing failed earlier, so the first cause is the one
    // logged.
    if (::close(fd) != 0 && error.empty()) error = OsErrorText("close", path, errno);
  }
  if (error.empty()) return;
  Log(Level::Trace, "Auditd internal ping failed to write file", {{"error", error}});
  telemetry.recordLastHeard("internal_audit_failure");
}

}  // namespace quelby
