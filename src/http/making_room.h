// The one rule by which a listener makes room: the connection closed is
// the one that has gone longest without progress. The connection cap, a
// shortage of descriptors (make_room()) and the body budget (grow_body() in
// connection.cc) all choose by longest_without_progress(). Run on the
// shard's I/O thread.
#pragma once

#include <memory>
#include <span>

#include "http/listener_state.h"

namespace zelto::http {

enum class Candidates {
  // Every open connection but those whose request its holder holds: a
  // handed-over request counts only when it was pipelined, so made no
  // progress, and may still wait in the queue.
  UNHELD,
  // Connections reading a body with bytes of the budget charged.
  BUDGET_HOLDERS,
};

// The candidate of `shard` that has gone longest without progress, other
// than those `passed` over; null when there is none. Ties go to the one
// accepted first.
std::shared_ptr<Connection> longest_without_progress(
    Shard& shard, Candidates candidates,
    std::span<const Connection* const> passed);

// Closes the shard's connection that has gone longest without progress
// among the UNHELD: a connection reading a head first has what waits in its
// socket read, and is judged again if that completed its head; a pipelined
// request not yet taken by receive() is taken back from the queue and its
// connection closed; a body being read comes back to its holder as CLOSED.
// Returns false when every connection is held.
bool make_room(Shard& shard);

}  // namespace zelto::http
