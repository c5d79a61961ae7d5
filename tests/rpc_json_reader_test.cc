/*
 * Checks the JSON reader and the value helpers. The streaming reader is fed bytes in several chunk
 * sizes and must give the same compact values and the same final state however the input is split.
 * ParseJson must take exactly one document. Member lookup folds case, and the last duplicate wins.
 * The Decode functions accept only their own JSON type and describe a mismatch in fixed words.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json_reader.h"

namespace quelby {
namespace {

using ReadState = JsonStreamReader::ReadState;

// Feeds `input` in pieces of `chunk` bytes (0: all at once), then ends the stream, and returns
// the compact form of every value followed by the state that ended reading.
std::vector<std::string> readAll(const std::string& input, std::size_t chunk) {
  // The loop asks for a value before it feeds. New bytes go in only after the reader says
  // NeedMore, so every value boundary is met at every chunk offset.
  JsonStreamReader reader;
  std::vector<std::string> out;
  std::size_t off = 0;
  for (;;) {
    JsonValue v;
    std::string err;
    const ReadState s = reader.next(v, err);
    if (s == ReadState::Value) {
      out.push_back(ToCompactJson(v));
      continue;
    }
    if (s == ReadState::NeedMore) {
      // Once all input is in, finish() marks the end of the stream. The next call is then expected
      // to give End, Truncated or Bad instead of NeedMore, and that ends the loop.
      if (off >= input.size()) {
        reader.finish();
        continue;
      }
      // A chunk of 0 feeds the whole input in one piece. Otherwise the last piece is whatever
      // remains: 10 bytes in chunks of 3 go in as 3, 3, 3 and 1.
      const std::size_t n = chunk == 0 ? input.size() : std::min(chunk, input.size() - off);
      reader.feed(std::string_view(input).substr(off, n));
      off += n;
      continue;
    }
    // Any final state other than End or Truncated is recorded as <bad>.
    out.push_back(s == ReadState::End         ? "<end>"
                  : s == ReadState::Truncated ? "<truncated>"
                                              : "<bad>");
    return out;
  }
}

struct StreamCase {
  const char* name;
  std::string input;
  std::vector<std::string> expected;
};

TEST(RpcJsonStreamReader, YieldsValuesOneAfterAnotherWhateverTheChunking) {
  const std::string kFffd = "\xEF\xBF\xBD";
  const std::string kGrin = "\xF0\x9F\x98\x80";
  const std::vector<StreamCase> cases = {
      {"back to back", R"({"a":1}{"b":2})", {R"({"a":1})", R"({"b":2})", "<end>"}},
      {"whitespace between", " {\"a\":1} \r\n\t [2]\n", {R"({"a":1})", "[2]", "<end>"}},
      {"scalars split by space", "1 2.50 \"x\"", {"1", "2.50", R"("x")", "<end>"}},
      {"number at the very end", "[1]17", {"[1]", "17", "<end>"}},
      {"nothing at all", "", {"<end>"}},
      {"only whitespace", " \n ", {"<end>"}},
      {"cut inside an object", R"({"a":1}{"method":)", {R"({"a":1})", "<truncated>"}},
      {"cut inside a string", R"({"a":"xy)", {"<truncated>"}},
      {"not JSON", "hello\n", {"<bad>"}},
      {"value then garbage", R"({"a":1} }{)", {R"({"a":1})", "<bad>"}},
      {"duplicates and order kept", R"({"b":1,"a":2,"b":3})", {R"({"b":1,"a":2,"b":3})", "<end>"}},
      {"number literals kept",
       "[1.0,-0,1e3,12345678901234567890123]",
       {"[1.0,-0,1e3,12345678901234567890123]", "<end>"}},
      {"strings re-escaped",
       R"(["<&>", "\u2028", "\/"])",
       {R"(["\u003c\u0026\u003e","\u2028","/"])", "<end>"}},
      {"invalid UTF-8 becomes U+FFFD",
       "[\"a\xFF"
       "b\"]",
       {R"(["a\ufffdb"])", "<end>"}},
      // Half a surrogate pair alone is valid JSON that stands for no character: it reads as
      // U+FFFD (written back as its UTF-8 bytes).
      {"lone halves become U+FFFD",
       R"(["a\ud800b","\udc00","\uDBFF",{"\udfff":1}])",
       {"[\"a" + kFffd + "b\",\"" + kFffd + "\",\"" + kFffd + "\",{\"" + kFffd + "\":1}]",
        "<end>"}},
      {"a pair stays one character",
       R"(["\ud83d\ude00","\ud800\ud83d\ude00"])",
       {"[\"" + kGrin + "\",\"" + kFffd + kGrin + "\"]", "<end>"}},
      {"a high half before another escape",
       R"(["\ud800\n","\ud800\u0041","\"\ud800\"","\\ud800"])",
       {"[\"" + kFffd + R"(\n",")" + kFffd + R"(A","\")" + kFffd + R"(\"","\\ud800"])", "<end>"}},
      {"a high half where the stream ends", R"(["\ud800)", {"<truncated>"}},
  };
  // Each case runs whole, byte by byte and in threes. The single-byte and three-byte runs cut
  // through escapes and multi-byte sequences at many offsets.
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      EXPECT_EQ(readAll(c.input, chunk), c.expected) << c.name << " in chunks of " << chunk;
    }
  }
}

// Once Bad, the reader stays Bad. A well-formed document fed afterwards does not reset it, and err
// carries a description of the first failure.
TEST(RpcJsonStreamReader, BadJsonStaysBad) {
  JsonStreamReader reader;
  reader.feed("{\"a\" 1}");
  JsonValue v;
  std::string err;
  ASSERT_EQ(reader.next(v, err), ReadState::Bad);
  EXPECT_FALSE(err.empty());
  reader.feed(R"({"a":1})");
  EXPECT_EQ(reader.next(v, err), ReadState::Bad);
}

// find returns the last member whose name matches in any case, and findAll returns all of them.
// The id/idx check shows that the whole name must match, not just a prefix.
TEST(RpcJsonValue, MemberNamesMatchWithoutRegardToCaseAndTheLastWins) {
  auto v = ParseJson(R"({"Method":"a","METHOD":"b","id":1,"other":2})");
  ASSERT_TRUE(v.ok()) << v.message();
  ASSERT_NE(v->find("method"), nullptr);
  EXPECT_EQ(v->find("method")->text, "b");
  EXPECT_EQ(v->findAll("mEtHoD").size(), 2u);
  EXPECT_EQ(v->find("ID")->text, "1");
  EXPECT_EQ(v->find("params"), nullptr);
  // The Kelvin sign folds onto k, the long s onto s.
  auto k = ParseJson(
      "{\"\xE2\x84\xAA"
      "ey\":1,\"\xC5\xBF"
      "ource\":2}");
  ASSERT_TRUE(k.ok()) << k.message();
  EXPECT_NE(k->find("key"), nullptr);
  EXPECT_NE(k->find("SOURCE"), nullptr);
  EXPECT_FALSE(EqualFoldNames("id", "idx"));
}

struct DecodeCase {
  const char* json;
  bool fitsString;
  bool fitsInt64;
  bool fitsUint64;
};

// A decode succeeds only when the JSON type and the number's written form fit the target. 7.0 and
// 7e0 fail both integer decodes although their value is whole, and 9223372036854775808 fits only
// uint64.
TEST(RpcJsonValue, FieldsDecodeOnlyFromTheirOwnJsonType) {
  const std::vector<DecodeCase> cases = {
      {R"("text")", true, false, false},
      {"7", false, true, true},
      {"-7", false, true, false},
      {"7.0", false, false, false},
      {"7e0", false, false, false},
      {"9223372036854775807", false, true, true},
      {"9223372036854775808", false, false, true},
      {"18446744073709551616", false, false, false},
      {"true", false, false, false},
      {"[]", false, false, false},
      {"{}", false, false, false},
      {"null", true, true, true},  // null is no value: the field keeps what it had
  };
  // Each target starts with a value already in it. This lets the null case show that a successful
  // decode of null leaves the string and the signed integer untouched.
  for (const auto& c : cases) {
    auto v = ParseJson(c.json);
    ASSERT_TRUE(v.ok()) << c.json << ": " << v.message();
    std::string s = "kept";
    std::int64_t i = 42;
    std::uint64_t u = 42;
    EXPECT_EQ(DecodeString(*v, s).ok(), c.fitsString) << c.json;
    EXPECT_EQ(DecodeInt64(*v, i).ok(), c.fitsInt64) << c.json;
    EXPECT_EQ(DecodeUint64(*v, u).ok(), c.fitsUint64) << c.json;
    if (v->isNull()) {
      EXPECT_EQ(s, "kept");
      EXPECT_EQ(i, 42);
    }
  }
  // The most negative int64 is accepted, so the lower bound is inclusive.
  auto big = ParseJson("-9223372036854775808");
  ASSERT_TRUE(big.ok()) << big.message();
  std::int64_t i = 0;
  ASSERT_TRUE(DecodeInt64(*big, i).ok());
  EXPECT_EQ(i, INT64_MIN);
}

// The mismatch's text goes back to the peer in a reply's "error", so its wording is fixed.
TEST(RpcJsonValue, AMismatchSaysWhatCameAndWhatWasWanted) {
  // A number is named as written (7.50, 1e3, -1), while other kinds are named only by their JSON
  // type.
  std::string s;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  EXPECT_EQ(DecodeString(*ParseJson("7.50"), s),
            Status::Error("json: cannot decode number 7.50 into string"));
  EXPECT_EQ(DecodeInt64(*ParseJson("1e3"), i),
            Status::Error("json: cannot decode number 1e3 into int64"));
  EXPECT_EQ(DecodeUint64(*ParseJson("-1"), u),
            Status::Error("json: cannot decode number -1 into uint64"));
  EXPECT_EQ(DecodeInt64(*ParseJson(R"("7")"), i),
            Status::Error("json: cannot decode string into int64"));
  EXPECT_EQ(DecodeUint64(*ParseJson("[1]"), u),
            Status::Error("json: cannot decode array into uint64"));
}

// DecodeMember goes through every member whose name matches "method" in any case. "a" is decoded,
// while 5 and true do not fit a string. The first of those failures is returned, and method keeps
// "a". An absent member returns Ok and leaves the target alone.
TEST(RpcJsonValue, ADuplicateOfTheWrongTypeSpoilsTheMember) {
  auto v = ParseJson(R"({"method":"a","METHOD":5,"Method":true})");
  ASSERT_TRUE(v.ok()) << v.message();
  std::string method;
  // The first mismatch is the one reported; the members that fit are still decoded.
  EXPECT_EQ(DecodeMember(*v, "method", method, DecodeString),
            Status::Error("json: cannot decode number 5 into string"));
  EXPECT_EQ(method, "a");
  EXPECT_EQ(DecodeMember(*v, "absent", method, DecodeString), Status::Ok());
}

// Trailing values, empty input and a cut document each get a fixed message. Other malformed input
// only needs some non-empty message.
TEST(RpcJsonValue, ParseJsonWantsExactlyOneDocument) {
  EXPECT_TRUE(ParseJson(" {} \n").ok());
  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {"{} {}", "invalid character after top-level value"},
      {"{", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(ParseJson(c.text).status(), Status::Error(c.error)) << c.text;
  // Bytes that are not JSON fail with the reader's own description.
  const auto bad = ParseJson("{]");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.message().empty());
}

}  // namespace
}  // namespace quelby
