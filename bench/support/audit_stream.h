// A deterministic, realistic audit stream as the audit daemon (3.0.x, log_format ENRICHED) hands
// it to a dispatcher plug-in: kernel events of several records closed by EOE, with the interpreted
// tail after a 0x1D byte, and single-line user-space records without EOE. The same seed always
// gives the same lines, so benchmarks and demos are comparable between runs and machines.
//
// Mix, by lines: about 5.5 lines per event and 190 bytes per line. File changes carry the key
// "quelby_filemon", program executions by users "quelby_procmon", the minute's ping write
// "quelby_audit", everything else key=(null). Some path names are hexadecimal, as audit writes
// names holding spaces or other unusual bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace quelby::bench {

class AuditStreamGenerator {
 public:
  explicit AuditStreamGenerator(std::uint64_t seed);

  // Appends the lines (without line ends) of the next event to `out`: several for a kernel event,
  // one for a user-space record.
  void NextEvent(std::vector<std::string>& out);

 private:
  struct Actor;

  std::uint64_t below(std::uint64_t n) { return rng_() % n; }
  bool chance(unsigned percent) { return below(100) < percent; }
  std::string header(const char* type) const;
  void advanceClock();

  void fileChange(std::vector<std::string>& out);
  void execution(std::vector<std::string>& out);
  void networkCall(std::vector<std::string>& out);
  void plainSyscall(std::vector<std::string>& out);
  void ping(std::vector<std::string>& out);
  void userSpace(std::vector<std::string>& out);

  std::string syscallLine(const Actor& who, int nr, const char* name, bool ok, long exitCode,
                          int items, const char* comm, const char* exe, const char* key);
  std::string pathLine(int item, const std::string& name, const char* mode, const char* nametype,
                       std::uint32_t owner);
  std::string cwdLine(const std::string& dir) const;
  std::string proctitleLine(const std::vector<std::string>& argv) const;

  std::mt19937_64 rng_;
  std::uint64_t seconds_ = 1700000000;
  unsigned millis_ = 0;
  std::uint64_t serial_ = 1000;
  std::uint64_t inode_ = 1048576;
  int nextPid_ = 2000;
  bool started_ = false;
};

// The first `lines` lines of the stream for `seed`; the last event may be cut short.
std::vector<std::string> GenerateAuditStream(std::size_t lines, std::uint64_t seed);

// Writes the first `lines` lines of the stream for `seed` to `out`, each ended by '\n'. Returns
// false when a write fails.
bool WriteAuditStream(std::FILE* out, std::size_t lines, std::uint64_t seed);

}  // namespace quelby::bench
