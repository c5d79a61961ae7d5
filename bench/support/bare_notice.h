// The floor of what one notice can cost its sender, done by hand: one loopback connect, one
// process-start notice line written, one reply line read, close.
#pragma once

#include <netinet/in.h>

namespace quelby::bench {

// One bare notice to `to`; true when a whole reply line came back within 5 s.
bool BareNotice(const sockaddr_in& to);

}  // namespace quelby::bench
