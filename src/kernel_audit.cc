/*
 * Opens an audit netlink socket, asks the kernel for its status and then its rule list, and reads
 * each request's replies until one deadline set from the caller's limit. AuditSocket owns the
 * descriptor and hands out replies one at a time, skipping bare acknowledgements and turning
 * kernel error replies into failures. ReadKernelAudit reads the enabled flag from the status reply
 * before it asks for the rules, then passes every listed rule to collectKeys until the list's end
 * marker. collectKeys walks a rule's string fields to pull out its filter keys.
 */
#include "kernel_audit.h"

#include <libaudit.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "util/os_error.h"

namespace quelby {

namespace {

using Steady = std::chrono::steady_clock;

// Fields whose value is the length of a string held in the rule's buffer, in field order.
bool isStringField(std::uint32_t field) {
  switch (field) {
    case AUDIT_WATCH:
    case AUDIT_DIR:
    case AUDIT_FILTERKEY:
    case AUDIT_EXE:
    case AUDIT_SUBJ_USER:
    case AUDIT_SUBJ_ROLE:
    case AUDIT_SUBJ_TYPE:
    case AUDIT_SUBJ_SEN:
    case AUDIT_SUBJ_CLR:
    case AUDIT_OBJ_USER:
    case AUDIT_OBJ_ROLE:
    case AUDIT_OBJ_TYPE:
    case AUDIT_OBJ_LEV_LOW:
    case AUDIT_OBJ_LEV_HIGH:
      return true;
    default:
      return false;
  }
}

// The keys of one listed rule; several keys of one rule are joined by a separator byte.
void collectKeys(const audit_rule_data& rule, std::size_t length, std::vector<std::string>& out) {
  const std::size_t fixed = sizeof(audit_rule_data);
  // A message shorter than the fixed part carries no buffer, so no keys are taken.
  if (length < fixed) return;
  // The smaller of the claimed buffer length and the bytes actually received bounds every read:
  // with buflen 40 but 30 bytes received, only 30 are read.
  const std::size_t available = std::min<std::size_t>(rule.buflen, length - fixed);
  std::size_t offset = 0;
  const std::uint32_t count = std::min<std::uint32_t>(rule.field_count, AUDIT_MAX_FIELDS);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!isStringField(rule.fields[i])) continue;
    // For a string field the value is that string's length; the strings lie back to back in field
    // order, and the walk stops at the first one that would run past the bytes available.
    const std::size_t len = rule.values[i];
    if (offset + len > available) return;
    if (rule.fields[i] == AUDIT_FILTERKEY) {
      std::string_view keys(rule.buf + offset, len);
      // For example, "net", a separator, then "ssh" gives "net" and "ssh"; a key without a
      // separator gives itself, and an empty one gives one empty string.
      for (;;) {
        const std::size_t cut = keys.find(AUDIT_KEY_SEPARATOR);
        out.emplace_back(keys.substr(0, cut));
        if (cut == std::string_view::npos) break;
        keys.remove_prefix(cut + 1);
      }
    }
    // Advanced for every string field, not just keys, since each one's bytes come before the later
    // strings.
    offset += len;
  }
}

class AuditSocket {
 public:
  AuditSocket() : fd_(audit_open()) {}
  ~AuditSocket() {
    if (fd_ >= 0) audit_close(fd_);
  }
  AuditSocket(const AuditSocket&) = delete;
  AuditSocket& operator=(const AuditSocket&) = delete;
  int fd() const { return fd_; }

  // The next answer that is not a bare acknowledgement, or an error at the deadline. Filled in
  // place: the reply's pointers point into itself, so it must not be copied.
  Status next(Steady::time_point deadline, audit_reply& rep) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
      // The deadline is shared by all calls, so the whole exchange, not each reply, is bounded.
      if (left.count() <= 0) return Status::Error("no answer from the kernel's audit socket");
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) return Status::Error(OsErrorText("poll", "audit socket", errno));
      // An interrupted or timed-out poll loops, and the next pass recomputes the time left.
      if (n <= 0) continue;
      rep = audit_reply{};
      const int got = audit_get_reply(fd_, &rep, GET_REPLY_NONBLOCKING, 0);
      if (got <= 0) continue;
      if (rep.type == NLMSG_ERROR) {
        // An error code of 0 is an acknowledgement; other codes are negated errno values.
        if (rep.error->error == 0) continue;
        return Status::Error("kernel audit: " + std::generic_category().message(-rep.error->error));
      }
      return Status::Ok();
    }
  }

 private:
  int fd_;
};

}  // namespace

Result<KernelAuditState> ReadKernelAudit(std::chrono::milliseconds limit) {
  const auto deadline = Steady::now() + limit;
  AuditSocket socket;
  if (socket.fd() < 0) return Status::Error(OsErrorText("open", "audit netlink socket", errno));
  KernelAuditState state;
  if (audit_request_status(socket.fd()) < 0) {
    return Status::Error(OsErrorText("ask", "audit status", errno));
  }
  audit_reply rep{};
  for (;;) {
    if (Status got = socket.next(deadline, rep); !got.ok()) return got;
    if (rep.type == AUDIT_GET) {
      state.enabled = static_cast<int>(rep.status->enabled);
      break;
    }
  }
  if (audit_request_rules_list_data(socket.fd()) < 0) {
    return Status::Error(OsErrorText("ask", "audit rules", errno));
  }
  for (;;) {
    if (Status got = socket.next(deadline, rep); !got.ok()) return got;
    if (rep.type == NLMSG_DONE) break;
    if (rep.type == AUDIT_LIST_RULES) {
      const std::size_t length =
          rep.nlh->nlmsg_len > NLMSG_HDRLEN ? rep.nlh->nlmsg_len - NLMSG_HDRLEN : 0;
      collectKeys(*rep.ruledata, length, state.keys);
    }
  }
  return state;
}

}  // namespace quelby
