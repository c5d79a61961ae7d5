// The settings example that the package ships names every member with its built-in value: it is
// compared with the record the program starts from, so that the two cannot drift apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "settings.h"
#include "support/agent_process.h"
#include "util/json_writer.h"

namespace quelby {
namespace {

namespace json = boost::json;

const std::string kExample = std::string(QUELBY_SOURCE_DIR) + "/packaging/settings.json.example";

std::vector<std::string> keysOf(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& m : o) keys.emplace_back(m.key());
  return keys;
}

// "syscall_dis" is a set: compared without its order.
json::array sorted(json::array a) {
  std::sort(a.begin(), a.end(), [](const json::value& l, const json::value& r) {
    return l.as_string() < r.as_string();
  });
  return a;
}

TEST(SettingsExample, NamesEveryMemberInOrderWithItsBuiltInValue) {
  std::string defaults;
  JsonWriter w(defaults);
  WriteSettingsJson(w, AuditdSettings{});
  json::object want = json::parse(defaults).as_object();
  json::object got = json::parse(testing::ReadFile(kExample)).as_object();

  EXPECT_EQ(keysOf(got), keysOf(want));
  ASSERT_TRUE(got.contains("syscall_dis") && got["syscall_dis"].is_array());
  got["syscall_dis"] = sorted(got["syscall_dis"].as_array());
  want["syscall_dis"] = sorted(want["syscall_dis"].as_array());
  EXPECT_EQ(json::serialize(got), json::serialize(want));

  // And a load takes it without a complaint.
  AuditdSettings loaded;
  EXPECT_TRUE(DecodeSettings(testing::ReadFile(kExample), loaded).ok());
}

}  // namespace
}  // namespace quelby
