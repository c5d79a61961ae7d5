// A periodic timer that a loop polls: every period it raises one pending tick (a tick due
// while the previous one is unserved is dropped). It keeps no thread: the loop asks it for its
// next deadline and waits until then, and looking at it when the deadline has passed raises the
// tick. Restartable with a new period; a restart wakes the attached loop so that it waits for
// the new deadline rather than the old one. The time is the monotonic clock's of a Clock.
#pragma once

#include <chrono>
#include <cstdint>

#include "util/clock.h"
#include "util/mutex.h"
#include "util/wakeup.h"

namespace quelby {

class Ticker {
 public:
  using Steady = std::chrono::steady_clock;

  explicit Ticker(Steady::duration period, const Clock& clock = SystemClock())
      : clock_(clock), period_(period), next_(after(clock.steady(), period)) {}
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Wakes `w` when the ticker is restarted, so that a loop waiting for the old deadline looks
  // again.
  void attach(Wakeup* w) {
    MutexLock lock(mu_);
    wakeup_ = w;
  }

  // Starts a new period: the next tick comes one full period from now.
  void Reset(Steady::duration period) {
    Wakeup* w = nullptr;
    {
      MutexLock lock(mu_);
      period_ = period;
      next_ = after(clock_.steady(), period);
      pending_ = false;
      w = wakeup_;
    }
    if (w) w->notify();
  }

  // Runs with `period` from now on. A different period starts afresh, as Reset does; the same
  // one keeps the timer's phase, so reloads that change nothing cannot put its ticks off.
  void SetPeriod(Steady::duration period) {
    {
      MutexLock lock(mu_);
      if (period == period_) return;
    }
    Reset(period);
  }

  Steady::duration period() const {
    MutexLock lock(mu_);
    return period_;
  }

  // Delivers no further ticks; a stopped ticker stays stopped.
  void Stop() {
    MutexLock lock(mu_);
    stopped_ = true;
    pending_ = false;
  }

  // Whether a tick is pending, raising the one that is due.
  bool ready() {
    MutexLock lock(mu_);
    catchUp(clock_.steady());
    return pending_;
  }

  // Takes the pending tick, if any.
  bool TryTake() {
    MutexLock lock(mu_);
    catchUp(clock_.steady());
    const bool had = pending_;
    pending_ = false;
    return had;
  }

  // Lets the ticks that fell due by now go, the pending one too, keeping the phase: for a loop
  // that has nothing to do on them and so does not wait for them, as if it had taken each one.
  void skipDue() {
    MutexLock lock(mu_);
    pending_ = false;
    const auto now = clock_.steady();
    if (stopped_ || now < next_) return;
    const Steady::duration behind = now - next_;
    next_ = after(next_, period_ > behind ? period_ : (behind / period_ + 1) * period_);
  }

  // When the next tick falls due: the end of time for a stopped ticker or one whose tick is
  // pending (nothing to wait for until it is taken), the past when it is already due.
  Steady::time_point deadline() const {
    MutexLock lock(mu_);
    return stopped_ || pending_ ? Steady::time_point::max() : next_;
  }

 private:
  // `from + period`, or the clock's end of time where the sum would not fit: the clock counts
  // from boot, so a period near the largest one allowed would otherwise wrap into the past and
  // tick without pause.
  static Steady::time_point after(Steady::time_point from, Steady::duration period) {
    if (period > Steady::time_point::max() - from) return Steady::time_point::max();
    return from + period;
  }

  // Raises the tick that fell due by `now`. Ticks missed meanwhile are skipped: the next comes
  // one full period after this one.
  void catchUp(Steady::time_point now) REQUIRES(mu_) {
    if (stopped_ || now < next_) return;
    pending_ = true;
    next_ = after(next_, period_);
    if (next_ <= now) next_ = after(now, period_);
  }

  const Clock& clock_;
  mutable Mutex mu_;
  Steady::duration period_ GUARDED_BY(mu_);
  Steady::time_point next_ GUARDED_BY(mu_);
  bool pending_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  Wakeup* wakeup_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace quelby
