#include "util/open_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/dir_route_name.h"
#include "support/temp_dir.h"
#include "util/os_error.h"

namespace quelby {
namespace {

namespace fs = std::filesystem;

// Each case runs by every route: openat2, the component walk, and the one the system picks.
class NoFollowPath : public ::testing::TestWithParam<DirResolve> {
 protected:
  void SetUp() override {
    if (GetParam() == DirResolve::Openat2 && !HaveOpenat2()) {
      GTEST_SKIP() << "the kernel has no openat2";
    }
    fs::create_directories(dir_.file("real/a/b/c"));
    fs::create_directories(outside_.file("a/b/c"));
    std::ofstream(dir_.file("real/file")) << "x";
  }

  Result<UniqueFd> open(const std::string& path) const {
    return OpenDirectoryNoFollow(path, GetParam());
  }

  // dir_.file(name) relative to the working directory ("../../tmp/..." or the like). Only the
  // temporary directory is made relative: std::filesystem::relative would resolve links in
  // `name`.
  std::string relative(const std::string& name) const {
    return fs::relative(dir_.path(), fs::current_path()).string() + "/" + name;
  }

  TempDir dir_;
  TempDir outside_;  // where a planted link points
};

INSTANTIATE_TEST_SUITE_P(Routes, NoFollowPath,
                         ::testing::Values(DirResolve::Best, DirResolve::Openat2, DirResolve::Walk),
                         testing::DirRouteName);

TEST_P(NoFollowPath, OpensTheDirectoryThePathNames) {
  const std::string nested = dir_.file("real/a/b/c");
  const struct {
    std::string path;
    std::string names;  // the directory it must open
  } cases[] = {
      {nested, nested},
      {dir_.path() + "//real/./a/b/../b/c/", nested},
      {relative("real/a/b/c"), nested},
      {"/", "/"},
      {".", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Result<UniqueFd> fd = open(c.path);
    ASSERT_TRUE(fd.ok()) << fd.message();
    struct stat got {};
    struct stat want {};
    ASSERT_EQ(::fstat(fd->get(), &got), 0);
    ASSERT_EQ(::stat(c.names.c_str(), &want), 0);
    EXPECT_EQ(got.st_dev, want.st_dev);
    EXPECT_EQ(got.st_ino, want.st_ino);
    EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(fd->get(), F_GETFL) & O_PATH, 0);
  }
}

TEST_P(NoFollowPath, ALinkAnywhereInThePathFails) {
  fs::create_directory_symlink(outside_.path(), dir_.file("top"));
  fs::create_directory_symlink(outside_.file("a"), dir_.file("real/mid"));
  fs::create_directory_symlink(outside_.file("a/b/c"), dir_.file("real/a/b/last"));
  fs::create_directory_symlink("a", dir_.file("real/sibling"));  // stays inside the tree
  fs::create_directory_symlink(outside_.file("gone"), dir_.file("real/dangling"));
  const struct {
    std::string path;
    std::string link;  // the component that is a link
  } cases[] = {
      {dir_.file("top/a/b/c"), dir_.file("top")},
      {dir_.file("real/mid/b/c"), dir_.file("real/mid")},
      {dir_.file("real/a/b/last"), dir_.file("real/a/b/last")},
      {dir_.file("real/sibling/b"), dir_.file("real/sibling")},
      {dir_.file("real/dangling"), dir_.file("real/dangling")},
      {dir_.file("real/dangling/x"), dir_.file("real/dangling")},
      {relative("real/mid/b"), relative("real/mid")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Result<UniqueFd> fd = open(c.path);
    ASSERT_FALSE(fd.ok());
    // The same words by every route, naming the link: what the log shows an administrator.
    EXPECT_EQ(fd.message(), c.link + " is a symbolic link");
  }
}

TEST_P(NoFollowPath, MissingOrNonDirectoryComponentsFailWithTheSystemsReason) {
  const struct {
    std::string path;
    int err;
  } cases[] = {
      {dir_.file("real/none"), ENOENT},
      {dir_.file("real/none/a"), ENOENT},
      {dir_.file("real/file"), ENOTDIR},
      {dir_.file("real/file/a"), ENOTDIR},
      {"", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Result<UniqueFd> fd = open(c.path);
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.message(), OsErrorMessage(c.err));
  }
}

}  // namespace
}  // namespace quelby
