// raise_descriptor_limit(): the main thread, at start; the readings of the
// limit: any thread.
#include "http/descriptor_limit.h"

#include <sys/resource.h>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>

#include "http/server.h"

namespace zelto::http {

namespace {

// The most the system takes as a soft limit. On Darwin, whatever the hard
// limit says (it is often RLIM_INFINITY), setrlimit refuses with EINVAL a
// soft limit above OPEN_MAX or above kern.maxfilesperproc; on Linux the
// hard limit is the only bound.
rlim_t system_soft_limit_most() {
#if defined(__APPLE__)
  rlim_t most = static_cast<rlim_t>(OPEN_MAX);
  int per_process = 0;
  std::size_t size = sizeof per_process;
  if (::sysctlbyname("kern.maxfilesperproc", &per_process, &size, nullptr, 0) ==
          0 &&
      per_process > 0) {
    most = std::min(most, static_cast<rlim_t>(per_process));
  }
  return most;
#else
  return RLIM_INFINITY;
#endif
}

constexpr int NO_LIMIT = std::numeric_limits<int>::max();

// The soft limit of open descriptors; NO_LIMIT where there is none, or it
// is past what an int holds, or it cannot be read.
int soft_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur >= static_cast<rlim_t>(NO_LIMIT)) {
    return NO_LIMIT;
  }
  return static_cast<int>(limit.rlim_cur);
}

}  // namespace

void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted =
      wanted_soft_limit(limit.rlim_max, system_soft_limit_most());
  // Where it cannot be raised, the program runs with what it has: the
  // listener then makes room within the lower limit, which it reads afresh.
  raise_soft_limit(limit.rlim_cur, wanted, [&limit](rlim_t soft) {
    rlimit asked = limit;
    asked.rlim_cur = soft;
    return setrlimit(RLIMIT_NOFILE, &asked) == 0 ? 0 : errno;
  });
}

bool descriptors_are_few() { return soft_descriptor_limit() < FEW_DESCRIPTORS; }

int descriptor_ceiling() {
  const int soft = soft_descriptor_limit();
  if (soft == NO_LIMIT) return NO_LIMIT;
  // Under a very low limit, an eighth, so that connections keep the most.
  return soft - std::min(DESCRIPTORS_KEPT_FREE, soft / 8);
}

}  // namespace zelto::http
