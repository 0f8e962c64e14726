// raise_descriptor_limit(): the main thread, at start; the readings of the
// limit: any thread.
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

namespace {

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

bool descriptors_are_few() { return soft_descriptor_limit() < FEW_DESCRIPTORS; }

int descriptor_ceiling() {
  const int soft = soft_descriptor_limit();
  if (soft == NO_LIMIT) return NO_LIMIT;
  // Under a very low limit, an eighth, so that connections keep the most.
  return soft - std::min(DESCRIPTORS_KEPT_FREE, soft / 8);
}

}  // namespace zelto::http
