// What the plug-in counts about itself: fourteen lock-free counters, the last-heard times of a
// few names and, while sampling is on, counts of handled system calls by name. Safe for
// concurrent use from any task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "util/mutex.h"
#include "util/proc_self.h"

namespace quelby {

struct AuditdSettings;

// The agent's version text, fixed when the program is built.
inline constexpr std::string_view gAgentVersion = QUELBY_AGENT_VERSION;

class Telemetry {
 public:
  using Clock = std::chrono::system_clock;

  void setStdinBufferDepth(std::uint64_t n) { stdinBuffer_.store(n, kOrder); }
  void incrementStdinDropped() { stdinDropped_.fetch_add(1, kOrder); }
  void incrementIncompleteEvents() { incompleteEvents_.fetch_add(1, kOrder); }
  void incrementExpiredEventsBy(std::uint64_t n) { expiredEvents_.fetch_add(n, kOrder); }
  void incrementDaemonStartEvents() { daemonStartEvents_.fetch_add(1, kOrder); }
  void incrementInternalAuditEvents() { internalAuditEvents_.fetch_add(1, kOrder); }
  void incrementProcessAuditEvents() { processEvents_.fetch_add(1, kOrder); }
  void incrementFileMutationEvents() { fileMutationEvents_.fetch_add(1, kOrder); }
  void incrementFileMutationEventsDropped() { fileMutationEventsDropped_.fetch_add(1, kOrder); }
  void incrementExternalEvents() { externalEvents_.fetch_add(1, kOrder); }
  void incrementAuditRecordsBy(std::uint64_t n) { auditRecords_.fetch_add(n, kOrder); }
  void incrementCommandsReceived() { commandsReceived_.fetch_add(1, kOrder); }
  void incrementCommandsEnqueued() { commandsEnqueued_.fetch_add(1, kOrder); }
  void incrementRpcPublishErrors() { rpcPublishErrors_.fetch_add(1, kOrder); }

  void recordLastHeard(std::string_view name);
  void recordSyscall(std::string_view name);

  // One counter by its report name ("stdin_dropped", ...); 0 for an unknown name.
  std::uint64_t counter(std::string_view name) const;
  // Copies of the two maps, taken under their locks.
  std::map<std::string, Clock::time_point> lastHeard() const;
  std::map<std::string, std::uint64_t> syscallCounts() const;

  // The telemetry report as one JSON object (members in ascending byte order), with a health
  // snapshot of this process and the given settings, those in force.
  std::string get(const AuditdSettings& settings) const;
  // The same report around a given health snapshot.
  std::string report(const Health& health, const AuditdSettings& settings) const;

  // Back to zero: tests reuse one object across cases.
  void reset();

 private:
  static constexpr auto kOrder = std::memory_order_relaxed;
  template <typename F>
  void forEachCounter(F&& f) const;

  std::atomic<std::uint64_t> stdinBuffer_{0};
  std::atomic<std::uint64_t> stdinDropped_{0};
  std::atomic<std::uint64_t> incompleteEvents_{0};
  std::atomic<std::uint64_t> expiredEvents_{0};
  std::atomic<std::uint64_t> daemonStartEvents_{0};
  std::atomic<std::uint64_t> internalAuditEvents_{0};
  std::atomic<std::uint64_t> processEvents_{0};
  std::atomic<std::uint64_t> fileMutationEvents_{0};
  std::atomic<std::uint64_t> fileMutationEventsDropped_{0};
  std::atomic<std::uint64_t> externalEvents_{0};
  std::atomic<std::uint64_t> auditRecords_{0};
  std::atomic<std::uint64_t> commandsReceived_{0};
  std::atomic<std::uint64_t> commandsEnqueued_{0};
  std::atomic<std::uint64_t> rpcPublishErrors_{0};

  mutable SharedMutex lastHeardLock_;
  std::map<std::string, Clock::time_point, std::less<>> lastHeard_ GUARDED_BY(lastHeardLock_);
  mutable SharedMutex syscallCountsLock_;
  std::map<std::string, std::uint64_t, std::less<>> syscallCounts_ GUARDED_BY(syscallCountsLock_);
};

// The process's counters. Parts do not name it: the Agent hands it to those that count.
extern Telemetry gTelemetry;

// Truncates the empty file "auditd-ping" in `dataDirectory`; its write coming back through the
// audit stream shows that the pipeline works. A failure is logged at trace level and recorded
// in `telemetry` as the last-heard name "internal_audit_failure".
void initiateInternalAuditdPing(std::string_view dataDirectory, Telemetry& telemetry);

}  // namespace quelby
