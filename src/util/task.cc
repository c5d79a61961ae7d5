/*
 * Runs each spawned body on a Boost.Asio thread pool inside handlePanic, which turns any escaping
 * exception into a logged warning; the destructor calls Stop, which joins the pool's threads.
 */
#include "util/task.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <string>

#include "util/log.h"

namespace quelby {

void handlePanic(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    Log(Level::Warning, "Recovered from panic", {{"error", e.what()}});
  } catch (...) {
    // An exception not derived from std::exception carries no text, so a fixed phrase fills the
    // error field.
    Log(Level::Warning, "Recovered from panic", {{"error", "unknown failure"}});
  }
}

TaskRunner::TaskRunner(std::size_t threads)
    : pool_(std::make_unique<boost::asio::thread_pool>(threads)) {}

TaskRunner::~TaskRunner() {
  Stop();
}

void TaskRunner::Spawn(std::function<void()> body) {
  boost::asio::post(*pool_, [body = std::move(body)] { handlePanic(body); });
}

void TaskRunner::Stop() {
  pool_->join();
}

}  // namespace quelby
