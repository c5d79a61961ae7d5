/*
 * Folds libauparse's assembled events into ReferenceTotals. The event callback counts events and
 * records. For a fixed set of record types it reads the same fields the plug-in's parser reads and
 * adds a number derived from each one to a checksum. isOneOf is the name filter for both record
 * types and field names.
 */
#include "support/auparse_reference.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace quelby::bench {
namespace {

bool isOneOf(const char* s, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (std::strcmp(s, n) == 0) return true;
  }
  return false;
}

}  // namespace

void OnReferenceEvent(auparse_state_t* au, auparse_cb_event_t type, void* user) {
  // Only completed events are counted; callbacks of any other type are ignored.
  if (type != AUPARSE_CB_EVENT_READY) return;
  auto* totals = static_cast<ReferenceTotals*>(user);
  ++totals->events;
  if (const au_event_t* ts = auparse_get_timestamp(au)) {
    // For example, the timestamp audit(1700000000.123:1001) adds 1700000000 + 123 + 1001.
    totals->checksum += static_cast<std::uint64_t>(ts->sec) + ts->milli + ts->serial;
  }
  // An event without records still counts and still adds its timestamp, but stops here.
  if (auparse_first_record(au) <= 0) return;
  do {
    ++totals->records;
    const char* recordType = auparse_get_type_name(au);
    // Records of other types are counted but their fields are not read. The continue jumps to the
    // while condition, so the record cursor still advances.
    if (!recordType || !isOneOf(recordType, {"SYSCALL", "CWD", "PATH", "EOE", "DAEMON_START"})) {
      continue;
    }
    if (auparse_first_field(au) <= 0) continue;
    do {
      const char* name = auparse_get_field_name(au);
      if (!name) continue;
      if (isOneOf(name, {"arch"})) {
        // arch is read as hexadecimal and mode as octal, as audit writes them; for example,
        // mode=0100644 adds 33188.
        totals->checksum += std::strtoull(auparse_get_field_str(au), nullptr, 16);
      } else if (isOneOf(name, {"syscall", "pid", "ppid", "uid"})) {
        totals->checksum +=
            static_cast<std::uint64_t>(std::strtoll(auparse_get_field_str(au), nullptr, 10));
      } else if (isOneOf(name, {"mode"})) {
        totals->checksum += std::strtoull(auparse_get_field_str(au), nullptr, 8);
      } else if (isOneOf(name, {"success"})) {
        // Adds 1 for success=yes and 0 for any other value.
        totals->checksum += std::strcmp(auparse_get_field_str(au), "yes") == 0;
      } else if (isOneOf(name, {"key", "cwd", "name", "nametype"})) {
        // Interpreted: unquoted and hex-decoded, as our parser keeps them.
        if (const char* v = auparse_interpret_field(au)) totals->checksum += std::strlen(v);
      }
    } while (auparse_next_field(au) > 0);
  } while (auparse_next_record(au) > 0);
}

}  // namespace quelby::bench
