// A mutex whose guarded data the compiler can check: Clang's thread-safety analysis, run by the
// lint, proves that data marked GUARDED_BY(mu) is touched only with `mu` held. Other compilers
// see plain std::mutex wrappers.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QUELBY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUELBY_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUELBY_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUELBY_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUELBY_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUELBY_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) QUELBY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QUELBY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUELBY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) QUELBY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace quelby {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace quelby
