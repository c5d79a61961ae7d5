// Who holds the other end of a TCP connection on this host, asked of the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG) for exactly one address pair: no socket table is read.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace quelby {

// One netlink socket, kept for many questions. Not safe for concurrent use.
class SocketOwnerLookup {
 public:
  SocketOwnerLookup();
  ~SocketOwnerLookup();
  SocketOwnerLookup(const SocketOwnerLookup&) = delete;
  SocketOwnerLookup& operator=(const SocketOwnerLookup&) = delete;

  // The uid of the process holding the TCP socket whose own end is `socketEnd` and whose peer is
  // `peerEnd` (for a connection we accepted: the client's address, then our local address).
  // Empty when no open socket has exactly that pair, when no process holds it any more (an
  // orphaned or time-wait socket, whose uid says nothing), or when the kernel cannot be asked;
  // `error` then says why, if given. IPv4, IPv6 and IPv4-mapped IPv6 addresses.
  std::optional<uid_t> ownerOf(const sockaddr_storage& socketEnd, const sockaddr_storage& peerEnd,
                               std::string* error = nullptr);

 private:
  int fd_ = -1;
  int openErrno_ = 0;
  unsigned sequence_ = 0;
};

}  // namespace quelby
