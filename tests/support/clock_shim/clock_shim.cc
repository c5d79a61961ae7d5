// Preloaded into a process under test (LD_PRELOAD), moves its wall clock by an offset that the
// test changes while the process runs, as an administrator or a time daemon steps the clock:
//   QUELBY_CLOCK_SHIM_OFFSET=FILE   FILE holds a whole number of seconds, e.g. -3600
// CLOCK_REALTIME (and its coarse form), gettimeofday and time read it; the monotonic clocks are
// left alone. The file is read at every reading of the wall clock, so a step takes effect at
// once; a test replaces it by a rename, so that it is never read half written. No file, or text
// that is not a number, means no offset.
//
// The file and the clock are read by system calls, not through the C library's wrappers: a
// sanitizer's runtime in front of those may itself read the clock, and may do so before the
// process is set up. errno is left as the caller had it.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr const char* kOffsetVariable = "QUELBY_CLOCK_SHIM_OFFSET";

// The offset in seconds; 0 when the file is missing or holds no number.
std::int64_t offsetSeconds() {
  const char* path = ::getenv(kOffsetVariable);
  if (path == nullptr) return 0;
  const int saved = errno;
  char text[32];
  ssize_t n = -1;
  const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (fd >= 0) {
    n = ::syscall(SYS_read, fd, text, sizeof text - 1);
    ::syscall(SYS_close, fd);
  }
  errno = saved;
  if (n <= 0) return 0;
  std::int64_t sign = 1;
  std::int64_t value = 0;
  ssize_t i = 0;
  if (text[0] == '-') {
    sign = -1;
    i = 1;
  }
  const ssize_t digitsFrom = i;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
  if (i == digitsFrom) return 0;
  return sign * value;
}

using ClockGettime = int (*)(clockid_t, struct timespec*);

// The next clock_gettime in the lookup order (the C library's, or a sanitizer's in front of
// it); until it is known, the system call, which gives the same times.
int realClockGettime(clockid_t id, struct timespec* ts) {
  static std::atomic<ClockGettime> next{nullptr};
  ClockGettime f = next.load(std::memory_order_relaxed);
  if (f == nullptr) {
    f = reinterpret_cast<ClockGettime>(::dlsym(RTLD_NEXT, "clock_gettime"));
    if (f != nullptr) next.store(f, std::memory_order_relaxed);
  }
  if (f != nullptr) return f(id, ts);
  return static_cast<int>(::syscall(SYS_clock_gettime, id, ts));
}

// The real wall clock moved by the offset.
int shiftedWallClock(clockid_t id, struct timespec* ts) {
  struct timespec now {};
  const int rc = static_cast<int>(::syscall(SYS_clock_gettime, id, &now));
  if (rc != 0) return rc;
  // Whole seconds: the fraction stays as the kernel gave it.
  ts->tv_sec = static_cast<time_t>(static_cast<std::int64_t>(now.tv_sec) + offsetSeconds());
  ts->tv_nsec = now.tv_nsec;
  return 0;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t id, struct timespec* ts) noexcept {
  if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) return shiftedWallClock(id, ts);
  return realClockGettime(id, ts);
}

int gettimeofday(struct timeval* __restrict tv, void* __restrict /*tz*/) noexcept {
  struct timespec ts {};
  const int rc = shiftedWallClock(CLOCK_REALTIME, &ts);
  if (rc != 0) return rc;
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
  return 0;
}

time_t time(time_t* out) noexcept {
  struct timespec ts {};
  shiftedWallClock(CLOCK_REALTIME, &ts);
  if (out != nullptr) *out = ts.tv_sec;
  return ts.tv_sec;
}

}  // extern "C"
