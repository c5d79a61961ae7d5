#include "util/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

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

}  // namespace

SocketOwnerLookup::SocketOwnerLookup()
    : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
  if (fd_ < 0) openErrno_ = errno;
}

SocketOwnerLookup::~SocketOwnerLookup() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<uid_t> SocketOwnerLookup::ownerOf(const sockaddr_storage& socketEnd,
                                                const sockaddr_storage& peerEnd,
                                                std::string* error) {
  auto fail = [&](std::string why) -> std::optional<uid_t> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (fd_ < 0) return fail("sock_diag: " + OsErrorMessage(openErrno_));
  const auto own = endOf(socketEnd);
  const auto peer = endOf(peerEnd);
  if (!own || !peer) return fail("sock_diag: not an IP address");

  // An IPv4 connection is asked of the IPv4 tables, whichever form the addresses came in.
  const bool v4 = own->mapped() && peer->mapped();
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump of the table
  ask.header.nlmsg_seq = ++sequence_;
  ask.request.sdiag_family = v4 ? AF_INET : AF_INET6;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0U;
  ask.request.id.idiag_sport = own->port;
  ask.request.id.idiag_dport = peer->port;
  putAddress(*own, v4, ask.request.id.idiag_src);
  putAddress(*peer, v4, ask.request.id.idiag_dst);
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd_, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return fail("sock_diag: send: " + OsErrorMessage(errno));

  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, kReplyWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return fail("sock_diag: no answer");
    const ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail("sock_diag: receive: " + OsErrorMessage(errno));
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
      if (h->nlmsg_seq != sequence_) continue;  // the late answer to an earlier question
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == -ENOENT) return fail("no such socket");
        return fail("sock_diag: " + OsErrorMessage(-e->error));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // Only the very pair asked about counts: never a listener or another socket the kernel
      // may offer in its place.
      if (endOf(m->idiag_family, m->id.idiag_src, m->id.idiag_sport) != *own ||
          endOf(m->idiag_family, m->id.idiag_dst, m->id.idiag_dport) != *peer) {
        return fail("no such socket");
      }
      // No process holds it any more (closed, orphaned, time-wait): its uid proves nothing.
      if (m->idiag_inode == 0) return fail("socket no longer held by a process");
      return static_cast<uid_t>(m->idiag_uid);
    }
  }
}

}  // namespace quelby
