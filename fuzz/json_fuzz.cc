// Feeds arbitrary bytes to what reads peer and file JSON: the stream reader of the RPC wire (in
// two pieces, split where the first byte says) and the settings decoder. Nothing may crash, and
// a value the reader yields must survive being written back and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json_reader.h"
#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = data[0] % (input.size() + 1);

  quelby::JsonStreamReader reader;
  reader.feed(input.substr(0, cut));
  reader.feed(input.substr(cut));
  reader.finish();
  quelby::JsonValue v;
  std::string error;
  for (int i = 0; i < 1000; ++i) {
    if (reader.next(v, error) != quelby::JsonStreamReader::Status::Value) break;
    const std::string compact = quelby::ToCompactJson(v);
    if (!quelby::ParseJson(compact)) std::abort();
  }

  quelby::AuditdSettings settings;
  (void)quelby::DecodeSettings(input, settings);
  return 0;
}
