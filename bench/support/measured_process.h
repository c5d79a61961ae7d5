// A program run for measurement: its standard input a pipe the benchmark writes, its output in a
// file, and what the kernel accounts for it (CPU time of all its threads, peak resident memory).
//
// The peak is the largest VmHWM seen, sampled every 10 ms and at the end of the run where the
// program still lives: the kernel's ru_maxrss of a child carries the peak of the parent it was
// forked from, which here holds the whole stream.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quelby::bench {

struct Usage {
  double cpuSeconds = 0;  // user + system, all threads
  double sysSeconds = 0;
  double peakRssMiB = 0;
  int threads = -1;  // only while it runs
};

class MeasuredProcess {
 public:
  // Starts `argv` with standard output and error going to `outputPath`. Exits the benchmark
  // when it cannot.
  MeasuredProcess(const std::vector<std::string>& argv, const std::string& outputPath);
  ~MeasuredProcess();  // kills and reaps it if it still runs
  MeasuredProcess(const MeasuredProcess&) = delete;
  MeasuredProcess& operator=(const MeasuredProcess&) = delete;

  pid_t pid() const { return pid_; }
  int stdinFd() const { return stdin_; }
  void closeStdin();

  // The figures so far, from /proc, while it runs.
  Usage usageNow() const;
  // Sends `sig` and waits up to `limit` for the end; the figures of the whole run, or nothing
  // when it did not end in time (it is killed then). `sig` 0 sends nothing.
  std::optional<Usage> stop(int sig, std::chrono::milliseconds limit);

 private:
  void sample();

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::atomic<double> peakRssMiB_{0};
  std::mutex mu_;
  std::condition_variable wake_;
  bool ended_ = false;  // guarded by mu_
  std::thread sampler_;
};

// Ends the benchmark with a message, killing every process still running and removing the
// directory named by RemoveOnDie.
[[noreturn]] void Die(const std::string& why);
void RemoveOnDie(const std::string& dir);

}  // namespace quelby::bench
