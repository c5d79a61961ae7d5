// Short-lived tasks: each unit of work the system starts for itself (an event, a flush, a
// report, a ping, a notice) runs on a shared pool under the recovery guard, so an unexpected
// failure ends that task alone and the process goes on.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace boost::asio {
class thread_pool;
}

namespace quelby {

// The recovery guard: runs `body`; an exception escaping it becomes the warning
// "Recovered from panic" with its text under "error".
void handlePanic(const std::function<void()>& body);

// A pool of worker threads. Owns its threads: Stop() (or the destructor) joins them.
class TaskRunner {
 public:
  explicit TaskRunner(std::size_t threads);
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Starts `body` concurrently under the recovery guard; never waits for it.
  void Spawn(std::function<void()> body);
  // Waits for the queued and running tasks, then joins the threads.
  void Stop();

 private:
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace quelby
