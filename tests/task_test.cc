/*
 * Tests the guard that runs a callable and turns anything it throws into one warning log entry
 * instead of letting the failure escape. Also tests that the task runner applies that guard, so a
 * throwing task does not stop the tasks around it. A log capture collects structured entries, and
 * their level, msg and error members are checked.
 */
#include "util/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace quelby {
namespace {

struct NotAnException {};

TEST(RecoveryGuard, AnEscapingFailureBecomesOneWarningAndTheCallerGoesOn) {
  struct Case {
    const char* what;
    std::function<void()> body;
    std::vector<std::string> errors;  // under "error", one per entry
  };
  // An std::exception contributes its what() text; any other thrown type yields "unknown failure";
  // a normal return logs nothing.
  const std::vector<Case> cases = {
      {"exception", [] { throw std::runtime_error("disk on fire"); }, {"disk on fire"}},
      {"anything else thrown", [] { throw NotAnException{}; }, {"unknown failure"}},
      {"normal end", [] {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture per case keeps one case's entries out of the next case's count.
    LogCapture log;
    handlePanic(c.body);
    std::vector<std::string> errors;
    for (const auto& e : log.entries()) {
      EXPECT_EQ(e.at("level").as_string(), "warning");
      EXPECT_EQ(e.at("msg").as_string(), "Recovered from panic");
      errors.emplace_back(e.at("error").as_string());
    }
    EXPECT_EQ(errors, c.errors);
  }
}

// A task that fails ends alone: the pool's other tasks, earlier and later, still run.
TEST(TaskRunner, AFailingTaskEndsAloneUnderTheGuard) {
  LogCapture log;
  std::atomic<int> ran{0};
  {
    // Entries are read only after the runner is stopped and destroyed, so every log line from its
    // tasks has been written.
    TaskRunner tasks(2);
    tasks.Spawn([&] { ++ran; });
    tasks.Spawn([] { throw std::logic_error("bad state"); });
    tasks.Spawn([&] { ++ran; });
    tasks.Stop();  // waits for all three
  }
  // Two of three tasks count, so the task spawned after the throwing one still ran.
  EXPECT_EQ(ran.load(), 2);
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("msg").as_string(), "Recovered from panic");
  EXPECT_EQ(entries[0].at("error").as_string(), "bad state");
}

}  // namespace
}  // namespace quelby
