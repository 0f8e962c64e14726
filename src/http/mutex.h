// A mutex, its scoped holder and a condition variable that Clang's
// thread-safety analysis understands, as the standard library's types are
// not annotated in every library (libstdc++ annotates none of them).
// Written here because the three are a few lines over std::mutex and
// std::condition_variable, and no library the program uses has them.
#pragma once

#if defined(__APPLE__)
#include <pthread.h>
#include <time.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "http/thread_annotations.h"

namespace zelto::http {

struct CAPABILITY("mutex") Mutex {
  std::mutex native;
  void lock() ACQUIRE() { native.lock(); }
  void unlock() RELEASE() { native.unlock(); }
};

// Holds `mutex` for its own lifetime.
struct SCOPED_CAPABILITY MutexLock {
  explicit MutexLock(Mutex& held) ACQUIRE(held) : mutex(held) { mutex.lock(); }
  ~MutexLock() RELEASE() { mutex.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  Mutex& mutex;
};

// Waits on `mutex`, which the caller holds; returns with it held again,
// false once `until` has passed. Woken early, for a notification or
// spuriously, it returns true: the caller checks its condition and waits
// again.
//
// The deadline is on the monotonic clock on every system. libstdc++, and
// libc++ on Linux, wait with pthread_cond_clockwait on CLOCK_MONOTONIC.
// libc++ on Apple has no such call and turns every timed wait, wait_for
// included, into a wait until a time of the system clock, so that a step
// of that clock would lengthen or shorten the wait by the step; there the
// wait is for the time left instead, with Darwin's
// pthread_cond_timedwait_relative_np, which no step of the clock moves.
inline bool wait_until(std::condition_variable& condition, Mutex& mutex,
                       std::chrono::steady_clock::time_point until)
    REQUIRES(mutex) {
#if defined(__APPLE__)
  const auto now = std::chrono::steady_clock::now();
  if (until <= now) return false;
  // A day at the most: the caller waits again when woken early.
  const auto left =
      std::min<std::chrono::nanoseconds>(until - now, std::chrono::hours(24));
  const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
  timespec relative{};
  relative.tv_sec = static_cast<decltype(relative.tv_sec)>(seconds.count());
  relative.tv_nsec =
      static_cast<decltype(relative.tv_nsec)>((left - seconds).count());
  ::pthread_cond_timedwait_relative_np(condition.native_handle(),
                                       mutex.native.native_handle(), &relative);
  return std::chrono::steady_clock::now() < until;
#else
  std::unique_lock<std::mutex> held(mutex.native, std::adopt_lock);
  const bool woken =
      condition.wait_until(held, until) == std::cv_status::no_timeout;
  held.release();
  return woken;
#endif
}

}  // namespace zelto::http
