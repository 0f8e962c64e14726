#include "http/request_bytes.h"

#if defined(__APPLE__)
#include <malloc/malloc.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zelto::http {

ThreadAccount& thread_account() {
  // A pointer, so that no thread-local object has a destructor to run.
  thread_local auto* const ACCOUNT = new ThreadAccount;
  return *ACCOUNT;
}

void give_back_memory(ThreadAccount& account) {
  if (account.peak < GIVE_BACK_AFTER) return;
  account.peak = account.held;
  // glibc keeps freed small and medium chunks in each thread's arena, and
  // trims only the top of the main one by itself; malloc_trim(0) returns
  // the free pages of every arena. Giving back once per listener that
  // held much costs a walk of the free lists, never a request's time. The
  // other way, buffers above the mmap threshold, would change how the whole
  // process allocates, and glibc raises that threshold as such buffers are
  // freed. On Darwin, the default zone keeps freed pages as well until
  // memory pressure, which malloc_zone_pressure_relief() stands for.
#if defined(__APPLE__)
  malloc_zone_pressure_relief(nullptr, 0);
#elif defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace zelto::http
