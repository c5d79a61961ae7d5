/*
 * Builds a synthetic audit log that depends only on its seed. Each NextEvent call advances the
 * generator's clock and serial once, chooses a kind of event from a roll, and appends that event's
 * records as text lines. Each record gives its raw fields, then a group separator, then the
 * interpreted names. State shared across calls is the clock (seconds_, millis_, serial_),
 * nextPid_, inode_ and started_, and header stamps every record with the current clock.
 * GenerateAuditStream collects the lines into a vector cut to an exact count, and WriteAuditStream
 * streams them to a FILE.
 */
#include "support/audit_stream.h"

#include <array>
#include <cstring>
#include <string_view>

namespace quelby::bench {
namespace {

// Splits a record's raw fields from the interpreted names that follow them. Every line built here
// that carries names puts them after this byte.
constexpr char kGroupSeparator = '\x1d';
// userName maps this id to "unset". Root actors carry it as auid and ses, and the network and ping
// actors carry it for both whatever their uid.
constexpr std::uint32_t kUnsetId = 4294967295u;

// The uid feeds the numeric id fields and the name feeds the interpreted fields. Names from the
// table also build the home directories used as working directories.
struct User {
  std::uint32_t uid;
  const char* name;
};
constexpr std::array<User, 6> kUsers{{{0, "root"},
                                      {1000, "alice"},
                                      {1001, "bob"},
                                      {1002, "carol"},
                                      {33, "www-data"},
                                      {105, "postgres"}}};

struct Program {
  const char* comm;
  const char* exe;
};
constexpr std::array<Program, 6> kEditors{{{"bash", "/usr/bin/bash"},
                                           {"vim", "/usr/bin/vim.basic"},
                                           {"python3", "/usr/bin/python3.11"},
                                           {"cp", "/usr/bin/cp"},
                                           {"nginx", "/usr/sbin/nginx"},
                                           {"rsync", "/usr/bin/rsync"}}};

constexpr std::array<const char*, 6> kDirs{"/home/alice/projects/site", "/srv/www/html",
                                           "/var/lib/app/data",         "/etc/nginx/conf.d",
                                           "/home/bob/Documents",       "/opt/app/releases"};

// Names with a space or bytes outside printable ASCII come out hexadecimal.
constexpr std::array<const char*, 10> kFiles{
    "index.html",      "config.yaml", "notes.txt", "build.log",
    "report 2023.pdf", "app.conf",    "data.json", "r\xc3\xa9sum\xc3\xa9.txt",
    "summary.csv",     "main.py"};

// A command line to execute; execution copies each non-null entry of args after the basename of
// path.
struct Command {
  const char* path;
  std::array<const char*, 3> args;  // after argv[0]; nullptr ends the list
};
constexpr std::array<Command, 8> kCommands{
    {{"/usr/bin/ls", {"-la", "/srv/www/html", nullptr}},
     {"/usr/bin/git", {"status", nullptr, nullptr}},
     {"/usr/bin/grep", {"-r", "TODO", "src"}},
     {"/usr/bin/cat", {"notes.txt", nullptr, nullptr}},
     {"/usr/bin/python3.11", {"manage.py", "migrate", nullptr}},
     {"/usr/bin/ssh", {"deploy@203.0.113.10", nullptr, nullptr}},
     {"/usr/bin/make", {"-j2", nullptr, nullptr}},
     {"/usr/bin/id", {nullptr, nullptr, nullptr}}}};

// A linear search of the six users. An id that is neither the unset id nor in the table, for
// example 4242, yields "unknown".
const char* userName(std::uint32_t uid) {
  if (uid == kUnsetId) return "unset";
  for (const auto& u : kUsers) {
    if (u.uid == uid) return u.name;
  }
  return "unknown";
}

// Writes each byte as two uppercase digits, high nibble first, so the output is twice the input's
// length and an empty view gives an empty string. A NUL byte, as proctitleLine puts between
// arguments, becomes "00".
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// Space, control bytes, DEL and every byte of 0x80 and above force hex, as does a double quote.
// For example "report 2023.pdf" and the accented name come out as hex, while "index.html" stays
// quoted.
bool needsHex(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || c == '"') return true;
  }
  return false;
}

// A value as audit prints an untrusted string: quoted, or hexadecimal when quoting would not do.
std::string untrusted(std::string_view s) {
  if (needsHex(s)) return hex(s);
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

// Returns the text after the last slash, or the whole path when it has none. "/usr/bin/ls" gives
// "ls", and a trailing slash gives an empty name.
std::string baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Lowercase hex with no prefix and no leading zeros, so 0x1b6 gives "1b6". Sixteen digits plus the
// terminator fit the buffer.
std::string hex64(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

// The process behind a syscall record. auid and ses are kept apart from user.uid so that root
// actors can show the unset id while their uid stays 0.
struct AuditStreamGenerator::Actor {
  User user;
  std::uint32_t auid;
  std::uint32_t ses;
  int pid;
  int ppid;
  std::string tty;
};

AuditStreamGenerator::AuditStreamGenerator(std::uint64_t seed) : rng_(seed) {}

// Runs once per event, so every record of one event shares one timestamp and serial. Milliseconds
// carry into seconds: 998 plus 5 gives 1003, which becomes one more second and 3 milliseconds.
void AuditStreamGenerator::advanceClock() {
  millis_ += static_cast<unsigned>(below(7));
  seconds_ += millis_ / 1000;
  millis_ %= 1000;
  ++serial_;
}

// Milliseconds are zero-padded to three digits, so 7 prints as "007" and a line reads like
// "type=CWD msg=audit(S.007:N):".
std::string AuditStreamGenerator::header(const char* type) const {
  char buf[96];
  std::snprintf(buf, sizeof buf, "type=%s msg=audit(%llu.%03u:%llu):", type,
                static_cast<unsigned long long>(seconds_), millis_,
                static_cast<unsigned long long>(serial_));
  return buf;
}

// a0 is fixed and a1, a2 and a3 are random, while all eight identity fields repeat the user's uid.
// A null key prints as the bare word (null) and any other key is quoted. In the names part, AUID
// comes from userName(auid), so root shows "unset", and the other names are the user's own.
std::string AuditStreamGenerator::syscallLine(const Actor& who, int nr, const char* name, bool ok,
                                              long exitCode, int items, const char* comm,
                                              const char* exe, const char* key) {
  const std::string uid = std::to_string(who.user.uid);
  std::string l = header("SYSCALL");
  l += " arch=c000003e syscall=" + std::to_string(nr) + " success=" + (ok ? "yes" : "no") +
       " exit=" + std::to_string(exitCode) + " a0=" + hex64(0xffffff9c) +
       " a1=" + hex64(0x7ffc00000000ull + below(0xffffffff)) + " a2=" + hex64(below(0x1000)) +
       " a3=" + hex64(below(0x200)) + " items=" + std::to_string(items) +
       " ppid=" + std::to_string(who.ppid) + " pid=" + std::to_string(who.pid) +
       " auid=" + std::to_string(who.auid);
  for (const char* f :
       {" uid=", " gid=", " euid=", " suid=", " fsuid=", " egid=", " sgid=", " fsgid="}) {
    l += f;
    l += uid;
  }
  l += " tty=" + who.tty + " ses=" + std::to_string(who.ses) + " comm=" + untrusted(comm) +
       " exe=" + untrusted(exe) + " key=";
  l += key ? std::string("\"") + key + "\"" : std::string("(null)");
  l += kGroupSeparator;
  l += "ARCH=x86_64 SYSCALL=";
  l += name;
  l += std::string(" AUID=\"") + userName(who.auid) + "\"";
  for (const char* f : {" UID=\"", " GID=\"", " EUID=\"", " SUID=\"", " FSUID=\"", " EGID=\"",
                        " SGID=\"", " FSGID=\""}) {
    l += f;
    l += who.user.name;
    l += '"';
  }
  return l;
}

// The owner fills both ouid and ogid, and its name fills both interpreted fields. The inode is a
// random offset from inode_.
std::string AuditStreamGenerator::pathLine(int item, const std::string& name, const char* mode,
                                           const char* nametype, std::uint32_t owner) {
  const char* ownerName = userName(owner);
  std::string l = header("PATH");
  l += " item=" + std::to_string(item) + " name=" + untrusted(name) +
       " inode=" + std::to_string(inode_ + below(50000)) + " dev=fe:01 mode=" + mode +
       " ouid=" + std::to_string(owner) + " ogid=" + std::to_string(owner) +
       " rdev=00:00 nametype=" + nametype + " cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0";
  l += kGroupSeparator;
  l += std::string("OUID=\"") + ownerName + "\" OGID=\"" + ownerName + "\"";
  return l;
}

std::string AuditStreamGenerator::cwdLine(const std::string& dir) const {
  return header("CWD") + " cwd=" + untrusted(dir);
}

// Arguments are joined with NUL bytes. Any title of two or more arguments, or one containing a
// space, is therefore printed as hex.
std::string AuditStreamGenerator::proctitleLine(const std::vector<std::string>& argv) const {
  std::string title;
  for (const auto& a : argv) {
    if (!title.empty()) title += '\0';
    title += a;
  }
  return header("PROCTITLE") + " proctitle=" + untrusted(title);
}

// One file mutation event, written in the order SYSCALL, CWD, one or more PATH records, PROCTITLE,
// EOE. A relative target comes with its own directory as the working directory, so the pair
// resolves to the same file as the absolute case.
void AuditStreamGenerator::fileChange(std::vector<std::string>& out) {
  const User& user = kUsers[below(kUsers.size())];
  // Root runs with unset auid and ses and tty "(none)". Every other user has auid equal to uid,
  // session 3 and pts0.
  Actor who{user,       user.uid == 0 ? kUnsetId : user.uid,  user.uid == 0 ? kUnsetId : 3,
            nextPid_++, 1000 + static_cast<int>(below(1000)), user.uid == 0 ? "(none)" : "pts0"};
  const Program& prog = kEditors[below(kEditors.size())];
  const std::string dir = kDirs[below(kDirs.size())];
  const std::string file = kFiles[below(kFiles.size())];
  // Relative names come with a working directory that resolves them.
  const bool relative = chance(25);
  const std::string cwd = relative ? dir : std::string("/home/") + kUsers[1 + below(3)].name;
  const std::string target = relative ? file : dir + "/" + file;
  // An absolute parent keeps a trailing slash. A relative one is the bare directory, which matches
  // the cwd given alongside it.
  const std::string parent = relative ? dir : dir + "/";
  const std::uint32_t owner = user.uid;
  std::vector<std::string> title{prog.exe, target};

  std::vector<std::string> paths;
  int nr = 257;
  const char* name = "openat";
  bool ok = true;
  long exitCode = 3;
  // Cases 0 to 2 create a file, 3 and 4 write one, 5 renames, 6 makes a directory and 7 and 8
  // delete; any other value changes permissions. The syscall number, name and exit code start as a
  // successful openat returning 3, and each case overrides what differs.
  switch (below(10)) {
    case 0:
    case 1:
    case 2:  // create
      paths.push_back(pathLine(0, parent, "040755", "PARENT", owner));
      paths.push_back(pathLine(1, target, "0100644", "CREATE", owner));
      break;
    case 3:
    case 4:  // write an existing file, sometimes refused
      // A refused write keeps its single PATH record but reports failure with exit -13.
      if (chance(10)) {
        ok = false;
        exitCode = -13;
      }
      paths.push_back(pathLine(0, target, "0100644", "NORMAL", owner));
      break;
    case 5: {  // rename
      const bool plain = chance(30);
      nr = plain ? 82 : 316;
      name = plain ? "rename" : "renameat2";
      exitCode = 0;
      const std::string renamed = target + ".bak";
      // A rename lists the same parent twice, then the old name as DELETE and the name with ".bak"
      // appended as CREATE.
      paths.push_back(pathLine(0, parent, "040755", "PARENT", owner));
      paths.push_back(pathLine(1, parent, "040755", "PARENT", owner));
      paths.push_back(pathLine(2, target, "0100644", "DELETE", owner));
      paths.push_back(pathLine(3, renamed, "0100644", "CREATE", owner));
      title = {"mv", target, renamed};
      break;
    }
    case 6:  // mkdir
      nr = 83;
      name = "mkdir";
      exitCode = 0;
      paths.push_back(pathLine(0, parent, "040755", "PARENT", owner));
      paths.push_back(pathLine(1, target + ".d", "040755", "CREATE", owner));
      title = {"mkdir", "-p", target + ".d"};
      break;
    case 7:
    case 8:  // delete
      nr = chance(80) ? 263 : 87;
      name = nr == 263 ? "unlinkat" : "unlink";
      exitCode = 0;
      paths.push_back(pathLine(0, parent, "040755", "PARENT", owner));
      paths.push_back(pathLine(1, target, "0100644", "DELETE", owner));
      title = {"rm", "-f", target};
      break;
    default:  // permission change
      nr = 268;
      name = "fchmodat";
      exitCode = 0;
      paths.push_back(pathLine(0, target, "0100600", "NORMAL", owner));
      title = {"chmod", "600", target};
      break;
  }
  // items is set to the count of PATH records just built, so the syscall line agrees with the
  // records that follow it.
  out.push_back(syscallLine(who, nr, name, ok, exitCode, static_cast<int>(paths.size()), prog.comm,
                            prog.exe, "quelby_filemon"));
  out.push_back(cwdLine(cwd));
  for (auto& p : paths) out.push_back(std::move(p));
  out.push_back(proctitleLine(title));
  out.push_back(header("EOE"));
}

// Braced initialisers evaluate left to right, so the ppid is taken after the increment. With
// nextPid_ at 500, pid is 500 and ppid is 499.
void AuditStreamGenerator::execution(std::vector<std::string>& out) {
  const User& user = kUsers[below(4)];
  Actor who{
      user,         user.uid == 0 ? kUnsetId : user.uid, user.uid == 0 ? kUnsetId : 3, nextPid_++,
      nextPid_ - 2, user.uid == 0 ? "(none)" : "pts0"};
  const Command& cmd = kCommands[below(kCommands.size())];
  const bool at = chance(5);
  const bool ok = chance(95);
  const std::string exe = cmd.path;
  std::vector<std::string> argv{baseName(exe)};
  for (const char* a : cmd.args) {
    if (a) argv.emplace_back(a);
  }
  // A failed exec reports exit -2 and items 1, and writes no EXECVE record. Its one PATH has
  // nametype UNKNOWN. A successful exec adds the loader's PATH, which makes items 2.
  out.push_back(syscallLine(who, at ? 322 : 59, at ? "execveat" : "execve", ok, ok ? 0 : -2,
                            ok ? 2 : 1, argv[0].c_str(), exe.c_str(), "quelby_procmon"));
  if (ok) {
    std::string e = header("EXECVE") + " argc=" + std::to_string(argv.size());
    for (std::size_t i = 0; i < argv.size(); ++i) {
      e += " a" + std::to_string(i) + "=" + untrusted(argv[i]);
    }
    out.push_back(std::move(e));
  }
  out.push_back(cwdLine(user.uid == 0 ? std::string("/root")
                                      : std::string("/home/") + user.name + "/projects/site"));
  out.push_back(pathLine(0, exe, ok ? "0100755" : "0100644", ok ? "NORMAL" : "UNKNOWN", 0));
  if (ok) out.push_back(pathLine(1, "/lib64/ld-linux-x86-64.so.2", "0100755", "NORMAL", 0));
  out.push_back(proctitleLine(argv));
  out.push_back(header("EOE"));
}

// A service account, www-data or postgres, opens a connection from ppid 1 with no key and no
// items. The event is written as SYSCALL, SOCKADDR, PROCTITLE, EOE, with no CWD or PATH records.
void AuditStreamGenerator::networkCall(std::vector<std::string>& out) {
  const User& user = kUsers[4 + below(2)];
  Actor who{user, kUnsetId, kUnsetId, 700 + static_cast<int>(below(50)), 1, "(none)"};
  const bool v6 = chance(20);
  out.push_back(syscallLine(
      who, 42, "connect", true, 0, 0, user.uid == 33 ? "nginx" : "postgres",
      user.uid == 33 ? "/usr/sbin/nginx" : "/usr/lib/postgresql/15/bin/postgres", nullptr));
  // For each address family the raw and interpreted socket address are fixed strings.
  std::string s = header("SOCKADDR");
  if (v6) {
    s += " saddr=0A001538000000002001DB8000000000000000000000000100000000";
    s += kGroupSeparator;
    s += "SADDR={ saddr_fam=inet6 laddr=2001:db8::1 lport=5432 }";
  } else {
    s += " saddr=02001F90C000020A0000000000000000";
    s += kGroupSeparator;
    s += "SADDR={ saddr_fam=inet laddr=192.0.2.10 lport=8080 }";
  }
  out.push_back(std::move(s));
  out.push_back(
      proctitleLine({user.uid == 33 ? "nginx: worker process" : "postgres: checkpointer"}));
  out.push_back(header("EOE"));
}

// sshd opening one of three sensitive files. Root always succeeds with exit 3; any other user
// succeeds only when chance(20) holds and otherwise gets -13.
void AuditStreamGenerator::plainSyscall(std::vector<std::string>& out) {
  const User& user = kUsers[below(kUsers.size())];
  Actor who{
      user,    user.uid == 0 ? kUnsetId : user.uid, user.uid == 0 ? kUnsetId : 3, nextPid_++, 1,
      "(none)"};
  const char* files[] = {"/etc/shadow", "/etc/sudoers", "/etc/ssh/sshd_config"};
  const std::string f = files[below(3)];
  const bool ok = user.uid == 0 || chance(20);
  out.push_back(
      syscallLine(who, 257, "openat", ok, ok ? 3 : -13, 1, "sshd", "/usr/sbin/sshd", nullptr));
  out.push_back(cwdLine("/"));
  out.push_back(pathLine(0, f, "0100640", "NORMAL", 0));
  out.push_back(proctitleLine({"sshd: /usr/sbin/sshd -D [listener] 0 of 10-100 startups"}));
  out.push_back(header("EOE"));
}

// A fixed actor, pid 612, opens a ping file under its cache directory. The event carries its own
// key, distinct from the file and process monitoring keys used above.
void AuditStreamGenerator::ping(std::vector<std::string>& out) {
  Actor who{kUsers[0], kUnsetId, kUnsetId, 612, 1, "(none)"};
  const std::string dir = "/var/cache/quelby-agent-auditd";
  out.push_back(syscallLine(who, 257, "openat", true, 7, 2, "quelby-agent-au",
                            "/usr/sbin/quelby-agent-auditd", "quelby_audit"));
  out.push_back(cwdLine("/"));
  out.push_back(pathLine(0, dir + "/", "040755", "PARENT", 0));
  out.push_back(pathLine(1, dir + "/auditd-ping", "0100644", "NORMAL", 0));
  out.push_back(proctitleLine({"/usr/sbin/quelby-agent-auditd"}));
  out.push_back(header("EOE"));
}

// A single user-space record with no EOE after it. SERVICE_START and USER_CMD use fixed layouts.
// Every other kind depends on whether its exe is sshd.
void AuditStreamGenerator::userSpace(std::vector<std::string>& out) {
  struct Kind {
    const char* type;
    const char* op;
    const char* exe;
  };
  static constexpr std::array<Kind, 8> kKinds{{
      {"USER_ACCT", "PAM:accounting", "/usr/sbin/sshd"},
      {"CRED_ACQ", "PAM:setcred", "/usr/sbin/sshd"},
      {"USER_LOGIN", "login", "/usr/sbin/sshd"},
      {"USER_START", "PAM:session_open", "/usr/sbin/sshd"},
      {"CRED_DISP", "PAM:setcred", "/usr/sbin/cron"},
      {"USER_END", "PAM:session_close", "/usr/sbin/cron"},
      {"USER_CMD", "", "/usr/bin/sudo"},
      {"SERVICE_START", "", "/usr/lib/systemd/systemd"},
  }};
  const Kind& k = kKinds[below(kKinds.size())];
  const User& user = kUsers[1 + below(3)];
  std::string l = header(k.type);
  const std::string_view type = k.type;
  if (type == "SERVICE_START") {
    l += " pid=1 uid=0 auid=4294967295 ses=4294967295 subj=unconfined msg='unit=";
    l += chance(50) ? "logrotate" : "apt-daily-upgrade";
    l += " comm=\"systemd\" exe=\"/usr/lib/systemd/systemd\" hostname=? addr=? terminal=? "
         "res=success'";
    l += kGroupSeparator;
    l += "UID=\"root\" AUID=\"unset\"";
  } else if (type == "USER_CMD") {
    l += " pid=" + std::to_string(nextPid_++) + " uid=" + std::to_string(user.uid) +
         " auid=" + std::to_string(user.uid) + " ses=3 msg='cwd=\"/home/" + user.name +
         "\" cmd=73797374656D63746C20726573746172742061707032 exe=\"/usr/bin/sudo\" "
         "terminal=pts/0 res=success'";
    l += kGroupSeparator;
    l += std::string("UID=\"") + user.name + "\" AUID=\"" + user.name + "\"";
  } else {
    // sshd kinds carry the user's auid, except USER_ACCT, along with session 3, the user's acct
    // and a remote host. cron kinds carry unset auid and ses, acct "root" and no host.
    const bool ssh = std::string_view(k.exe) == "/usr/sbin/sshd";
    l += " pid=" + std::to_string(nextPid_++) + " uid=0 auid=" +
         (ssh && type != "USER_ACCT" ? std::to_string(user.uid) : std::string("4294967295")) +
         " ses=" + (ssh ? std::string("3") : std::string("4294967295")) + " msg='op=" + k.op;
    // USER_LOGIN carries an id field, plus an interpreted ID at the end, in place of grantors and
    // acct.
    if (type == "USER_LOGIN") {
      l += " id=" + std::to_string(user.uid);
    } else {
      l += " grantors=pam_unix acct=\"";
      l += ssh ? user.name : "root";
      l += '"';
    }
    l += std::string(" exe=\"") + k.exe + "\"";
    if (ssh) {
      l += " hostname=198.51.100.23 addr=198.51.100.23 terminal=ssh res=success'";
    } else {
      l += " hostname=? addr=? terminal=cron res=success'";
    }
    l += kGroupSeparator;
    l += "UID=\"root\" AUID=\"";
    l += ssh && type != "USER_ACCT" ? user.name : "unset";
    l += '"';
    if (type == "USER_LOGIN") l += std::string(" ID=\"") + user.name + "\"";
  }
  out.push_back(std::move(l));
}

// The first call writes only the single DAEMON_START line, with no EOE. Later rolls below 450 give
// a file change, 450 to 669 an exec, 670 to 769 a network call, 770 to 904 a plain syscall, 905 to
// 909 a ping, and the rest a user-space record.
void AuditStreamGenerator::NextEvent(std::vector<std::string>& out) {
  advanceClock();
  if (!started_) {
    started_ = true;
    out.push_back(header("DAEMON_START") +
                  " op=start ver=3.0.9 format=enriched kernel=6.1.0-13-amd64 auid=4294967295 "
                  "pid=611 uid=0 ses=4294967295 res=success" +
                  kGroupSeparator + "AUID=\"unset\" UID=\"root\"");
    return;
  }
  const auto roll = below(1000);
  if (roll < 450) {
    fileChange(out);
  } else if (roll < 670) {
    execution(out);
  } else if (roll < 770) {
    networkCall(out);
  } else if (roll < 905) {
    plainSyscall(out);
  } else if (roll < 910) {
    ping(out);
  } else {
    userSpace(out);
  }
}

std::vector<std::string> GenerateAuditStream(std::size_t lines, std::uint64_t seed) {
  AuditStreamGenerator gen(seed);
  std::vector<std::string> out;
  out.reserve(lines + 16);
  while (out.size() < lines) gen.NextEvent(out);
  out.resize(lines);
  return out;
}

// Yields the same lines as GenerateAuditStream for the same seed, each followed by a newline, and
// stops mid-event at the count. Returns false at the first short write or failed newline.
// Otherwise the result is the flush's success, which also holds when lines is 0 and nothing is
// written.
bool WriteAuditStream(std::FILE* out, std::size_t lines, std::uint64_t seed) {
  AuditStreamGenerator gen(seed);
  std::vector<std::string> event;
  std::size_t written = 0;
  while (written < lines) {
    event.clear();
    gen.NextEvent(event);
    for (const auto& l : event) {
      if (written == lines) break;
      if (std::fwrite(l.data(), 1, l.size(), out) != l.size() || std::fputc('\n', out) == EOF) {
        return false;
      }
      ++written;
    }
  }
  return std::fflush(out) == 0;
}

}  // namespace quelby::bench
