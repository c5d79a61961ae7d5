// The floor of what one notice can cost its sender: a bare loop of one loopback connect, one
// notice line written, one reply read and a close, COUNT times, against a main agent on PORT.
// Prints how many went through; the benchmark divides this process's CPU time by COUNT.
//
//   notice-floor PORT COUNT
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "support/bare_notice.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT COUNT\n", argv[0]);
    return 64;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 10)));
  const long count = std::strtol(argv[2], nullptr, 10);
  long failed = 0;
  for (long i = 0; i < count; ++i) failed += quelby::bench::BareNotice(to) ? 0 : 1;
  std::printf("notices %ld failed %ld\n", count, failed);
  return failed == 0 ? 0 : 1;
}
