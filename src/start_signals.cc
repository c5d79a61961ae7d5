// Part of each agent executable, not of the library: blocks the signals that the main loop takes
// at the earliest point a program can run code of its own, before the constructors of the
// program and of the shared libraries it loads. Blocked signals wait until the main loop's
// signal thread takes them; left unblocked, a hang-up arriving while the process starts would
// end it.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "agent.h"

namespace {

void blockHandledSignals(int /*argc*/, char** /*argv*/, char** /*envp*/) {
  // The kernel's own signal set and system call: the C library's signal-set functions and
  // sigprocmask are wrapped by the sanitizers, whose runtime is not ready this early.
  std::uint64_t set = 0;
  for (const int s : quelby::kHandledSignals) set |= std::uint64_t{1} << (s - 1);
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, &set, nullptr, sizeof set);
}

// Runs before every initialiser in .init_array, in the program and in every library.
[[gnu::section(".preinit_array"),
  gnu::used]] void (*const blockHandledSignalsFirst)(int, char**, char**) = blockHandledSignals;

}  // namespace
