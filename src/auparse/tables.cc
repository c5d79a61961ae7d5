/*
 * Builds the constant lookup data for audit architecture codes and system-call names, and answers
 * lookups by linear search over small arrays. Each per-architecture SyscallTable views a name
 * array from the included table file, and gSyscallTables maps architecture names to those tables,
 * with two names sharing one table.
 */
#include "auparse/tables.h"

#include <algorithm>
#include <cstdio>

namespace auparse {
namespace {

#include "auparse/syscall_tables.inc"

constexpr SyscallTable kAarch64Table{kAarch64Names};
constexpr SyscallTable kArmTable{kArmNames};
constexpr SyscallTable kI386Table{kI386Names};
constexpr SyscallTable kPpcTable{kPpcNames};
constexpr SyscallTable kS390Table{kS390Names};
constexpr SyscallTable kS390xTable{kS390xNames};
constexpr SyscallTable kX8664Table{kX8664Names};

}  // namespace

constinit const std::array<ArchName, 33> gArchNames = {{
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
}};

constinit const std::array<SyscallTableEntry, 9> gSyscallTables = {{
    {"aarch64", &kAarch64Table},
    {"arm", &kArmTable},
    {"i386", &kI386Table},
    {"ppc", &kPpcTable},
    {"s390", &kS390Table},
    {"s390x", &kS390xTable},
    {"x86_64", &kX8664Table},
    {"ppc64", &kPpcTable},
    {"ppc64le", &kPpcTable},
}};

// Linear scan of the 33 entries; the first entry with an equal code wins, and an unknown code
// gives an empty view.
std::string_view findArchName(std::uint32_t code) {
  for (const ArchName& a : gArchNames) {
    if (a.code == code) return a.name;
  }
  return {};
}

// Falls back to the hex form when the name is unknown: code 0x1234 gives "unknown[1234]". Eight
// hex digits plus the brackets fit well within the 32-byte buffer, so n is the full length.
std::string AuditArch::String() const {
  std::string_view name = findArchName(code);
  if (!name.empty()) return std::string(name);
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "unknown[%x]", static_cast<unsigned>(code));
  return std::string(buf, static_cast<std::size_t>(n));
}

// Counts only the non-empty slots, so it can be smaller than limit(), which counts the unnamed
// gaps too.
std::size_t SyscallTable::size() const {
  return static_cast<std::size_t>(
      std::count_if(names_.begin(), names_.end(), [](std::string_view n) { return !n.empty(); }));
}

const SyscallTable* findSyscallTable(std::string_view arch) {
  for (const SyscallTableEntry& e : gSyscallTables) {
    if (e.arch == arch) return e.table;
  }
  return nullptr;
}

}  // namespace auparse
