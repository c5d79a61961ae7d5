/*
 * Tests how the four UID range bounds are read from a login-definitions file, and the cache that
 * reads that file only once. A default record holds four fallback bounds, and each one is flagged
 * as a fallback. A line replaces a bound and clears its flag only when it has exactly two fields:
 * the key in exact case and a decimal value that fits a signed 32-bit integer. A line longer than
 * the limit stops the reading with an error, but values read before it are kept. The cache reads
 * on its first Get and gives any error only to that first caller; later callers get the same ids
 * without the error.
 */
#include "system.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace quelby {
namespace {

// Builds the record expected when only UID_MIN was accepted: the other three bounds keep their
// fallback values and flags, while UID_MIN takes v and loses its fallback flag.
OsAccountIds withUidMin(std::int32_t v) {
  auto ids = DefaultOsAccountIds();
  ids.UidMin = v;
  ids.UidMinIsFallback = false;
  return ids;
}

// Truncating lets each case in a loop replace the file left by the previous case. Binary mode
// keeps "\r\n" byte for byte.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// These are the values used when nothing is read, so all four fallback flags must be set.
TEST(OsAccountIds, Fallbacks) {
  const auto ids = DefaultOsAccountIds();
  EXPECT_EQ(ids.SysUidMin, 100);
  EXPECT_EQ(ids.SysUidMax, 999);
  EXPECT_EQ(ids.UidMin, 1000);
  EXPECT_EQ(ids.UidMax, 60000);
  EXPECT_TRUE(ids.SysUidMinIsFallback && ids.SysUidMaxIsFallback && ids.UidMinIsFallback &&
              ids.UidMaxIsFallback);
}

TEST(OsAccountIds, ReadsTheLoginDefinitions) {
  struct Case {
    std::string name;
    std::string content;
    OsAccountIds expected;
  };
  // The record expected when all four keys are accepted. GID_MIN, MAIL_DIR, the comment and the
  // blank line leave it unchanged.
  auto all = DefaultOsAccountIds();
  all.SysUidMin = 201;
  all.SysUidMax = 499;
  all.UidMin = 500;
  all.UidMax = 29999;
  all.SysUidMinIsFallback = all.SysUidMaxIsFallback = all.UidMinIsFallback = all.UidMaxIsFallback =
      false;
  // A rejected line leaves the bound at its fallback and sets no error. Traced: "2147483648" is
  // one past the largest signed 32-bit value, so it is rejected, while "-2147483648" is the
  // smallest and is accepted. Multi-byte spaces split fields, but a lone 0xA0 byte does not. A
  // later valid line overwrites an earlier one, and a later invalid line is ignored.
  const std::vector<Case> cases = {
      {"one key", "UID_MIN 500\n", withUidMin(500)},
      {"all four among other lines",
       "# comment\n\nMAIL_DIR /var/mail\nSYS_UID_MIN 201\nSYS_UID_MAX\t499\nUID_MIN   500\n"
       "UID_MAX 29999\nGID_MIN 1000\n",
       all},
      {"trailing comment makes three fields", "UID_MIN 500 # lower bound\n", DefaultOsAccountIds()},
      {"key in another case", "uid_min 500\n", DefaultOsAccountIds()},
      {"hexadecimal value", "UID_MIN 0x1f4\n", DefaultOsAccountIds()},
      {"beyond 32 bits", "UID_MIN 99999999999\n", DefaultOsAccountIds()},
      {"just past the signed 32-bit range", "UID_MIN 2147483648\n", DefaultOsAccountIds()},
      {"largest 32-bit value", "UID_MIN 2147483647\n", withUidMin(2147483647)},
      {"smallest 32-bit value", "UID_MIN -2147483648\n", withUidMin(-2147483648)},
      {"negative", "UID_MIN -5\n", withUidMin(-5)},
      {"explicit plus", "UID_MIN +1000\n", withUidMin(1000)},
      {"leading zeros", "UID_MIN 000500\n", withUidMin(500)},
      {"sign alone", "UID_MIN +\n", DefaultOsAccountIds()},
      {"digits then letters", "UID_MIN 500x\n", DefaultOsAccountIds()},
      {"tabs", "\tUID_MIN\t\t500\t\n", withUidMin(500)},
      {"carriage return before the line feed", "UID_MIN 500\r\n", withUidMin(500)},
      {"last line without a line feed", "UID_MAX 1\nUID_MIN 500",
       [] {
         auto ids = withUidMin(500);
         ids.UidMax = 1;
         ids.UidMaxIsFallback = false;
         return ids;
       }()},
      {"no-break space separates fields",
       "UID_MIN\xC2\xA0"
       "500\n",
       withUidMin(500)},
      {"ideographic space separates fields",
       "UID_MIN\xE3\x80\x80"
       "500\n",
       withUidMin(500)},
      {"a lone invalid byte is no separator",
       "UID_MIN\xA0"
       "500\n",
       DefaultOsAccountIds()},
      {"the later valid line wins", "UID_MIN 500\nUID_MIN 600\n", withUidMin(600)},
      {"an invalid later line does not undo", "UID_MIN 500\nUID_MIN abc\n", withUidMin(500)},
      {"empty file", "", DefaultOsAccountIds()},
  };
  // One directory serves every case, each overwriting the same file name.
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir.file("login.defs"), c.content);
    const auto r = ReadOsAccountIds(dir.file("login.defs"));
    EXPECT_EQ(r.ids, c.expected);
    // Rejected values are never reported as errors; only failing to read the file is.
    EXPECT_FALSE(r.error.has_value());
  }
}

// The limit is 65535 bytes per line, not counting the line feed. At 65535 bytes the UID_MAX line
// after it is still read. At 65536 bytes reading stops with an error, so UID_MAX keeps its
// fallback but UID_MIN 500 from before is kept.
TEST(OsAccountIds, OverlongLineEndsTheReadingAndKeepsWhatCameBefore) {
  TempDir dir;
  const std::string path = dir.file("login.defs");
  writeFile(path, "UID_MIN 500\n" + std::string(65535, '#') + "\nUID_MAX 7\n");
  auto r = ReadOsAccountIds(path);  // 65535 bytes is still a line
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.ids.UidMax, 7);

  writeFile(path, "UID_MIN 500\n" + std::string(65536, '#') + "\nUID_MAX 7\n");
  r = ReadOsAccountIds(path);
  EXPECT_TRUE(r.error.has_value());
  EXPECT_EQ(r.ids, withUidMin(500));

  // 65534 '#' bytes plus '\r' make 65535, which still fits.
  writeFile(path, "UID_MIN 500\n" + std::string(65534, '#') + "\r\nUID_MAX 7\n");
  r = ReadOsAccountIds(path);  // the carriage return counts until it is dropped
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.ids.UidMax, 7);
}

TEST(OsAccountIds, MissingFileGivesFallbacksWithTheErrorOnce) {
  TempDir dir;
  // The cache remembers the outcome of its first read even when opening the file failed. The error
  // text is the system message for a missing file.
  OsAccountIdsCache cache(dir.file("absent"));
  const auto first = cache.Get();
  EXPECT_EQ(first.ids, DefaultOsAccountIds());
  ASSERT_TRUE(first.error.has_value());
  EXPECT_NE(first.error->find("No such file"), std::string::npos) << *first.error;
  writeFile(dir.file("absent"), "UID_MIN 500\n");  // not tried again
  const auto later = cache.Get();
  EXPECT_EQ(later.ids, DefaultOsAccountIds());
  // The error goes only to the caller that triggered the read.
  EXPECT_FALSE(later.error.has_value());
}

TEST(OsAccountIds, ReadOnceEvenWhenFirstCallersRace) {
  TempDir dir;
  // The overlong last line makes the read fail after UID_MIN 500 was taken, so exactly one error
  // shows how many reads happened.
  writeFile(dir.file("login.defs"), "UID_MIN 500\n" + std::string(70000, '#'));
  OsAccountIdsCache cache(dir.file("login.defs"));
  std::vector<OsAccountIdsResult> results(8);
  {
    std::vector<std::jthread> threads;
    threads.reserve(results.size());
    for (auto& r : results) threads.emplace_back([&cache, &r] { r = cache.Get(); });
  }
  int withError = 0;
  for (const auto& r : results) {
    EXPECT_EQ(r.ids, withUidMin(500));
    withError += r.error.has_value();
  }
  EXPECT_EQ(withError, 1);  // the one reading; the others wait and get the cached record
  // Changing the file after the first read has no effect, since the cache never reads again.
  writeFile(dir.file("login.defs"), "UID_MIN 700\n");
  EXPECT_EQ(cache.Get().ids, withUidMin(500));
}

}  // namespace
}  // namespace quelby
