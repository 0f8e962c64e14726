// The one rule by which a listener makes room: the connection closed is
// the one that has gone longest without progress. The connection cap, a
// shortage of descriptors and the body budget all choose by it. Run on the
// shard's I/O thread.
#pragma once

#include <memory>

#include "http/listener_state.h"

namespace zelto::http {

enum class Candidates {
  // Every open connection but those whose request is held.
  UNHELD,
  // Connections reading a body with bytes of the budget charged.
  BUDGET_HOLDERS,
};

// The candidate of `shard` that has gone longest without progress, other
// than `spared` (may be null); null when there is none. Ties go to the one
// accepted first.
std::shared_ptr<Connection> longest_without_progress(Shard& shard,
                                                     Candidates candidates,
                                                     const Connection* spared);

// Closes the shard's connection that has gone longest without progress
// among those whose request is not held: a pipelined request handed over
// but not yet taken by receive() is taken back and its connection closed; a
// body being read comes back to its holder as CLOSED. Returns false when every
// connection is held.
bool make_room(Shard& shard);

}  // namespace zelto::http
