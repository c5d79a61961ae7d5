// Reads the JSON that peers send: a stream reader that yields complete values one after another
// from bytes as they arrive, a value type that keeps what the wire carried (members in order
// with duplicates, numbers as their literal text), member lookup without regard to letter case,
// and strict decoding of single fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/status.h"

namespace quelby {

class JsonWriter;
struct JsonMember;

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  // String: the decoded content. Number: the literal exactly as received ("1.0", "-0", "1e3").
  std::string text;
  std::vector<JsonValue> items;     // Array
  std::vector<JsonMember> members;  // Object, in order, duplicates kept

  bool isNull() const { return kind == Kind::Null; }

  // Members of an object whose name equals `name` without regard to letter case, in order.
  std::vector<const JsonValue*> findAll(std::string_view name) const;
  // The last of them (the one that wins when a record is decoded), or nullptr.
  const JsonValue* find(std::string_view name) const;
};

// One member of an object. Declared apart so that JsonValue can hold a list of them (a pair of
// an incomplete type is not allowed in every standard library).
struct JsonMember {
  JsonMember(std::string name, JsonValue value)
      : first(std::move(name)), second(std::move(value)) {}
  std::string first;
  JsonValue second;
};

// "null", "bool", "number", "string", "array", "object".
std::string_view KindName(JsonValue::Kind kind);

// True when the two names are equal without regard to letter case (including the two non-ASCII
// letters that fold onto ASCII ones: the Kelvin sign and the long s).
bool EqualFoldNames(std::string_view a, std::string_view b);

// Writes `v` compactly in the system's byte form (strings re-escaped, numbers as received).
void WriteJsonValue(JsonWriter& w, const JsonValue& v);
std::string ToCompactJson(const JsonValue& v);

// Strict decoding of one field. Null leaves `out` unchanged, as an absent member does; any other
// value of the wrong JSON type fails with the mismatch's description and leaves `out` unchanged.
Status DecodeString(const JsonValue& v, std::string& out);
// Integers only: a fraction or an exponent, or a value out of range, does not fit.
Status DecodeInt64(const JsonValue& v, std::int64_t& out);
Status DecodeUint64(const JsonValue& v, std::uint64_t& out);

// Decodes every member of `obj` named `name` (any letter case) onto `out` in order, so the last
// one wins; fails with the first mismatch.
template <typename T, typename Decode>
Status DecodeMember(const JsonValue& obj, std::string_view name, T& out, Decode decode) {
  Status first;
  for (const JsonValue* m : obj.findAll(name)) {
    if (Status s = decode(*m, out); !s.ok() && first.ok()) first = std::move(s);
  }
  return first;
}

// Parses one whole document (whitespace around it allowed, nothing else).
Result<JsonValue> ParseJson(std::string_view text);

// Takes bytes from a stream and yields complete JSON values one after another, with any
// whitespace or none between them. Not safe for concurrent use.
class JsonStreamReader {
 public:
  enum class ReadState {
    Value,      // `out` holds the next value
    NeedMore,   // every byte so far is consumed; feed more
    End,        // the stream ended cleanly between values
    Truncated,  // the stream ended inside a value
    Bad,        // the bytes are not JSON; `error` says why (sticky)
  };

  JsonStreamReader();
  ~JsonStreamReader();
  JsonStreamReader(const JsonStreamReader&) = delete;
  JsonStreamReader& operator=(const JsonStreamReader&) = delete;

  void feed(std::string_view bytes);
  // No more bytes will come.
  void finish() { eof_ = true; }

  ReadState next(JsonValue& out, std::string& error);

  // Bytes of the value being read (those the parser took and those still waiting for it), once
  // `next` has asked for more; 0 between values. Lets a reader bound what one value may take.
  std::size_t partialBytes() const { return (started_ ? valueBytes_ : 0) + (buf_.size() - pos_); }

 private:
  // The parser refuses a \u escape of half a surrogate pair standing alone, which JSON's
  // grammar allows; such an escape is rewritten in place to \ufffd (the same length) before
  // the parser sees it, as it would decode to no character anyway.
  void scan();
  // Where the bytes still open to rewriting begin: the parser is handed only what lies before.
  std::size_t safeEnd() const;

  enum class ScanState { Outside, InString, Escape, Hex };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  struct Parser;
  std::unique_ptr<Parser> parser_;
  std::string buf_;
  std::size_t pos_ = 0;         // bytes of buf_ already handed to the parser
  bool started_ = false;        // the parser holds part of a value
  std::size_t valueBytes_ = 0;  // bytes the parser took for the value it holds
  bool eof_ = false;
  std::string badError_;

  std::size_t scanned_ = 0;  // bytes of buf_ the surrogate scan has looked at
  ScanState state_ = ScanState::Outside;
  std::size_t escapeAt_ = kNone;  // the backslash of the escape being read
  unsigned hexDigits_ = 0;
  unsigned codeUnit_ = 0;
  std::size_t highAt_ = kNone;  // a high-surrogate escape waiting for its low half
};

}  // namespace quelby
