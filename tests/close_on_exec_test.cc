/*
 * Checks two ways of marking descriptors close-on-exec, a close_range path and a one-by-one path,
 * against one layout: an earlier pipe must stay inheritable, while a later pipe and a higher
 * duplicate of it must both be marked.
 */
#include "util/close_on_exec.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace quelby {
namespace {

bool closeOnExec(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(CloseOnExec, MarksEveryDescriptorFromTheFirstOnAndNoneBelow) {
  const struct {
    const char* name;
    std::function<Status(int)> mark;
  } cases[] = {
      {"close_range", MarkCloseOnExecFrom},
      {"one by one", MarkCloseOnExecOneByOne},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int below[2];
    int from[2];
    ASSERT_EQ(::pipe(below), 0);
    ASSERT_EQ(::pipe(from), 0);
    const int above = ::dup(from[1]);  // inheritable too, and numbered higher still
    ASSERT_GT(above, from[1]);
    // The later pipe's lowest number is the bound passed to the marker, and the next assertion
    // makes sure the earlier pipe lies wholly below it, so the two groups cannot overlap.
    const int first = std::min(from[0], from[1]);
    ASSERT_GT(first, std::max(below[0], below[1]));

    EXPECT_TRUE(c.mark(first).ok());

    EXPECT_TRUE(closeOnExec(from[0]));
    EXPECT_TRUE(closeOnExec(from[1]));
    EXPECT_TRUE(closeOnExec(above));
    EXPECT_FALSE(closeOnExec(below[0]));
    EXPECT_FALSE(closeOnExec(below[1]));
    for (int fd : {below[0], below[1], from[0], from[1], above}) ::close(fd);
  }
}

}  // namespace
}  // namespace quelby
