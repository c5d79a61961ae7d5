#include "util/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "util/os_error.h"

namespace quelby {
namespace {

// An address as the kernel may report it: IPv4 in its IPv6-mapped form, and the port (network
// byte order), so that an IPv4 socket and an IPv6 one speaking IPv4 compare alike.
struct End {
  std::array<std::uint8_t, 16> addr{};
  std::uint16_t port = 0;
  bool operator==(const End&) const = default;
  bool mapped() const {
    static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(addr.data(), kPrefix, sizeof kPrefix) == 0;
  }
  // 0.0.0.0 or ::, which a listener binds to take every address.
  bool wildcard() const {
    const auto* from = addr.data() + (mapped() ? 12 : 0);
    return std::all_of(from, addr.data() + addr.size(), [](std::uint8_t b) { return b == 0; });
  }
};

std::optional<End> endOf(const sockaddr_storage& ss) {
  End e;
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    e.addr[10] = 0xFF;
    e.addr[11] = 0xFF;
    std::memcpy(e.addr.data() + 12, &sin.sin_addr, 4);
    e.port = sin.sin_port;
    return e;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::memcpy(e.addr.data(), &sin6.sin6_addr, 16);
    e.port = sin6.sin6_port;
    return e;
  }
  return std::nullopt;
}

// The four address words of a diagnostics record, in the same mapped form.
End endOf(std::uint8_t family, const __be32 (&words)[4], __be16 port) {
  End e;
  if (family == AF_INET) {
    e.addr[10] = 0xFF;
    e.addr[11] = 0xFF;
    std::memcpy(e.addr.data() + 12, &words[0], 4);
  } else {
    std::memcpy(e.addr.data(), words, 16);
  }
  e.port = port;
  return e;
}

void putAddress(const End& e, bool v4, __be32 (&words)[4]) {
  if (v4) {
    std::memcpy(&words[0], e.addr.data() + 12, 4);
  } else {
    std::memcpy(words, e.addr.data(), 16);
  }
}

// The kernel answers within the send; this bounds the wait should it ever not.
constexpr int kReplyWaitMs = 1000;

// Asks for the one socket that `request.id` names (a lookup, not a dump of the table) and
// returns the kernel's record of it.
Result<inet_diag_msg> ask(int fd, unsigned sequence, const inet_diag_req_v2& request) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request = request;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Status::Error("sock_diag: send: " + OsErrorMessage(errno));

  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    // The answer is nearly always queued by the time the send returns: asked first, waited for
    // only when it is not.
    const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Status::Error("sock_diag: receive: " + OsErrorMessage(errno));
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, kReplyWaitMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return Status::Error("sock_diag: no answer");
      continue;
    }
    // Walked by hand rather than with NLMSG_OK/NLMSG_NEXT, whose int length compares signed
    // with unsigned.
    std::size_t left = static_cast<std::size_t>(got);
    for (char* at = buf; left >= sizeof(nlmsghdr);) {
      auto* h = reinterpret_cast<nlmsghdr*>(at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left) break;
      const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(h->nlmsg_len), left);
      at += step;
      left -= step;
      if (h->nlmsg_seq != sequence) continue;  // the late answer to an earlier question
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == -ENOENT) return Status::Error("no such socket");
        return Status::Error("sock_diag: " + OsErrorMessage(-e->error));
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        inet_diag_msg m;
        std::memcpy(&m, NLMSG_DATA(h), sizeof m);
        return m;
      }
    }
  }
}

inet_diag_req_v2 requestFor(const End& own, const End& peer) {
  // An IPv4 socket is asked of the IPv4 tables, whichever form the addresses came in; a
  // wildcard peer (asking for a listener) takes the form of the own end.
  const bool v4 = own.mapped() && (peer.mapped() || peer.wildcard());
  inet_diag_req_v2 r{};
  r.sdiag_family = v4 ? AF_INET : AF_INET6;
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = ~0U;
  r.id.idiag_sport = own.port;
  r.id.idiag_dport = peer.port;
  putAddress(own, v4, r.id.idiag_src);
  putAddress(peer, v4, r.id.idiag_dst);
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return r;
}

}  // namespace

SocketOwnerLookup::SocketOwnerLookup()
    : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
  if (fd_ < 0) openErrno_ = errno;
}

SocketOwnerLookup::~SocketOwnerLookup() {
  if (fd_ >= 0) ::close(fd_);
}

Result<TcpSocketFacts> SocketOwnerLookup::connection(const sockaddr_storage& socketEnd,
                                                     const sockaddr_storage& peerEnd) {
  if (fd_ < 0) return Status::Error("sock_diag: " + OsErrorMessage(openErrno_));
  const auto own = endOf(socketEnd);
  const auto peer = endOf(peerEnd);
  if (!own || !peer) return Status::Error("sock_diag: not an IP address");
  auto m = ask(fd_, ++sequence_, requestFor(*own, *peer));
  if (!m.ok()) return m.status();
  // Only the very pair asked about counts: never a listener or another socket the kernel may
  // offer in its place.
  if (endOf(m->idiag_family, m->id.idiag_src, m->id.idiag_sport) != *own ||
      endOf(m->idiag_family, m->id.idiag_dst, m->id.idiag_dport) != *peer) {
    return Status::Error("no such socket");
  }
  return TcpSocketFacts{.uid = static_cast<uid_t>(m->idiag_uid),
                        .established = m->idiag_state == TCP_ESTABLISHED,
                        .handshaking = m->idiag_state == TCP_SYN_RECV,
                        .held = m->idiag_inode != 0};
}

Result<uid_t> SocketOwnerLookup::listener(const sockaddr_storage& end) {
  if (fd_ < 0) return Status::Error("sock_diag: " + OsErrorMessage(openErrno_));
  const auto own = endOf(end);
  if (!own) return Status::Error("sock_diag: not an IP address");
  // A pair whose peer is the wildcard matches no connection: the kernel answers with the
  // listener that a connection to `end` would reach.
  End any;
  if (own->mapped()) {
    any.addr[10] = 0xFF;
    any.addr[11] = 0xFF;
  }
  auto m = ask(fd_, ++sequence_, requestFor(*own, any));
  if (!m.ok()) return m.status();
  const End bound = endOf(m->idiag_family, m->id.idiag_src, m->id.idiag_sport);
  if (m->idiag_state != TCP_LISTEN || bound.port != own->port ||
      !(bound == *own || bound.wildcard())) {
    return Status::Error("no listener");
  }
  // A listener is always held: a socket leaves the listening state when its last holder closes.
  return static_cast<uid_t>(m->idiag_uid);
}

Result<uid_t> SocketOwnerLookup::peerOf(int fd, const sockaddr_storage& remote) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return Status::Error("getsockname: " + OsErrorMessage(errno));
  }
  auto peer = connection(remote, local);
  if (!peer.ok()) return peer.status();
  if (peer->handshaking) return Status::Error(kHandshaking);
  if (!peer->established) return Status::Error("peer socket not established");
  uid_t uid = peer->uid;
  if (!peer->held) {
    // Established but held by no process: a connection still waiting in a listener's queue
    // (nothing else stays established once its last holder closes it). Its listener, alive
    // since before the connection was made, speaks for it.
    auto owner = listener(remote);
    if (!owner.ok()) return owner.status();
    uid = *owner;
  }
  // Asked last: while our end is established no other socket can have held the pair when the
  // kernel answered above.
  tcp_info info{};
  len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
    return Status::Error("tcp_info: " + OsErrorMessage(errno));
  }
  if (info.tcpi_state != TCP_ESTABLISHED) return Status::Error("connection no longer established");
  return uid;
}

}  // namespace quelby
