/*
 * Checks CleanPath on a table of cases and against a separate element-by-element cleaner on every
 * short path, then checks JoinClean on directory and name pairs. The reference cleaner splits on
 * '/' and keeps a stack of elements; CleanPath must give the same string on each input.
 */
#include "util/path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quelby {
namespace {

// The cleaner as the settings used to write it, element by element: the reference the one
// cleaner must agree with (the parser's own cleaner was written the other way, in place).
std::string cleanByElements(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    // Empty elements come from repeated, leading or trailing slashes; they and "." add nothing, so
    // "a//b/./c/" keeps only a, b and c.
    if (elem.empty() || elem == ".") continue;
    if (elem != "..") {
      kept.push_back(elem);
    } else if (!kept.empty() && kept.back() != "..") {
      // A ".." cancels the kept element before it unless that element is itself a ".."; "a/../.."
      // pops "a" and then, with nothing left to cancel, keeps "..".
      kept.pop_back();
    } else if (!rooted) {
      // At the root a ".." has nowhere to go and is dropped, so "/../a" gives "/a"; a relative
      // path must keep it.
      kept.push_back(elem);
    }
  }
  std::string out = rooted ? "/" : "";
  // Elements are rejoined with single slashes after the leading "/" when rooted; if nothing is
  // kept the result is ".".
  for (std::size_t k = 0; k < kept.size(); ++k) out.append(k ? "/" : "").append(kept[k]);
  return out.empty() ? "." : out;
}

TEST(CleanPath, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {".", "."},
      {"..", ".."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a/..", ".."},
      {"a//b/./c/", "a/b/c"},
      {"/a/b/../../..", "/"},
      {"...", "..."},
      {"a/.b/..c", "a/.b/..c"},
      {"./a", "a"},
      {"a/./../b", "b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << '"' << in << '"';
}

// Every path of up to eight characters over "/", ".", "a" and "b": both ways of cleaning agree.
TEST(CleanPath, AgreesWithTheElementwiseCleanerOnEveryShortPath) {
  constexpr std::string_view kAlphabet = "/.ab";
  std::vector<std::string> level = {""};
  // Each level holds every string of its length, so lengths 0 to 8 check 87381 paths; the length-9
  // strings built on the last pass are never checked.
  for (int length = 0; length <= 8; ++length) {
    std::vector<std::string> next;
    for (const std::string& p : level) {
      ASSERT_EQ(CleanPath(p), cleanByElements(p)) << '"' << p << '"';
      for (char c : kAlphabet) next.push_back(p + c);
    }
    level = std::move(next);
  }
}

TEST(JoinClean, Cases) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"/var/cache/quelby-agent-auditd", "settings.json",
       "/var/cache/quelby-agent-auditd/settings.json"},
      {"/data", "/etc/x.json", "/data/etc/x.json"},
      {"/data/", "other.json", "/data/other.json"},
      {"/data", "../x.json", "/x.json"},
      {"/data//a/./b", "c/", "/data/a/b/c"},
      {"", "settings.json", "settings.json"},
      {"/data", "", "/data"},
      {"", "", ""},
      {"/", "..", "/"},
      {"rel", "../../x", "../x"},
  };
  // The cases expect an absolute name to be appended under dir rather than replace it, a ".." to
  // climb out of dir after cleaning ("/data" + "../x.json" gives "/x.json"), and two empty inputs
  // to stay empty rather than become ".".
  for (const auto& c : cases) {
    EXPECT_EQ(JoinClean(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
}

}  // namespace
}  // namespace quelby
