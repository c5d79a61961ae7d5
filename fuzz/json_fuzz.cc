// Feeds arbitrary bytes to what reads peer and file JSON: the stream reader of the RPC wire and
// the settings decoder. Nothing may crash; a value the reader yields must survive being written
// back and read again; and the values read must not depend on how the bytes were split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "settings.h"
#include "util/json_reader.h"

namespace {

using ReadState = quelby::JsonStreamReader::ReadState;

// Reads every value, first from `first` alone (as a socket would deliver it), then from the
// rest; returns their compact forms followed by the state that ended reading.
std::vector<std::string> readAll(std::string_view first, std::string_view rest) {
  quelby::JsonStreamReader reader;
  std::vector<std::string> out;
  quelby::JsonValue v;
  std::string error;
  reader.feed(first);
  bool restFed = false;
  for (int i = 0; i < 1000; ++i) {
    const ReadState s = reader.next(v, error);
    if (s == ReadState::Value) {
      out.push_back(quelby::ToCompactJson(v));
      if (!quelby::ParseJson(out.back()).ok()) std::abort();
      continue;
    }
    if (s == ReadState::NeedMore) {
      if (restFed) {
        reader.finish();
      } else {
        reader.feed(rest);
        restFed = true;
      }
      continue;
    }
    if (s == ReadState::Bad && !restFed) {
      // The bytes so far are already not JSON; more of them cannot mend that.
      reader.feed(rest);
      restFed = true;
    }
    out.push_back(s == ReadState::End         ? "<end>"
                  : s == ReadState::Truncated ? "<truncated>"
                                              : "<bad>");
    break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = data[0] % (input.size() + 1);

  const auto whole = readAll(input, {});
  const auto split = readAll(input.substr(0, cut), input.substr(cut));
  if (whole != split) std::abort();

  quelby::AuditdSettings settings;
  (void)quelby::DecodeSettings(input, settings);
  return 0;
}
