// Writes compact JSON in the one byte form this system uses everywhere it emits JSON (log lines,
// RPC messages, command files): no whitespace, members in the order the caller writes them, and
// strings escaped so that <, >, &, U+2028, U+2029 become \u escapes and each byte that is not
// valid UTF-8 becomes \ufffd.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quelby {

// Appends `s` as a quoted JSON string to `out`.
void AppendJsonString(std::string& out, std::string_view s);

// Appends a double the way the peers expect numbers: shortest round-trip form, plain decimal for
// magnitudes in [1e-6, 1e21), exponent form otherwise. Returns false (appending nothing) for NaN
// and infinities, which JSON cannot carry.
bool AppendJsonDouble(std::string& out, double v);

// Streaming writer that places the commas. Nesting mistakes are the caller's bugs; it does not
// validate them.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view s);
  JsonWriter& int64(std::int64_t v);
  JsonWriter& uint64(std::uint64_t v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  // Returns false for a non-finite value; the output is then unusable.
  bool number(double v);
  // Inserts already-encoded JSON (a value produced by this writer elsewhere).
  JsonWriter& raw(std::string_view json);

  std::string& out() { return out_; }

 private:
  void separate();

  std::string& out_;
  // One entry per open container: true until its first element has been written.
  std::vector<bool> first_;
  bool afterKey_ = false;
};

}  // namespace quelby
