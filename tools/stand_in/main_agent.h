// A stand-in for the host's main agent, for tests, tools and benchmarks: it serves the "Auditd"
// service on a loopback TCP port as the plug-in's notices expect (one reply per request, any
// number of requests per connection until the peer closes), and consumes the command-queue
// directory. Everything it does runs on threads it owns; the destructor stops and joins them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "stand_in/auditd_service.h"
#include "stand_in/command_queue.h"

namespace quelby::standin {

class MainAgent {
 public:
  struct Options {
    std::string address = "127.0.0.1";  // an address literal
    std::uint16_t port = 0;             // 0: a free one (see port())
    std::int64_t result = 1;            // the reply to every notice taken
    // How long after a request is read its reply is written, as by a busy agent; other
    // connections are served meanwhile.
    std::chrono::milliseconds replyDelay{0};
    unsigned threads = 1;  // serving threads
    // Called for every notice taken, before its reply is written, on a serving thread (several
    // at once when `threads` > 1).
    std::function<void(const Notice&)> onNotice;
    // The command-queue directory to consume; empty for none.
    std::string queueDir;
    std::chrono::milliseconds queuePoll{100};
    std::chrono::milliseconds queueQuiet{5000};
    // Called for every command file taken, on a serving thread.
    std::function<void(const CommandFile&)> onCommandFile;
  };

  // A request larger than this ends its connection unanswered.
  static constexpr std::size_t kMaxRequestBytes = 4u << 20;
  // A connection that sends nothing for this long is closed.
  static constexpr std::chrono::seconds kIdleLimit{10};
  // Connections beyond this many at once are closed unanswered, as by an overloaded agent.
  static constexpr int kMaxConnections = 1024;

  // Listening when it returns; throws (a std::runtime_error) when it cannot listen.
  explicit MainAgent(Options options);
  ~MainAgent();
  MainAgent(const MainAgent&) = delete;
  MainAgent& operator=(const MainAgent&) = delete;

  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelby::standin
