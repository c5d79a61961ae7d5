/*
 * Turns parsed values back into compact text by walking them recursively into JsonWriter, with
 * arrays and object members in stored order, and finds object members by name regardless of ASCII
 * letter case.
 */
#include "stand_in/json_text.h"

#include <algorithm>
#include <cctype>

#include "util/json_writer.h"

namespace quelby::standin {
namespace {

namespace json = boost::json;

void write(JsonWriter& w, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      w.null();
      break;
    case json::kind::bool_:
      w.boolean(v.get_bool());
      break;
    case json::kind::int64:
      w.int64(v.get_int64());
      break;
    case json::kind::uint64:
      w.uint64(v.get_uint64());
      break;
    case json::kind::double_:
      w.number(v.get_double());  // parsed text is always finite
      break;
    case json::kind::string:
      w.string(v.get_string());
      break;
    case json::kind::array:
      w.beginArray();
      for (const auto& e : v.get_array()) write(w, e);
      w.endArray();
      break;
    case json::kind::object:
      w.beginObject();
      for (const auto& m : v.get_object()) {
        w.key(m.key());
        write(w, m.value());
      }
      w.endObject();
      break;
  }
}

}  // namespace

std::string Compact(const json::value& v) {
  std::string out;
  JsonWriter w(out);
  write(w, v);
  return out;
}

const json::value* Member(const json::object& o, std::string_view name) {
  // Casting to unsigned char keeps std::tolower defined for bytes above 127.
  const auto sameLetter = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  };
  const json::value* found = nullptr;
  // The loop does not stop at a match, so the last one wins: {"Result":1,"result":2} looked up as
  // "result" gives 2.
  for (const auto& m : o) {
    const std::string_view k = m.key();
    // Sizes are compared first because this std::equal form reads as many characters of name as k
    // has.
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), sameLetter)) {
      found = &m.value();
    }
  }
  return found;
}

}  // namespace quelby::standin
