// One job run on a thread of its own, one run at a time, for work that may block on a slow
// resource (a file system) and so must not run on the threads that handle events, publish or
// report. Requests made while the job runs make it run once more afterwards, never more.
// Owns its thread, joined by Stop() or the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace quelby {

class SerialWorker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SerialWorker(std::function<void()> job) : job_(std::move(job)) {
    thread_ = std::thread([this] { run(); });
  }
  ~SerialWorker() { Stop(); }
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Asks for a run and returns at once. Requests that find one already asked for cost one
  // atomic exchange, so a burst of them never contends on the lock.
  void request() {
    if (asked_.exchange(true)) return;
    { std::lock_guard lock(mu_); }
    cv_.notify_one();
  }

  // Asks for a run and waits until a run that began after this call has ended. Returns false
  // when `deadline` passes first (the run may still happen later) or the worker is stopped.
  bool runAndWait(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    const std::uint64_t target = started_ + 1;
    asked_.store(true);
    cv_.notify_one();
    return doneCv_.wait_until(lock, deadline, [&] { return finished_ >= target || stop_; }) &&
           finished_ >= target;
  }

  // Lets the run under way end, then joins the thread; a request not yet started is dropped.
  // Blocks as long as the job does.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    doneCv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || asked_.load(); });
      if (stop_) return;
      asked_.store(false);
      ++started_;
      lock.unlock();
      job_();
      lock.lock();
      ++finished_;
      doneCv_.notify_all();
    }
  }

  const std::function<void()> job_;
  std::atomic<bool> asked_{false};  // a run is wanted; set without the lock, cleared under it
  std::mutex mu_;
  std::condition_variable cv_;      // wakes the thread
  std::condition_variable doneCv_;  // wakes runAndWait
  bool stop_ = false;               // guarded by mu_
  std::uint64_t started_ = 0;       // runs begun; guarded by mu_
  std::uint64_t finished_ = 0;      // runs ended; guarded by mu_
  std::thread thread_;
};

}  // namespace quelby
