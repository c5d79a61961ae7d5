// Waiting for something observable in tests: poll with a deadline instead of sleeping a guess.
#pragma once

#include <chrono>
#include <thread>

namespace quelby::testing {

// Polls `pred` until it holds or `timeout` passes; returns its last value.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quelby::testing
