// One job run on a thread of its own, one run at a time, for work that may block on a slow
// resource (a file system) and so must not run on the threads that handle events, publish or
// report. Requests made while the job runs make it run once more afterwards, never more.
// The thread is started by the first request and ends after `linger` without one, so a job that
// runs rarely costs no thread in between; the next request starts a new one. Owns its thread,
// joined by the next start, Stop() or the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "util/mutex.h"

namespace quelby {

class SerialWorker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SerialWorker(std::function<void()> job, Clock::duration linger = std::chrono::seconds(1))
      : job_(std::move(job)), linger_(linger) {}
  ~SerialWorker() { Stop(); }
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Asks for a run and returns at once. Requests that find one already asked for cost one
  // atomic exchange, so a burst of them never contends on the lock. A request made when no
  // thread can be started is dropped; the next one tries again.
  void request() EXCLUDES(mu_) {
    if (asked_.exchange(true)) return;
    {
      MutexLock lock(mu_);
      if (!ensureThread()) {
        asked_.store(false);
        return;
      }
    }
    cv_.notify_one();
  }

  // Asks for a run and waits until a run that began after this call has ended. Returns false
  // when `deadline` passes first (the run may still happen later) or the worker is stopped.
  bool runAndWait(Clock::time_point deadline) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const std::uint64_t target = started_ + 1;
    asked_.store(true);
    if (!ensureThread()) return false;
    cv_.notify_one();
    while (finished_ < target && !stop_) {
      if (doneCv_.wait_until(mu_, deadline) == std::cv_status::timeout) break;
    }
    return finished_ >= target;
  }

  // Lets the run under way end, then joins the thread; a request not yet started is dropped.
  // Blocks as long as the job does.
  void Stop() EXCLUDES(mu_) {
    std::thread thread;
    {
      MutexLock lock(mu_);
      stop_ = true;
      thread = std::move(thread_);
    }
    cv_.notify_one();
    doneCv_.notify_all();
    if (thread.joinable()) thread.join();
  }

  // Whether the worker has a thread now (for tests: one that lingers must end in time).
  bool hasThread() const {
    MutexLock lock(mu_);
    return running_;
  }

 private:
  // Starts the thread unless it runs or the worker is stopped; a thread that ended is joined
  // first (it has left the lock for good, so the join is short). Returns whether the thread
  // runs.
  bool ensureThread() REQUIRES(mu_) {
    if (running_) return true;
    if (stop_) return false;
    if (thread_.joinable()) thread_.join();
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;  // out of threads for now
    }
    running_ = true;
    return true;
  }

  // Waits up to linger_ for a request or a stop; false when neither came.
  bool awaitWork() REQUIRES(mu_) {
    const Clock::time_point deadline = Clock::now() + linger_;
    while (!stop_ && !asked_.load()) {
      if (cv_.wait_until(mu_, deadline) == std::cv_status::timeout) return stop_ || asked_.load();
    }
    return true;
  }

  void run() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (;;) {
      if (!awaitWork()) {
        running_ = false;  // idle long enough: the next request starts a new thread
        return;
      }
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
  const Clock::duration linger_;
  std::atomic<bool> asked_{false};  // a run is wanted; set without the lock, cleared under it
  mutable Mutex mu_;
  CondVar cv_;      // wakes the thread
  CondVar doneCv_;  // wakes runAndWait
  bool stop_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;        // thread_ is in run() and will look at asked_
  std::uint64_t started_ GUARDED_BY(mu_) = 0;   // runs begun
  std::uint64_t finished_ GUARDED_BY(mu_) = 0;  // runs ended
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace quelby
