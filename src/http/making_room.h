// The one rule by which a listener makes room, as a pure function over
// plain records (cheapest_to_close()), and its use on a shard's
// connections. The connection cap, a shortage of descriptors (make_room())
// and a shortage of request bytes (grow_body() in connection.cc) all
// choose by it. The rule, and why it keeps the browser's request, is in
// server.h ("Making room").
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include "http/listener_state.h"
#include "http/request_bytes.h"

namespace zelto::http {

// A body makes progress by the block, so that a client dripping bytes
// makes none with each.
inline constexpr std::size_t BODY_BLOCK = std::size_t{16} * 1024;

// What a connection has at stake, as the rule sees it.
enum class Stake {
  // No request in flight: silent, idle between requests, part of a head,
  // a reply being written or drained, a pipelined request not yet taken.
  NOTHING,
  // The connection being admitted, with whatever it brought.
  ARRIVING,
  // A request whose body is due: its holder asked for it.
  BODY,
  // A request its holder holds, or that waits to be taken: never closed
  // for room.
  HELD,
};

// One connection as the rule sees it.
struct RoomEntry {
  Stake stake = Stake::HELD;
  // When what it waits for began, or its last progress: its opening, the
  // end of its last reply, the start of its head's wait, the last reply
  // bytes its client took, or, for a body, when it was asked for or its
  // last BODY_BLOCK bytes came.
  Clock::time_point since;
  // The request bytes it holds.
  std::size_t bytes = 0;
};

// What room is made for.
enum class RoomNeed {
  // A connection: only one with nothing at stake, a stalled body, or the
  // one arriving may go.
  CONNECTION,
  // Request bytes: any but a HELD one that holds bytes.
  BYTES,
};

// The index of the entry whose loss costs least, by rank and then by the
// oldest `since` (ties to the lower index): first those with nothing at
// stake and bodies that have brought nothing for `body_grace`, then the one
// arriving, then bodies still coming, the slowest first. nullopt when no
// entry may go for `need`. Pure.
std::optional<std::size_t> cheapest_to_close(std::span<const RoomEntry> entries,
                                             RoomNeed need,
                                             Clock::time_point now,
                                             Clock::duration body_grace);

// The connection as the rule sees it. Its shard's thread.
RoomEntry room_entry(const Connection& connection);

// Makes room on `shard` for one more connection, by the rule, the new one
// counted as ARRIVING when `arriving`, else left out (an accept that failed
// for want of descriptors). A connection reading a head first has what
// waits in its socket read, and is judged again if that completed its head;
// a pipelined request not yet taken by receive() is taken back from the
// queue and its connection closed; a body being read comes back to its
// holder as CLOSED. Returns true when a connection was closed, false when
// the new one is to be refused (or, without one, none could go). The
// shard's thread.
bool make_room(Shard& shard, bool arriving);

// Of the connections on this thread's shards that hold request bytes, the
// one to close for `growing` to grow by the rule, `growing` itself judged
// as bringing bytes now; null when none can go. The I/O thread of
// `account`.
std::shared_ptr<Connection> cheapest_for_bytes(const ThreadAccount& account,
                                               const Connection& growing);

}  // namespace zelto::http
