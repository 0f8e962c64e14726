// The process's limit of open descriptors, as the listeners see it. Any
// thread, but raise_descriptor_limit() (server.h) at start.
#pragma once

#include <cstddef>

namespace zelto::http {

// Descriptors that the listeners leave free for the rest of the process,
// above all for a new session's listener, which takes two: at most this
// many, and an eighth of a limit under 64.
inline constexpr int DESCRIPTORS_KEPT_FREE = 8;

// The lowest descriptor that a connection may be given without the
// listener making room before it accepts the next: the soft limit less the
// descriptors kept free, or the largest int where there is no limit. Read
// afresh at each call.
int descriptor_ceiling();

// The fewest connections a listener keeps room for once it has come near
// the descriptor limit: a browser's few at once, with room to spare.
inline constexpr std::size_t MIN_CAP_NEAR_LIMIT = 8;

}  // namespace zelto::http
