// A minimal main agent for process tests: accepts JSON-RPC calls on a loopback port, keeps each
// request line, and answers every one with an integer result.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quelby::testing {

class NoticeSink {
 public:
  explicit NoticeSink(int port);
  ~NoticeSink();
  NoticeSink(const NoticeSink&) = delete;
  NoticeSink& operator=(const NoticeSink&) = delete;

  // Request lines received so far, in arrival order.
  std::vector<std::string> requests() const;
  // Those whose method is `method` (e.g. "Auditd.Telemetry").
  std::vector<std::string> requests(const std::string& method) const;

 private:
  void serve();

  int listenFd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::thread thread_;
};

// The integer value of `"name":<digits>` in a JSON text, or -1 when absent.
long long JsonInt(const std::string& json, const std::string& name);

}  // namespace quelby::testing
