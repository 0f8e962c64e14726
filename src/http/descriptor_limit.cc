// raise_descriptor_limit(): the main thread, at start; descriptor_ceiling():
// any thread.
#include "http/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <limits>

#include "http/server.h"

namespace zelto::http {

void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = limit.rlim_max;
#if defined(__APPLE__)
  // macOS refuses a soft limit above OPEN_MAX, whatever the hard limit
  // says (it is often RLIM_INFINITY).
  if (wanted == RLIM_INFINITY || wanted > static_cast<rlim_t>(OPEN_MAX)) {
    wanted = static_cast<rlim_t>(OPEN_MAX);
  }
#endif
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  // Where it cannot be raised, the program runs with what it has: the
  // listener then makes room within the lower limit.
  static_cast<void>(setrlimit(RLIMIT_NOFILE, &limit));
}

int descriptor_ceiling() {
  constexpr int NONE = std::numeric_limits<int>::max();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur >= static_cast<rlim_t>(NONE)) {
    return NONE;
  }
  const int soft = static_cast<int>(limit.rlim_cur);
  // Under a very low limit, an eighth, so that connections keep the most.
  return soft - std::min(DESCRIPTORS_KEPT_FREE, soft / 8);
}

}  // namespace zelto::http
