// Audit architecture codes and per-architecture system-call names. Everything here is constant
// data, initialized before any code runs, so it may be read from any thread without a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace auparse {

// An audit architecture code: ELF machine number, plus 0x80000000 for 64-bit, 0x40000000 for
// little-endian, 0x20000000 for the MIPS n32 convention.
struct AuditArch {
  std::uint32_t code = 0;

  // The architecture's name, or "unknown[<hex code>]" when the code is not known.
  std::string String() const;
};

struct ArchName {
  std::uint32_t code;
  std::string_view name;
};

// The known architectures, in their order of construction.
extern const std::array<ArchName, 33> gArchNames;

// Name of `code` in gArchNames; empty when the code is unknown.
std::string_view findArchName(std::uint32_t code);

// System-call numbers of one architecture mapped to their names. Lookups are array indexing.
class SyscallTable {
 public:
  constexpr explicit SyscallTable(std::span<const std::string_view> names) : names_(names) {}

  // The name of `number`, empty when the architecture has no such call.
  constexpr std::string_view Name(std::int64_t number) const {
    if (number < 0 || static_cast<std::uint64_t>(number) >= names_.size()) return {};
    return names_[static_cast<std::size_t>(number)];
  }

  // Numbers are 0 .. limit()-1; some of them have no name.
  constexpr std::size_t limit() const { return names_.size(); }

  std::size_t size() const;  // how many numbers have a name

 private:
  std::span<const std::string_view> names_;
};

struct SyscallTableEntry {
  std::string_view arch;
  const SyscallTable* table;
};

// Tables by architecture name; "ppc64" and "ppc64le" share the "ppc" table.
extern const std::array<SyscallTableEntry, 9> gSyscallTables;

// The table of an architecture name, or nullptr when there is none.
const SyscallTable* findSyscallTable(std::string_view arch);

}  // namespace auparse
