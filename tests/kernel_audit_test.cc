// The kernel's audit rules as --check reads them: the keys of a rule come back, several keys of
// one rule each on its own, after rules whose string fields come before the key.
#include "kernel_audit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace quelby::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLockFile = "/tmp/quelby-kernel-audit.lock";

int run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());  // NOLINT(concurrency-mt-unsafe)
}

TEST(KernelAudit, ReadsEveryKeyOfTheLoadedRules) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!ReadKernelAudit().ok()) GTEST_SKIP() << "kernel audit unavailable";
  // The machine's turn for the kernel audit: other runs add and remove rules too.
  const int lock = ::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_TRUE(Eventually([&] { return ::flock(lock, LOCK_EX | LOCK_NB) == 0; }, 240s));
  TempDir dir;
  const std::string watch = "-w " + dir.path() + " -p wa";
  const std::string keys = " -k quelby_test_first -k quelby_test_second";
  ASSERT_EQ(run("auditctl " + watch + keys), 0);
  const Result<KernelAuditState> state = ReadKernelAudit();
  run("auditctl -W " + dir.path() + " -p wa" + keys);
  ::close(lock);
  ASSERT_TRUE(state.ok()) << state.message();
  for (const char* key : {"quelby_test_first", "quelby_test_second"}) {
    EXPECT_EQ(std::count(state->keys.begin(), state->keys.end(), key), 1) << key;
  }
}

}  // namespace
}  // namespace quelby::testing
