// The main agent of the process tests: the shared stand-in, keeping every notice it answers.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "stand_in/main_agent.h"

namespace quelby::testing {

class NoticeSink {
 public:
  // Serves 127.0.0.1:port; every notice is answered with the integer 1, `replyDelay` after it
  // came (many connections are open at once then).
  explicit NoticeSink(int port,
                      std::chrono::milliseconds replyDelay = std::chrono::milliseconds(0));

  // Request objects received so far, each exactly as sent, in arrival order.
  std::vector<std::string> requests() const;
  // Those whose method is `method` (e.g. "Auditd.Telemetry").
  std::vector<std::string> requests(const std::string& method) const;

 private:
  mutable std::mutex mu_;
  std::vector<standin::Notice> notices_;  // guarded by mu_
  standin::MainAgent agent_;              // last: stopped before what it writes into
};

// The integer value of `"name":<digits>` in a JSON text, or -1 when absent.
long long JsonInt(const std::string& json, const std::string& name);

}  // namespace quelby::testing
