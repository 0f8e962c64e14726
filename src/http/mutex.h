// A mutex, its scoped holder and a condition variable that Clang's
// thread-safety analysis understands, as the standard library's types are
// not annotated in every library (libstdc++ annotates none of them).
// Written here because the three are a few lines over std::mutex and
// std::condition_variable, and no library the program uses has them.
#pragma once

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
// false once `until` has passed.
inline bool wait_until(std::condition_variable& condition, Mutex& mutex,
                       std::chrono::steady_clock::time_point until)
    REQUIRES(mutex) {
  std::unique_lock<std::mutex> held(mutex.native, std::adopt_lock);
  const bool woken =
      condition.wait_until(held, until) == std::cv_status::no_timeout;
  held.release();
  return woken;
}

}  // namespace zelto::http
