// CPU per notice of the publisher beside the bare loop, in one process and one run: the bare
// loop (connect, write one notice line, read one reply, close, as notice-floor) and the
// publisher sending process-start notices, one at a time (each call waited for) and in bursts
// (all handed over at once, as a busy host's events do). The stand-in main agent answers in a
// child process, so its CPU is not counted; the figures are this process's user + system CPU
// over each phase, divided by the notices sent. Rounds alternate the phases; medians are printed.
//
//   notice-cost [--notices N] [--rounds R] [--host HOST]
//
// Defaults: N = 5000, R = 5, HOST 127.0.0.1 (the publisher's endpoint is HOST:port; give a name
// such as localhost to count its lookups).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rpc_outbound.h"
#include "stand_in/main_agent.h"
#include "support/bare_notice.h"
#include "support/measured_process.h"

namespace {

using quelby::bench::Die;

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// CPU seconds per notice that `body` (sending `n` notices) costs this process.
double perNotice(long n, const std::function<void()>& body) {
  const double before = cpuSeconds();
  body();
  return (cpuSeconds() - before) / static_cast<double>(n);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The stand-in in a child forked before any thread exists; it serves until `stop` reads end of
// file. Returns its port.
std::uint16_t startStandIn(pid_t& child, int& stop) {
  int portPipe[2];
  int stopPipe[2];
  if (::pipe2(portPipe, O_CLOEXEC) != 0 || ::pipe2(stopPipe, O_CLOEXEC) != 0) Die("pipe");
  child = ::fork();
  if (child < 0) Die("fork");
  if (child == 0) {
    ::close(portPipe[0]);
    ::close(stopPipe[1]);
    std::uint16_t port = 0;
    {
      quelby::standin::MainAgent::Options o;
      o.threads = 2;
      quelby::standin::MainAgent agent(o);
      port = agent.port();
      if (::write(portPipe[1], &port, sizeof port) != sizeof port) ::_exit(1);
      char c;
      while (::read(stopPipe[0], &c, 1) > 0) {
      }
    }
    ::_exit(0);
  }
  ::close(portPipe[1]);
  ::close(stopPipe[0]);
  stop = stopPipe[1];
  std::uint16_t port = 0;
  if (::read(portPipe[0], &port, sizeof port) != sizeof port) Die("the stand-in did not start");
  ::close(portPipe[0]);
  return port;
}

// Counts outcomes of asynchronous calls and waits for a number of them.
class Outcomes {
 public:
  void add(bool ok) {
    std::lock_guard lock(mu_);
    ++done_;
    if (!ok) ++failed_;
    if (done_ >= want_) cv_.notify_all();
  }
  void waitFor(long n) {
    std::unique_lock lock(mu_);
    want_ = n;
    cv_.wait(lock, [&] { return done_ >= want_; });
  }
  long failed() const {
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  long done_ = 0;    // guarded by mu_
  long failed_ = 0;  // guarded by mu_
  long want_ = 0;    // guarded by mu_
};

}  // namespace

int main(int argc, char** argv) {
  long notices = 5000;
  int rounds = 5;
  std::string host = "127.0.0.1";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--notices" && i + 1 < argc) {
      notices = std::max(1L, std::strtol(argv[++i], nullptr, 10));
    } else if (a == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, static_cast<int>(std::strtol(argv[++i], nullptr, 10)));
    } else {
      std::fprintf(stderr, "usage: %s [--notices N] [--rounds R] [--host HOST]\n", argv[0]);
      return 64;
    }
  }

  pid_t child = 0;
  int stop = -1;
  const std::uint16_t port = startStandIn(child, stop);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  std::string endpoint = host + ":" + std::to_string(port);

  std::vector<double> bare;
  std::vector<double> sequential;
  std::vector<double> burst;
  long failed = 0;
  for (int r = 0; r < rounds; ++r) {
    bare.push_back(perNotice(notices, [&] {
      for (long i = 0; i < notices; ++i) failed += quelby::bench::BareNotice(to) ? 0 : 1;
    }));

    quelby::PublisherOptions o;
    o.endpoint = [endpoint] { return endpoint; };
    quelby::Publisher publisher(o);
    sequential.push_back(perNotice(notices, [&] {
      for (long i = 0; i < notices; ++i) {
        const auto res = publisher.publish("Auditd.ProcessStart",
                                           quelby::ProcessStartParams(4242 + i, 4241, 1000));
        if (res.error) ++failed;
      }
    }));

    Outcomes outcomes;
    burst.push_back(perNotice(notices, [&] {
      for (long i = 0; i < notices; ++i) {
        quelby::PublishProcessStart(
            publisher, 4242 + i, 4241, 1000,
            [&outcomes](const quelby::PublishResult& res) { outcomes.add(!res.error); });
      }
      outcomes.waitFor(notices);
    }));
    failed += outcomes.failed();
  }

  ::close(stop);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (failed != 0) {
    std::fprintf(stderr, "notice-cost: %ld notices failed\n", failed);
    return 1;
  }
  const double floor = median(bare);
  std::printf("notices per phase %ld, rounds %d, medians of CPU per notice\n", notices, rounds);
  std::printf("bare loop:             %6.1f us\n", floor * 1e6);
  std::printf("publisher, one by one: %6.1f us  (%.2fx the bare loop)\n", median(sequential) * 1e6,
              median(sequential) / floor);
  std::printf("publisher, bursts:     %6.1f us  (%.2fx the bare loop)\n", median(burst) * 1e6,
              median(burst) / floor);
  return 0;
}
