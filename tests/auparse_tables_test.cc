/*
 * Checks the syscall-number tables and the architecture-name list against fixed expectations. For
 * each architecture it checks how many numbers have a name and exactly which ones, that the names
 * the tables share resolve to the same table, where chosen calls sit, a set of spellings, and the
 * whole x86_64 table. Two helpers, expandRuns and numbersOf, turn the compact run strings and a
 * table into sets of numbers that can be compared directly. The last test matches gArchNames entry
 * by entry, in order, and checks that AuditArch::String gives the same name for each code.
 */
#include "auparse/tables.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace auparse {
namespace {

// Numbers present in each table, as runs "lo-hi" or single numbers.
struct TableShape {
  // Passed unchanged to findSyscallTable, so it must match the lookup name exactly, case included.
  std::string arch;
  // Must equal the count of numbers the runs expand to: for aarch64, 0-243 gives 244, 260-294
  // gives 35 and 424-449 gives 26, which totals 305.
  std::size_t entries;
  // Space-separated tokens read by expandRuns; the ppc, s390 and s390x runs start at 1, so Name(0)
  // is expected to be empty there.
  std::string runs;
};

// One row per distinct table. The aliases ppc64 and ppc64le are covered by NineNamesSevenTables
// rather than repeated here.
const TableShape kShapes[] = {
    {"aarch64", 305, "0-243 260-294 424-449"},
    {"arm", 411,
     "0-6 8-16 19-27 29-30 33-34 36-43 45-47 49-52 54-55 57 60-67 70-83 85-97 99-100 102-108 111 "
     "113-122 124-126 128-129 131-136 138-165 168-187 190-221 224-253 256-334 337-345 347-401 "
     "403-414 416-446 448-449"},
    {"i386", 439, "0-221 224-250 252-284 286-386 393-414 416-449"},
    {"ppc", 425, "1-223 225-255 262-365 378-388 392-414 416-446 448-449"},
    {"s390", 381,
     "1-6 8-16 19-27 29-30 33-34 36-43 45-52 54-55 57 60-67 70-81 83 85-97 99-108 111-112 "
     "114-122 124-165 167-241 243-262 264-267 271-286 288-309 311-377 379-386 424-446 448-449"},
    {"s390x", 347,
     "1-6 8-12 14-15 19-22 26-27 29-30 33-34 36-43 45 48 51-52 54-55 57 60-67 72-75 77-79 83 "
     "85-94 96-97 99-100 102-108 111-112 114-122 124-137 141-163 167-169 172-181 183-191 198-219 "
     "222 224-241 243-262 265-267 271-286 288-309 311-377 379-386 424-446 448-449"},
    {"x86_64", 361, "0-334 424-449"},
};

// Expands a run string into the set of numbers it covers; a token that does not parse makes
// std::stoll throw, which fails the calling test.
std::set<std::int64_t> expandRuns(const std::string& runs) {
  std::set<std::int64_t> out;
  std::istringstream in(runs);
  std::string run;
  // operator>> splits at whitespace, so the tokens may be separated by any amount of space,
  // including the spaces at the joins of the concatenated literals.
  while (in >> run) {
    const auto dash = run.find('-');
    // When there is no dash, find returns npos and substr(0, npos) is the whole token, so "57"
    // parses as lo = 57.
    const std::int64_t lo = std::stoll(run.substr(0, dash));
    // A single number is a run of one (lo == hi); a run written with hi below lo would add
    // nothing.
    const std::int64_t hi = dash == std::string::npos ? lo : std::stoll(run.substr(dash + 1));
    for (std::int64_t n = lo; n <= hi; ++n) out.insert(n);
  }
  return out;
}

// Finds a table's numbers by probing Name over -5..999 and keeping those with a non-empty name, so
// negative numbers and numbers past the end must come back empty. A name at 1000 or above would
// not be seen.
std::set<std::int64_t> numbersOf(const SyscallTable& table) {
  std::set<std::int64_t> out;
  for (std::int64_t n = -5; n < 1000; ++n) {
    if (!table.Name(n).empty()) out.insert(n);
  }
  return out;
}

// Compares size() with the number of probed names, so a table whose size() counts entries that
// have no name would fail here.
TEST(SyscallTables, EntryCountsAndNumberRuns) {
  for (const auto& shape : kShapes) {
    // Labels every failure in this iteration with the architecture.
    SCOPED_TRACE(shape.arch);
    const SyscallTable* table = findSyscallTable(shape.arch);
    // ASSERT returns from the whole test, so a missing table stops the loop before *table is
    // dereferenced.
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->size(), shape.entries);
    const auto numbers = numbersOf(*table);
    EXPECT_EQ(numbers.size(), shape.entries);
    // Set equality catches both missing and extra numbers, for example a name left in the x86_64
    // gap 335-423.
    EXPECT_EQ(numbers, expandRuns(shape.runs));
    // Every shape expects 449 as its last number, and this pins the name at that number.
    EXPECT_EQ(table->Name(449), "futex_waitv");
  }
}

// Nine lookup names lead to seven tables: ppc64 and ppc64le resolve to the same pointer as ppc.
TEST(SyscallTables, NineNamesSevenTables) {
  EXPECT_EQ(gSyscallTables.size(), 9u);
  const SyscallTable* ppc = findSyscallTable("ppc");
  ASSERT_NE(ppc, nullptr);
  EXPECT_EQ(findSyscallTable("ppc64"), ppc);
  EXPECT_EQ(findSyscallTable("ppc64le"), ppc);
  std::set<const SyscallTable*> distinct;
  // Counting distinct pointers shows that the two extra names are aliases and not copies of a
  // table.
  for (const auto& e : gSyscallTables) distinct.insert(e.table);
  EXPECT_EQ(distinct.size(), 7u);
  // Names that gArchNames knows but that have no table (armeb, mips, sparc64), an empty name and a
  // name differing only in case all return nullptr.
  for (const char* arch : {"armeb", "mips", "sparc64", "unknown[1a2b]", "", "X86_64"}) {
    EXPECT_EQ(findSyscallTable(arch), nullptr) << arch;
  }
}

// Calls compared by name elsewhere: number per table, -1 where the table lacks the call.
TEST(SyscallTables, CallsComparedByName) {
  // The column order of every row in rows follows this order.
  const std::vector<std::string> arches = {"aarch64", "arm",   "i386",  "ppc",
                                           "s390",    "s390x", "x86_64"};
  // Each row gives one number per architecture; -1 means no number carries the name. For example,
  // aarch64 has no rename, only renameat at 38.
  const std::map<std::string, std::vector<int>> rows = {
      {"execve", {221, 11, 11, 11, 11, 11, 59}},
      {"execveat", {281, 387, 358, 362, 354, 354, 322}},
      {"rename", {-1, 38, 38, 38, 38, 38, 82}},
      {"renameat", {38, 329, 302, 293, 295, 295, 264}},
      {"renameat2", {276, 382, 353, 357, 347, 347, 316}},
      {"mkdir", {-1, 39, 39, 39, 39, 39, 83}},
      {"mkdirat", {34, 323, 296, 287, 289, 289, 258}},
      {"link", {-1, 9, 9, 9, 9, 9, 86}},
      {"linkat", {37, 330, 303, 294, 296, 296, 265}},
      {"symlink", {-1, 83, 83, 83, 83, 83, 88}},
      {"symlinkat", {36, 331, 304, 295, 297, 297, 266}},
      {"unlink", {-1, 10, 10, 10, 10, 10, 87}},
      {"unlinkat", {35, 328, 301, 292, 294, 294, 263}},
      {"chmod", {-1, 15, 15, 15, 15, 15, 90}},
      {"fchmod", {52, 94, 94, 94, 94, 94, 91}},
      {"rmdir", {-1, 40, 40, 40, 40, 40, 84}},
      {"setxattr", {5, 226, 226, 209, 224, 224, 188}},
      {"lsetxattr", {6, 227, 227, 210, 225, 225, 189}},
      {"fsetxattr", {7, 228, 228, 211, 226, 226, 190}},
  };
  for (std::size_t i = 0; i < arches.size(); ++i) {
    const SyscallTable* table = findSyscallTable(arches[i]);
    ASSERT_NE(table, nullptr);
    // Structured binding over the map, so the rows are visited in name order; that order does not
    // affect the result.
    for (const auto& [name, numbers] : rows) {
      // Names the architecture and the call in any failure.
      SCOPED_TRACE(arches[i] + " " + name);
      std::vector<std::int64_t> found;
      // Scans every number below limit(), so a name that appeared twice would produce two entries
      // and fail the comparison below.
      for (std::int64_t n = 0; n < static_cast<std::int64_t>(table->limit()); ++n) {
        if (table->Name(n) == name) found.push_back(n);
      }
      // want is either empty (-1) or holds just the expected number, so found must match it
      // exactly, with no extra occurrences.
      const std::vector<std::int64_t> want =
          numbers[i] < 0 ? std::vector<std::int64_t>{} : std::vector<std::int64_t>{numbers[i]};
      EXPECT_EQ(found, want);
    }
  }
}

// Each row is an architecture, a number and the spelling the table must return for it.
TEST(SyscallTables, NamesThatDifferFromTheKernel) {
  const std::tuple<std::string, std::int64_t, std::string> rows[] = {
      {"aarch64", 61, "getdents"},
      {"aarch64", 67, "pread"},
      {"aarch64", 68, "pwrite"},
      {"aarch64", 80, "newfstat"},
      {"arm", 140, "llseek"},
      {"arm", 142, "newselect"},
      {"arm", 149, "sysctl"},
      {"arm", 423, "sched_rr_get_interval64"},
      {"i386", 219, "madvise1"},
      {"i386", 283, "sys_kexec_load"},
      {"i386", 423, "sched_rr_get_interval64"},
      {"ppc", 179, "pread"},
      {"ppc", 180, "pwrite"},
      {"ppc", 306, "timerfd"},
      {"ppc", 319, "perf_counter_open"},
      {"s390", 180, "pread"},
      {"s390", 181, "pwrite"},
      {"s390x", 180, "pread"},
      {"s390x", 181, "pwrite"},
      {"x86_64", 17, "pread"},
      {"x86_64", 18, "pwrite"},
  };
  // The SCOPED_TRACE and the ASSERT are per row, so a missing table ends the test at the first row
  // that needs it.
  for (const auto& [arch, number, name] : rows) {
    SCOPED_TRACE(arch + " " + std::to_string(number));
    const SyscallTable* table = findSyscallTable(arch);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->Name(number), name);
  }
}

// Checks every x86_64 number from -1 to 460 against a complete listing, so names, gaps and
// out-of-range numbers are all covered.
TEST(SyscallTables, FullX8664Table) {
  const std::string listing =
      "0 read, 1 write, 2 open, 3 close, 4 stat, 5 fstat, 6 lstat, 7 poll, 8 lseek, 9 mmap, 10 "
      "mprotect, 11 munmap, 12 brk, 13 rt_sigaction, 14 rt_sigprocmask, 15 rt_sigreturn, 16 ioctl, "
      "17 "
      "pread, 18 pwrite, 19 readv, 20 writev, 21 access, 22 pipe, 23 select, 24 sched_yield, 25 "
      "mremap, 26 msync, 27 mincore, 28 madvise, 29 shmget, 30 shmat, 31 shmctl, 32 dup, 33 dup2, "
      "34 "
      "pause, 35 nanosleep, 36 getitimer, 37 alarm, 38 setitimer, 39 getpid, 40 sendfile, 41 "
      "socket, "
      "42 connect, 43 accept, 44 sendto, 45 recvfrom, 46 sendmsg, 47 recvmsg, 48 shutdown, 49 "
      "bind, 50 "
      "listen, 51 getsockname, 52 getpeername, 53 socketpair, 54 setsockopt, 55 getsockopt, 56 "
      "clone, "
      "57 fork, 58 vfork, 59 execve, 60 exit, 61 wait4, 62 kill, 63 uname, 64 semget, 65 semop, 66 "
      "semctl, 67 shmdt, 68 msgget, 69 msgsnd, 70 msgrcv, 71 msgctl, 72 fcntl, 73 flock, 74 fsync, "
      "75 "
      "fdatasync, 76 truncate, 77 ftruncate, 78 getdents, 79 getcwd, 80 chdir, 81 fchdir, 82 "
      "rename, "
      "83 mkdir, 84 rmdir, 85 creat, 86 link, 87 unlink, 88 symlink, 89 readlink, 90 chmod, 91 "
      "fchmod, "
      "92 chown, 93 fchown, 94 lchown, 95 umask, 96 gettimeofday, 97 getrlimit, 98 getrusage, 99 "
      "sysinfo, 100 times, 101 ptrace, 102 getuid, 103 syslog, 104 getgid, 105 setuid, 106 setgid, "
      "107 "
      "geteuid, 108 getegid, 109 setpgid, 110 getppid, 111 getpgrp, 112 setsid, 113 setreuid, 114 "
      "setregid, 115 getgroups, 116 setgroups, 117 setresuid, 118 getresuid, 119 setresgid, 120 "
      "getresgid, 121 getpgid, 122 setfsuid, 123 setfsgid, 124 getsid, 125 capget, 126 capset, 127 "
      "rt_sigpending, 128 rt_sigtimedwait, 129 rt_sigqueueinfo, 130 rt_sigsuspend, 131 "
      "sigaltstack, "
      "132 utime, 133 mknod, 134 uselib, 135 personality, 136 ustat, 137 statfs, 138 fstatfs, 139 "
      "sysfs, 140 getpriority, 141 setpriority, 142 sched_setparam, 143 sched_getparam, 144 "
      "sched_setscheduler, 145 sched_getscheduler, 146 sched_get_priority_max, 147 "
      "sched_get_priority_min, 148 sched_rr_get_interval, 149 mlock, 150 munlock, 151 mlockall, "
      "152 "
      "munlockall, 153 vhangup, 154 modify_ldt, 155 pivot_root, 156 _sysctl, 157 prctl, 158 "
      "arch_prctl, 159 adjtimex, 160 setrlimit, 161 chroot, 162 sync, 163 acct, 164 settimeofday, "
      "165 "
      "mount, 166 umount2, 167 swapon, 168 swapoff, 169 reboot, 170 sethostname, 171 "
      "setdomainname, "
      "172 iopl, 173 ioperm, 174 create_module, 175 init_module, 176 delete_module, 177 "
      "get_kernel_syms, 178 query_module, 179 quotactl, 180 nfsservctl, 181 getpmsg, 182 putpmsg, "
      "183 "
      "afs_syscall, 184 tuxcall, 185 security, 186 gettid, 187 readahead, 188 setxattr, 189 "
      "lsetxattr, "
      "190 fsetxattr, 191 getxattr, 192 lgetxattr, 193 fgetxattr, 194 listxattr, 195 llistxattr, "
      "196 "
      "flistxattr, 197 removexattr, 198 lremovexattr, 199 fremovexattr, 200 tkill, 201 time, 202 "
      "futex, 203 sched_setaffinity, 204 sched_getaffinity, 205 set_thread_area, 206 io_setup, 207 "
      "io_destroy, 208 io_getevents, 209 io_submit, 210 io_cancel, 211 get_thread_area, 212 "
      "lookup_dcookie, 213 epoll_create, 214 epoll_ctl_old, 215 epoll_wait_old, 216 "
      "remap_file_pages, "
      "217 getdents64, 218 set_tid_address, 219 restart_syscall, 220 semtimedop, 221 fadvise64, "
      "222 "
      "timer_create, 223 timer_settime, 224 timer_gettime, 225 timer_getoverrun, 226 timer_delete, "
      "227 "
      "clock_settime, 228 clock_gettime, 229 clock_getres, 230 clock_nanosleep, 231 exit_group, "
      "232 "
      "epoll_wait, 233 epoll_ctl, 234 tgkill, 235 utimes, 236 vserver, 237 mbind, 238 "
      "set_mempolicy, "
      "239 get_mempolicy, 240 mq_open, 241 mq_unlink, 242 mq_timedsend, 243 mq_timedreceive, 244 "
      "mq_notify, 245 mq_getsetattr, 246 kexec_load, 247 waitid, 248 add_key, 249 request_key, 250 "
      "keyctl, 251 ioprio_set, 252 ioprio_get, 253 inotify_init, 254 inotify_add_watch, 255 "
      "inotify_rm_watch, 256 migrate_pages, 257 openat, 258 mkdirat, 259 mknodat, 260 fchownat, "
      "261 "
      "futimesat, 262 newfstatat, 263 unlinkat, 264 renameat, 265 linkat, 266 symlinkat, 267 "
      "readlinkat, 268 fchmodat, 269 faccessat, 270 pselect6, 271 ppoll, 272 unshare, 273 "
      "set_robust_list, 274 get_robust_list, 275 splice, 276 tee, 277 sync_file_range, 278 "
      "vmsplice, "
      "279 move_pages, 280 utimensat, 281 epoll_pwait, 282 signalfd, 283 timerfd_create, 284 "
      "eventfd, "
      "285 fallocate, 286 timerfd_settime, 287 timerfd_gettime, 288 accept4, 289 signalfd4, 290 "
      "eventfd2, 291 epoll_create1, 292 dup3, 293 pipe2, 294 inotify_init1, 295 preadv, 296 "
      "pwritev, "
      "297 rt_tgsigqueueinfo, 298 perf_event_open, 299 recvmmsg, 300 fanotify_init, 301 "
      "fanotify_mark, "
      "302 prlimit64, 303 name_to_handle_at, 304 open_by_handle_at, 305 clock_adjtime, 306 syncfs, "
      "307 "
      "sendmmsg, 308 setns, 309 getcpu, 310 process_vm_readv, 311 process_vm_writev, 312 kcmp, 313 "
      "finit_module, 314 sched_setattr, 315 sched_getattr, 316 renameat2, 317 seccomp, 318 "
      "getrandom, "
      "319 memfd_create, 320 kexec_file_load, 321 bpf, 322 execveat, 323 userfaultfd, 324 "
      "membarrier, "
      "325 mlock2, 326 copy_file_range, 327 preadv2, 328 pwritev2, 329 pkey_mprotect, 330 "
      "pkey_alloc, "
      "331 pkey_free, 332 statx, 333 io_pgetevents, 334 rseq, 424 pidfd_send_signal, 425 "
      "io_uring_setup, 426 io_uring_enter, 427 io_uring_register, 428 open_tree, 429 move_mount, "
      "430 "
      "fsopen, 431 fsconfig, 432 fsmount, 433 fspick, 434 pidfd_open, 435 clone3, 436 close_range, "
      "437 "
      "openat2, 438 pidfd_getfd, 439 faccessat2, 440 process_madvise, 441 epoll_pwait2, 442 "
      "mount_setattr, 443 quotactl_fd, 444 landlock_create_ruleset, 445 landlock_add_rule, 446 "
      "landlock_restrict_self, 447 memfd_secret, 448 process_mrelease, 449 futex_waitv";
  // Built from the listing: keys are numbers and values are the expected names.
  std::map<std::int64_t, std::string> want;
  std::istringstream in(listing);
  std::string item;
  // Splits the listing at commas. Each piece has a leading space, which operator>> skips.
  while (std::getline(in, item, ',')) {
    std::istringstream pair(item);
    std::int64_t number = 0;
    std::string name;
    // Fails on a piece without both a number and a name, for example one broken by a misplaced
    // comma.
    ASSERT_TRUE(pair >> number >> name) << item;
    // A repeated number would overwrite the earlier entry and leave the map short, which the size
    // check below detects.
    want[number] = name;
  }
  // 361 matches the x86_64 entry count in kShapes: 335 numbers from 0-334 plus 26 from 424-449.
  ASSERT_EQ(want.size(), 361u);
  const SyscallTable* table = findSyscallTable("x86_64");
  ASSERT_NE(table, nullptr);
  // The probe runs one past each end (-1, and 450-460) as well as through the gap 335-423, where
  // the expected name is "".
  for (std::int64_t n = -1; n <= 460; ++n) {
    auto it = want.find(n);
    // Streams the number so that a failure shows which entry differs.
    EXPECT_EQ(table->Name(n), it == want.end() ? "" : it->second) << n;
  }
}

// Compares gArchNames with the expected list position by position, so order counts as well as
// content.
TEST(ArchNames, AllCodes) {
  // Pairs of an audit architecture code and its name, in the order gArchNames must hold them.
  const std::vector<std::pair<std::uint32_t, std::string>> want = {
      {0xC00000B7, "aarch64"}, {0x40000028, "arm"},      {0x28, "armeb"},
      {0x4000008C, "c6x"},     {0x8C, "c6xbe"},          {0x4000004C, "cris"},
      {0x5441, "frv"},         {0x2E, "h8300"},          {0x40000003, "i386"},
      {0xC0000032, "ia64"},    {0x58, "m32r"},           {0x4, "m68k"},
      {0x8, "mips"},           {0x80000008, "mips64"},   {0xA0000008, "mips64n32"},
      {0x40000008, "mipsel"},  {0xC0000008, "mipsel64"}, {0xE0000008, "mipsel64n32"},
      {0x40000071, "nios2"},   {0xF, "parisc"},          {0x8000000F, "parisc64"},
      {0x14, "ppc"},           {0x80000015, "ppc64"},    {0xC0000015, "ppc64le"},
      {0x16, "s390"},          {0x80000016, "s390x"},    {0x2A, "sh"},
      {0x8000002A, "sh64"},    {0x4000002A, "shel"},     {0xC000002A, "shel64"},
      {0x2, "sparc"},          {0x8000002B, "sparc64"},  {0xC000003E, "x86_64"},
  };
  // ASSERT stops the test before the loop could index past the shorter list.
  ASSERT_EQ(gArchNames.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(gArchNames[i].code, want[i].first);
    EXPECT_EQ(gArchNames[i].name, want[i].second);
    // Builds an AuditArch from the code alone and expects String to return the same name as the
    // list.
    EXPECT_EQ(AuditArch{want[i].first}.String(), want[i].second);
  }
}

}  // namespace
}  // namespace auparse
