// Who holds the other end of a TCP connection on this host, asked of the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG) for exactly one socket: no socket table is read.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

#include "util/status.h"

namespace quelby {

// What the kernel says of one TCP socket.
struct TcpSocketFacts {
  uid_t uid = 0;
  bool established = false;
  // Still in the three-way handshake on the listener's side: established in a moment, or never.
  bool handshaking = false;
  // A process holds a descriptor for it. The uid of a socket no process holds says nothing:
  // a time-wait or half-open socket reports root, and so does, on older kernels, a connection
  // still waiting in its listener's queue.
  bool held = false;
};

// One netlink socket, kept for many questions. Not safe for concurrent use.
class SocketOwnerLookup {
 public:
  SocketOwnerLookup();
  ~SocketOwnerLookup();
  SocketOwnerLookup(const SocketOwnerLookup&) = delete;
  SocketOwnerLookup& operator=(const SocketOwnerLookup&) = delete;

  // The uid of the process at the other end `peer` of the connected TCP socket `fd` (the address
  // accept or connect was given), judged so that no
  // other socket can stand in for it: the peer's socket must be established, and `fd` itself must
  // still be established once the kernel has answered (while our end stands, no other socket can
  // hold the same address pair). A peer still waiting in its listener's queue is judged by that
  // listener. Fails for a connection either side has begun to close, and with kHandshaking while
  // the peer has not yet seen the end of the handshake that `fd` has (ask again shortly).
  Result<uid_t> peerOf(int fd, const sockaddr_storage& peer);
  static constexpr const char* kHandshaking = "peer socket still in its handshake";

  // The TCP socket whose own end is `socketEnd` and whose peer is `peerEnd` (for a connection we
  // accepted: the client's address, then our local address). Fails when no socket has exactly
  // that pair. IPv4, IPv6 and IPv4-mapped IPv6 addresses.
  Result<TcpSocketFacts> connection(const sockaddr_storage& socketEnd,
                                    const sockaddr_storage& peerEnd);

  // The uid of the listening TCP socket that takes connections to `end`: bound to its port and to
  // its address or a wildcard one.
  Result<uid_t> listener(const sockaddr_storage& end);

 private:
  int fd_ = -1;
  int openErrno_ = 0;
  unsigned sequence_ = 0;
};

}  // namespace quelby
