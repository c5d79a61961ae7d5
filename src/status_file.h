// The running plug-in's own account of itself on the host: at every telemetry tick the report
// it sent (or tried to send), with how deliveries to the main agent have gone, written whole to
// one file that an administrator or a monitoring system reads without the main agent.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "rpc_outbound.h"
#include "util/log_throttle.h"
#include "util/mutex.h"
#include "util/serial_worker.h"
#include "util/status.h"

namespace quelby {

inline constexpr std::string_view kStatusDirectory = "/run/quelby-agent-auditd";
inline constexpr std::string_view kStatusFileName = "status.json";

// The file's content: {"time":ms,"notices_not_delivered":n,"last_delivery_failure":
// {"time":ms,"error":text} or null,"report":{the telemetry report}}.
std::string StatusJson(std::string_view reportJson, const DeliveryReport::Summary& delivery,
                       std::chrono::system_clock::time_point now);

// Replaces `directory`/status.json with `content`: the directory is made (0700) when missing
// and must be a directory of our own user, not a link; the file (0600) is written under a
// temporary name and renamed into place, so a reader sees the old content or the new, whole.
Status WriteStatusFile(const std::string& directory, std::string_view content);

// Writes the latest content offered on a thread of its own: a slow file system holds up no
// report. Content offered while a write runs replaces any not yet written; only the newest
// matters. A failing write is logged at most once an hour.
class StatusWriter {
 public:
  explicit StatusWriter(std::string directory);
  StatusWriter(const StatusWriter&) = delete;
  StatusWriter& operator=(const StatusWriter&) = delete;

  // Returns at once.
  void offer(std::string content);

 private:
  void writeLatest();

  const std::string directory_;
  Mutex mu_;
  std::string next_ GUARDED_BY(mu_);
  bool offered_ GUARDED_BY(mu_) = false;
  // Used only by the job, which runs one at a time.
  LogThrottle failures_{std::chrono::hours(1)};
  // Last: stopped (and joined) before the members its job uses go.
  SerialWorker worker_;
};

}  // namespace quelby
