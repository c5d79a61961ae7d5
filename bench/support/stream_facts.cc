/*
 * Scans audit text line by line to count process-monitor events and program starts, and to remove
 * those events from the text. Both functions identify an event by the text inside msg=audit(...),
 * so all records of one event share a key. ReadStreamFacts keeps a keyed SYSCALL's verdict until
 * that event's EOE. WithoutProcessMonitor makes one pass to collect keyed ids and a second to copy
 * every other line.
 */
#include "support/stream_facts.h"

#include <charconv>
#include <unordered_map>
#include <unordered_set>

namespace quelby::bench {
namespace {

// The leading space and both quotes make it match only this exact key value, not a longer key or
// another field's name.
constexpr std::string_view kProcessMonitorKey = " key=\"quelby_procmon\"";

// Calls `f(line)` for each line, without its line end.
template <typename F>
void forEachLine(std::string_view stream, F f) {
  while (!stream.empty()) {
    const std::size_t end = stream.find('\n');
    f(stream.substr(0, end));
    // A last line without '\n' is still passed to f, and the loop stops after it.
    if (end == std::string_view::npos) break;
    stream.remove_prefix(end + 1);
  }
}

// "1700000000.123:1001" of "msg=audit(1700000000.123:1001):", or empty.
std::string_view eventId(std::string_view line) {
  constexpr std::string_view kOpen = "msg=audit(";
  const std::size_t at = line.find(kOpen);
  if (at == std::string_view::npos) return {};
  const std::size_t from = at + kOpen.size();
  const std::size_t to = line.find(')', from);
  return to == std::string_view::npos ? std::string_view() : line.substr(from, to - from);
}

// The integer after " name=" in the part of the line before the interpreted tail, or `absent`.
std::int64_t field(std::string_view line, std::string_view name, std::int64_t absent) {
  const std::string key = " " + std::string(name) + "=";
  const std::size_t at = line.find(key);
  if (at == std::string_view::npos) return absent;
  std::int64_t v = absent;
  const char* from = line.data() + at + key.size();
  // The first occurrence of the name is used. Parsing stops at the first non-digit, so " pid=4242
  // " gives 4242; when no digits follow, v stays `absent`.
  std::from_chars(from, line.data() + line.size(), v);
  return v;
}

bool isType(std::string_view line, std::string_view type) {
  // Requiring a space after the type keeps "SYSCALL" from matching a longer type name that starts
  // with it.
  return line.substr(0, 5) == "type=" && line.substr(5, type.size()) == type &&
         line.size() > 5 + type.size() && line[5 + type.size()] == ' ';
}

}  // namespace

StreamFacts ReadStreamFacts(std::string_view stream, std::int64_t uidMin) {
  StreamFacts facts;
  std::unordered_map<std::string_view, bool> open;  // process-monitor events: reported?
  forEachLine(stream, [&](std::string_view line) {
    ++facts.lines;
    const std::string_view id = eventId(line);
    if (isType(line, "SYSCALL") && line.find(kProcessMonitorKey) != std::string_view::npos) {
      const std::int64_t syscall = field(line, "syscall", -1);
      // uid is narrowed to 32 bits, so 4294967295 becomes -1 and fails uid >= uidMin.
      const auto uid = static_cast<std::int32_t>(field(line, "uid", -1));
      // An event is a start only if the call succeeded, its syscall number is 59 or 322, pid is at
      // least 1 and uid is at least uidMin. A repeated id overwrites the earlier verdict.
      open[id] = line.find(" success=yes ") != std::string_view::npos &&
                 (syscall == 59 || syscall == 322) && field(line, "pid", 0) >= 1 && uid >= uidMin;
    } else if (isType(line, "EOE")) {
      const auto it = open.find(id);
      // An EOE for an event without a keyed SYSCALL, or for one already closed, is ignored. Keyed
      // events never closed by EOE are not counted.
      if (it == open.end()) return;
      ++facts.processMonitorEvents;
      facts.processStarts += it->second ? 1 : 0;
      open.erase(it);
    }
  });
  return facts;
}

std::string WithoutProcessMonitor(std::string_view stream) {
  std::unordered_set<std::string_view> monitored;
  forEachLine(stream, [&](std::string_view line) {
    if (line.find(kProcessMonitorKey) != std::string_view::npos) monitored.insert(eventId(line));
  });
  std::string out;
  out.reserve(stream.size());
  forEachLine(stream, [&](std::string_view line) {
    const std::string_view id = eventId(line);
    // Lines without an id are kept. Keyed events are dropped whole, including their EOE, whichever
    // of their records carries the key; the set's views stay valid because they point into stream.
    if (!id.empty() && monitored.count(id) != 0) return;
    out.append(line);
    out.push_back('\n');
  });
  return out;
}

}  // namespace quelby::bench
