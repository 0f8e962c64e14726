// The process's limit of open descriptors, as the listeners see it. Any
// thread, but raise_descriptor_limit() (server.h) at start.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace zelto::http {

// The soft limit that raise_descriptor_limit() (server.h) asks for: the
// hard limit, but no more than `system_most`, the most the system takes
// as a soft limit (system_soft_limit_most() in descriptor_limit.cc).
inline rlim_t wanted_soft_limit(rlim_t hard, rlim_t system_most) {
  if (hard == RLIM_INFINITY) return system_most;
  if (system_most == RLIM_INFINITY) return hard;
  return std::min(hard, system_most);
}

// Raises the soft limit from `current` towards `wanted` with `set` (which
// takes a soft limit and returns 0 or the errno of its failure), and
// returns the limit then in force. A soft limit refused with EINVAL is
// tried again halfway down to `current`, as xnu refuses one above what it
// allows a process, which a sandbox or a later system may make lower than
// what it says; any other refusal keeps `current`.
template <typename SetSoftLimit>
rlim_t raise_soft_limit(rlim_t current, rlim_t wanted, SetSoftLimit set) {
  for (rlim_t trying = wanted; trying > current;
       trying = current + (trying - current) / 2) {
    const int error = set(trying);
    if (error == 0) return trying;
    if (error != EINVAL) break;
  }
  return current;
}

// Descriptors that the listeners leave free for the rest of the process,
// above all for a new session's listener, which takes two: at most this
// many, and an eighth of a limit under 64.
inline constexpr int DESCRIPTORS_KEPT_FREE = 8;

// The lowest descriptor whose connection makes its listener hold its count
// from then on (hold_connection_count() in listener.cc): the soft limit less
// the descriptors kept free, or the largest int where there is no limit.
// Read afresh at each call.
int descriptor_ceiling();

// Below this many descriptors the process runs one I/O thread
// (io_threads.h).
inline constexpr int FEW_DESCRIPTORS = 1024;

// Whether the soft limit is under FEW_DESCRIPTORS. Read afresh at each call.
bool descriptors_are_few();

// The fewest connections a listener keeps room for once it has come near
// the descriptor limit: a browser's few at once, with room to spare.
inline constexpr std::size_t MIN_CAP_NEAR_LIMIT = 8;

}  // namespace zelto::http
