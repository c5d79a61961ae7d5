// The library reference of the whole-process benchmark: Debian's libauparse reading an audit
// stream from standard input, assembling events and reading the fields the plug-in reads. Prints
// what it counted when the input ends.
//
//   auparse-consumer < STREAM
#include <auparse.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/auparse_reference.h"

int main() {
  quelby::bench::ReferenceTotals totals;
  auparse_state_t* au = auparse_init(AUSOURCE_FEED, nullptr);
  if (!au) {
    std::perror("auparse-consumer: auparse_init");
    return 1;
  }
  auparse_add_callback(au, quelby::bench::OnReferenceEvent, &totals, nullptr);
  static char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::perror("auparse-consumer: read");
      return 1;
    }
    if (n == 0) break;
    auparse_feed(au, buf, static_cast<size_t>(n));
  }
  auparse_flush_feed(au);
  auparse_destroy(au);
  std::printf("events %llu records %llu checksum %llu\n",
              static_cast<unsigned long long>(totals.events),
              static_cast<unsigned long long>(totals.records),
              static_cast<unsigned long long>(totals.checksum));
  return 0;
}
