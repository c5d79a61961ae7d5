#include "util/json_reader.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <charconv>
#include <limits>

#include "util/json_writer.h"

namespace quelby {
namespace {

using boost::json::error_code;
using boost::json::string_view;

// Builds a JsonValue from parser events. Containers are linked by pointers on a stack: an open
// container is always the last child of its parent, and a parent only gains children while that
// child is closed, so the pointers stay valid.
class ValueBuilder {
 public:
  // basic_parser asks the handler for these limits; the largest size_t leaves sizes bounded only
  // by memory.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  JsonValue take() {
    JsonValue v = std::move(root_);
    root_ = JsonValue{};
    stack_.clear();
    return v;
  }

  // Starts from an empty root and stack, so nothing from an earlier document carries over.
  bool on_document_begin(error_code&) {
    root_ = JsonValue{};
    stack_.clear();
    return true;
  }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) {
    stack_.push_back(&place(JsonValue::Kind::Object));
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    stack_.pop_back();
    return true;
  }
  bool on_array_begin(error_code&) {
    stack_.push_back(&place(JsonValue::Kind::Array));
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    stack_.pop_back();
    return true;
  }

  // A key may come in parts; key_ gathers them until place() moves it into the member for the
  // value that follows.
  bool on_key_part(string_view s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    place(JsonValue::Kind::String).text = std::move(part_);
    // The clear is needed: a moved-from std::string is valid but unspecified, and part_ must start
    // empty for the next string or number.
    part_.clear();
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  // Numbers keep their literal text, not the parsed value, so 1.0 stays "1.0" and long integers
  // keep every digit; the Decode functions parse it when asked.
  bool on_int64(std::int64_t, string_view s, error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, string_view s, error_code&) { return number(s); }
  bool on_double(double, string_view s, error_code&) { return number(s); }
  bool on_bool(bool b, error_code&) {
    place(JsonValue::Kind::Bool).boolean = b;
    return true;
  }
  bool on_null(error_code&) {
    place(JsonValue::Kind::Null);
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  bool number(string_view s) {
    part_.append(s.data(), s.size());
    place(JsonValue::Kind::Number).text = std::move(part_);
    part_.clear();
    return true;
  }

  // Creates the slot for a new value: the root when no container is open, a new element of the
  // open array, or a new member of the open object under the gathered key, so duplicate keys stay
  // separate members in order.
  JsonValue& place(JsonValue::Kind kind) {
    JsonValue* slot = nullptr;
    if (stack_.empty()) {
      slot = &root_;
    } else if (JsonValue* top = stack_.back(); top->kind == JsonValue::Kind::Array) {
      slot = &top->items.emplace_back();
    } else {
      top->members.emplace_back(std::move(key_), JsonValue{});
      key_.clear();
      slot = &top->members.back().second;
    }
    slot->kind = kind;
    return *slot;
  }

  JsonValue root_;
  std::vector<JsonValue*> stack_;
  std::string key_;
  std::string part_;
};

boost::json::parse_options readerOptions() {
  boost::json::parse_options opt;
  // Peers may nest ids and params deeply and send strings with stray bytes; both are still JSON
  // values to decode, not broken streams (stray bytes are written back as \ufffd).
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;
  return opt;
}

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Folds one name for comparison: ASCII letters to lower case, and the Kelvin sign (E2 84 AA)
// and the long s (C5 BF) to "k" and "s", the only other letters whose simple case folding lands
// on ASCII.
std::string foldName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0xE2 && s.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else if (c == 0xC5 && s.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// A fraction or exponent makes a literal non-integer even when its value is whole: 2.0 and 1e2 are
// refused for integer targets.
bool isIntegerLiteral(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

// For example, 1.5 into int64 gives "json: cannot decode number 1.5 into int64"; other kinds give
// only the kind name.
std::string mismatch(const JsonValue& v, std::string_view target) {
  std::string msg = "json: cannot decode ";
  msg.append(KindName(v.kind));
  if (v.kind == JsonValue::Kind::Number) {
    msg.push_back(' ');
    msg.append(v.text);
  }
  msg.append(" into ");
  msg.append(target);
  return msg;
}

template <typename I>
Status decodeInteger(const JsonValue& v, I& out, std::string_view target) {
  // A null leaves out as it was and succeeds, as DecodeString does.
  if (v.isNull()) return Status::Ok();
  if (v.kind != JsonValue::Kind::Number || !isIntegerLiteral(v.text)) {
    return Status::Error(mismatch(v, target));
  }
  I value{};
  const char* end = v.text.data() + v.text.size();
  auto [ptr, ec] = std::from_chars(v.text.data(), end, value);
  // from_chars reports result_out_of_range on overflow, so 9223372036854775808 into int64 fails
  // with the same message.
  if (ec != std::errc{} || ptr != end) return Status::Error(mismatch(v, target));
  out = value;
  return Status::Ok();
}

}  // namespace

std::string_view KindName(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Bool:
      return "bool";
    case JsonValue::Kind::Number:
      return "number";
    case JsonValue::Kind::String:
      return "string";
    case JsonValue::Kind::Array:
      return "array";
    case JsonValue::Kind::Object:
      return "object";
  }
  return "value";
}

bool EqualFoldNames(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return foldName(a) == foldName(b);
}

std::vector<const JsonValue*> JsonValue::findAll(std::string_view name) const {
  std::vector<const JsonValue*> found;
  if (kind != Kind::Object) return found;
  const std::string folded = foldName(name);
  // Keys match byte for byte or after foldName, in member order, so every duplicate comes back.
  for (const auto& [key, value] : members) {
    if (key == name || foldName(key) == folded) found.push_back(&value);
  }
  return found;
}

const JsonValue* JsonValue::find(std::string_view name) const {
  auto all = findAll(name);
  // The last match wins: in {"id":1,"ID":2}, find("id") returns the 2.
  return all.empty() ? nullptr : all.back();
}

void WriteJsonValue(JsonWriter& w, const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null:
      w.null();
      break;
    case JsonValue::Kind::Bool:
      w.boolean(v.boolean);
      break;
    case JsonValue::Kind::Number:
      w.raw(v.text);
      break;
    case JsonValue::Kind::String:
      w.string(v.text);
      break;
    case JsonValue::Kind::Array:
      w.beginArray();
      for (const auto& item : v.items) WriteJsonValue(w, item);
      w.endArray();
      break;
    case JsonValue::Kind::Object:
      w.beginObject();
      for (const auto& [key, value] : v.members) {
        w.key(key);
        WriteJsonValue(w, value);
      }
      w.endObject();
      break;
  }
}

std::string ToCompactJson(const JsonValue& v) {
  std::string out;
  JsonWriter w(out);
  WriteJsonValue(w, v);
  return out;
}

Status DecodeString(const JsonValue& v, std::string& out) {
  if (v.isNull()) return Status::Ok();
  if (v.kind != JsonValue::Kind::String) return Status::Error(mismatch(v, "string"));
  out = v.text;
  return Status::Ok();
}

Status DecodeInt64(const JsonValue& v, std::int64_t& out) {
  return decodeInteger(v, out, "int64");
}

Status DecodeUint64(const JsonValue& v, std::uint64_t& out) {
  // from_chars accepts no sign for unsigned types, so "-1" is refused here as it should be.
  return decodeInteger(v, out, "uint64");
}

// Needs one value followed only by whitespace: "1 2" fails on the second value, and empty or
// all-whitespace input gives unexpected end.
Result<JsonValue> ParseJson(std::string_view text) {
  JsonStreamReader reader;
  reader.feed(text);
  reader.finish();
  JsonValue v;
  std::string err;
  auto state = reader.next(v, err);
  if (state != JsonStreamReader::ReadState::Value) {
    return Status::Error(
        state == JsonStreamReader::ReadState::Bad ? err : "unexpected end of JSON input");
  }
  JsonValue extra;
  state = reader.next(extra, err);
  if (state != JsonStreamReader::ReadState::End) {
    return Status::Error("invalid character after top-level value");
  }
  return v;
}

struct JsonStreamReader::Parser {
  Parser() : p(readerOptions()) {}
  boost::json::basic_parser<ValueBuilder> p;
};

JsonStreamReader::JsonStreamReader() : parser_(std::make_unique<Parser>()) {}
// Defaulted here, where Parser is complete, so the unique_ptr can delete it.
JsonStreamReader::~JsonStreamReader() = default;

void JsonStreamReader::feed(std::string_view bytes) {
  // Drop what the parser has consumed before growing the buffer.
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    // For example, pos_ 60 of 100 bytes: the 60 consumed bytes are erased and scanned_ and the
    // pending offsets move down by 60.
    const std::size_t dropped = pos_;
    buf_.erase(0, dropped);
    pos_ = 0;
    scanned_ -= dropped;
    if (escapeAt_ != kNone) escapeAt_ -= dropped;
    if (highAt_ != kNone) highAt_ -= dropped;
  }
  buf_.append(bytes);
  scan();
}

namespace {

bool isHighSurrogate(unsigned u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(unsigned u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `at` is the backslash of a six-byte \uXXXX escape.
void replaceWithReplacementCharacter(std::string& buf, std::size_t at) {
  // The escape keeps its six bytes, so scanned_ and every later offset still point at the same
  // bytes.
  buf.replace(at + 2, 4, "fffd");
}

}  // namespace

// Walks each new byte once, tracking string and escape state. A lone low half is rewritten at
// once; a high half waits at highAt_ until what follows shows whether a low half completes it.
void JsonStreamReader::scan() {
  // A high half with anything but an escape right after it stands alone.
  auto settleHigh = [this] {
    if (highAt_ == kNone) return;
    replaceWithReplacementCharacter(buf_, highAt_);
    highAt_ = kNone;
  };
  for (; scanned_ < buf_.size(); ++scanned_) {
    const char c = buf_[scanned_];
    switch (state_) {
      case ScanState::Outside:
        if (c == '"') state_ = ScanState::InString;
        break;
      case ScanState::InString:
        if (c == '\\') {
          escapeAt_ = scanned_;
          state_ = ScanState::Escape;
          break;
        }
        settleHigh();
        if (c == '"') state_ = ScanState::Outside;
        break;
      case ScanState::Escape:
        if (c == 'u') {
          hexDigits_ = 0;
          codeUnit_ = 0;
          state_ = ScanState::Hex;
        } else {
          settleHigh();
          escapeAt_ = kNone;
          state_ = ScanState::InString;
        }
        break;
      case ScanState::Hex: {
        const int v = hexValue(c);
        if (v < 0) {
          // Not JSON: the parser reports it; only a waiting high half is settled.
          settleHigh();
          escapeAt_ = kNone;
          state_ = c == '"' ? ScanState::Outside : ScanState::InString;
          break;
        }
        codeUnit_ = codeUnit_ * 16 + static_cast<unsigned>(v);
        if (++hexDigits_ < 4) break;
        if (highAt_ != kNone && isLowSurrogate(codeUnit_)) {
          highAt_ = kNone;  // a proper pair
        } else {
          settleHigh();
          // A high half right after another: settleHigh has just rewritten the first, and this one
          // now waits.
          if (isHighSurrogate(codeUnit_)) {
            highAt_ = escapeAt_;
          } else if (isLowSurrogate(codeUnit_)) {
            replaceWithReplacementCharacter(buf_, escapeAt_);
          }
        }
        escapeAt_ = kNone;
        state_ = ScanState::InString;
        break;
      }
    }
  }
  // At the end of input a waiting high half has nothing left to pair with.
  if (eof_) settleHigh();
}

// The parser gets bytes only up to the first escape scan may still rewrite: a waiting high half or
// an unfinished escape. Once input has ended, every byte is final.
std::size_t JsonStreamReader::safeEnd() const {
  if (eof_) return buf_.size();
  std::size_t end = scanned_;
  if (highAt_ != kNone) end = std::min(end, highAt_);
  if (escapeAt_ != kNone) end = std::min(end, escapeAt_);
  return end;
}

JsonStreamReader::ReadState JsonStreamReader::next(JsonValue& out, std::string& error) {
  // An error is kept: every later call returns the same message.
  if (!badError_.empty()) {
    error = badError_;
    return ReadState::Bad;
  }
  auto& p = parser_->p;
  if (eof_) scan();  // settles a high half left waiting at the very end
  const std::size_t end = safeEnd();
  // Whitespace before a value is skipped, so whitespace after the last value ends in End rather
  // than Truncated.
  if (!started_) {
    while (pos_ < end && isJsonSpace(buf_[pos_])) ++pos_;
  }
  error_code ec;
  if (pos_ < end) {
    if (!started_) valueBytes_ = 0;
    started_ = true;
    const std::size_t taken = p.write_some(true, buf_.data() + pos_, end - pos_, ec);
    pos_ += taken;
    valueBytes_ += taken;
  } else if (!eof_) {
    return ReadState::NeedMore;
  }
  if (!ec && !p.done() && eof_ && started_) {
    // A number at the very end is complete only once the parser knows nothing follows.
    p.write_some(false, buf_.data() + pos_, 0, ec);
    // Incomplete here means input ended inside a value, e.g. {"a": , which is Truncated rather
    // than Bad.
    if (ec == boost::json::error::incomplete) return ReadState::Truncated;
  }
  if (ec) {
    badError_ = ec.message();
    error = badError_;
    return ReadState::Bad;
  }
  if (p.done()) {
    // Builder and parser start afresh, and started_ clears so the next call skips leading
    // whitespace again.
    out = p.handler().take();
    p.reset();
    started_ = false;
    return ReadState::Value;
  }
  if (!eof_) return ReadState::NeedMore;
  // At the end of input, a begun value is Truncated and nothing begun is End.
  return started_ ? ReadState::Truncated : ReadState::End;
}

}  // namespace quelby
