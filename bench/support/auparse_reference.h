// The library reference for the audit stream library: Debian's libauparse assembling the same
// stream into events and reading the fields our parser reads, so that both do the same work.
#pragma once

#include <auparse.h>

#include <cstdint>

namespace quelby::bench {

struct ReferenceTotals {
  std::uint64_t events = 0;
  std::uint64_t records = 0;
  std::uint64_t checksum = 0;  // keeps the field reads from being optimised away
};

// An auparse event callback; `user` points to the ReferenceTotals it adds to.
void OnReferenceEvent(auparse_state_t* au, auparse_cb_event_t type, void* user);

}  // namespace quelby::bench
