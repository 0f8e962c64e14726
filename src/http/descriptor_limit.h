// The process's limit of open descriptors, as the listeners see it. Any
// thread, but raise_descriptor_limit() (server.h) at start.
#pragma once

#include <cstddef>

namespace zelto::http {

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
