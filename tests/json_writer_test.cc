/*
 * Checks the JSON output helpers byte for byte: how AppendJsonString quotes and escapes text,
 * where JsonWriter puts commas in nested objects and arrays, and how AppendJsonDouble formats
 * numbers and refuses non-finite ones. Each check appends to its own std::string and compares the
 * result with the exact expected text.
 */
#include "util/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace quelby {
namespace {

// One row of the escape table: the input bytes, the exact quoted output, and a label printed when
// the row fails.
struct EscapeCase {
  const char* what;
  std::string in;
  std::string want;
};

TEST(JsonStringEscapes, WritesTheExactBytes) {
  const EscapeCase cases[] = {
      EscapeCase{"plain ascii and slash", "/srv/www/index.php", R"("/srv/www/index.php")"},
      EscapeCase{"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      EscapeCase{"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      EscapeCase{"other control bytes", std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      EscapeCase{"html characters", "<a&b>", R"("\u003ca\u0026b\u003e")"},
      EscapeCase{"delete stays", "\x7f", "\"\x7f\""},
      EscapeCase{"valid multibyte kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                 "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      EscapeCase{"line and paragraph separators", "\xe2\x80\xa8x\xe2\x80\xa9",
                 R"("\u2028x\u2029")"},
      EscapeCase{"each invalid byte replaced", "\xca\xfe", R"("\ufffd\ufffd")"},
      EscapeCase{"truncated sequence", "a\xe2\x82", R"("a\ufffd\ufffd")"},
      EscapeCase{"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      EscapeCase{"surrogate half", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      EscapeCase{"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      EscapeCase{"empty", "", R"("")"}};
  for (const EscapeCase& c : cases) {
    // A fresh string per row, because AppendJsonString appends rather than replaces.
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.what;
  }
}

// The calls chain with no separators given, so the writer places commas itself: only between
// siblings, never after a key, and none inside the empty object.
TEST(JsonWriter, PlacesCommasInNestedContainers) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("commands").beginArray();
  w.beginObject().key("@timestamp").int64(1718035200123).key("ok").boolean(true).endObject();
  // The uint64 value is the largest 64-bit unsigned number and must come out in all its digits.
  w.beginObject().key("n").null().key("u").uint64(18446744073709551615ull).endObject();
  w.endArray();
  w.key("empty").beginObject().endObject();
  w.key("list").beginArray().int64(-1).string("x").endArray();
  w.endObject();
  EXPECT_EQ(
      out,
      R"({"commands":[{"@timestamp":1718035200123,"ok":true},{"n":null,"u":18446744073709551615}],"empty":{},"list":[-1,"x"]})");
}

TEST(JsonWriter, DoublesUseShortestFormAndRejectNonFinite) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0"},      {12.5, "12.5"}, {100, "100"},         {0.1, "0.1"},
      {1e21, "1e+21"}, {1e-7, "1e-7"}, {-2.5e-9, "-2.5e-9"}, {123456789.125, "123456789.125"}};
  // Shortest form: 100 has no exponent and no fraction, 1e21 comes out as 1e+21, and 1e-7 keeps
  // its exponent form.
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonDouble(out, c.v));
    EXPECT_EQ(out, c.want) << c.v;
  }
  // One string is shared by both refused values, so the final check shows a refused value appends
  // nothing.
  std::string out;
  EXPECT_FALSE(AppendJsonDouble(out, std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(AppendJsonDouble(out, std::nan("")));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace quelby
