// Feeds arbitrary bytes to the parser and the assembler: no input may crash or hang them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auparse/auparse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auparse::PendingEvents pending;
  // Larger than the number of lines an input can hold, and drained after each input.
  static auparse::EventQueue events(1 << 20);

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string line(input.substr(start, end - start));

    auparse::ParseResult parsed = auparse::parseRecord(line);
    if (parsed.error.empty()) {
      (void)auparse::extractHeader(parsed.record.RawData);
      (void)auparse::resolvePath(parsed.record.Cwd, parsed.record.Name);
    }
    pending.Receive(line, events);
    start = end + 1;
  }
  while (auto event = events.TryTake()) {
    (void)event->GetSyscall();
    (void)event->GetSyscallSuccess();
    (void)event->GetProcessContext();
    (void)event->IsRenameEvent();
    (void)event->IsDirectoryCreationEvent();
    (void)event->GetFilePaths();
  }
  // Keeps the pending map from growing without bound across inputs.
  if (pending.size() > 10000) (void)pending.CleanStaleEvents();
  return 0;
}
