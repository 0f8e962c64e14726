// The one rule by which a listener makes room, as a pure function over
// plain records (cheapest_to_close()), and how a connection's machine
// looks to it. The connection cap, a shortage of descriptors and a
// shortage of request bytes all choose by it (make_room() and
// cheapest_for_bytes() in connection.h). The rule, and why it keeps the
// browser's request, is in server.h ("Making room"). Pure; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include "http/machine.h"

namespace zelto::http {

// What a connection has at stake, as the rule sees it.
enum class Stake {
  // No request in flight: silent, idle between requests, part of a head,
  // a reply being written or drained, a pipelined request not yet taken.
  NOTHING,
  // Opened and sent nothing yet: a browser opens connections ahead of its
  // requests. Within `body_grace` of its opening it ranks with the one
  // arriving, after bodies beyond those kept; past it, with NOTHING.
  OPENING,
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
  // For a body, when it was asked for.
  Clock::time_point asked;
  // The listener shard it belongs to, as its caller numbers them: bodies
  // are kept up to `bodies_kept` in each.
  std::size_t group = 0;
};

// What room is made for.
enum class RoomNeed {
  // A connection: only one with nothing at stake, a stalled body, a body
  // beyond those kept, one opening, or the one arriving may go.
  CONNECTION,
  // Request bytes: any but a HELD one that holds bytes. The one growing
  // its head is ARRIVING: its request is in its socket.
  BYTES,
};

// What the rule weighs entries against.
struct RoomTerms {
  Clock::time_point now;
  // A body that brought nothing for this long counts as stalled.
  Clock::duration body_grace;
  // Bodies still coming in each group that are never closed for a
  // connection, nor for a request growing its head; beyond them, the one
  // asked for longest ago may be (for bytes, the slowest).
  std::size_t bodies_kept = 0;
};

// The index of the entry whose loss costs least, by rank and then by the
// oldest `since` (ties to the lower index): first those with nothing at
// stake and bodies that have brought nothing for `body_grace`; then, in a
// group with more than `bodies_kept` bodies still coming, those bodies,
// for a connection the one asked for longest ago first, for bytes the
// slowest; then those opening within `body_grace` and the one arriving
// (for bytes, the one growing its head); for bytes, last, bodies still
// coming, the slowest first. nullopt when no entry may go for `need`. Pure.
std::optional<std::size_t> cheapest_to_close(std::span<const RoomEntry> entries,
                                             RoomNeed need,
                                             const RoomTerms& terms);

// The machine as the rule sees it, holding `bytes` of request bytes.
RoomEntry room_entry(const Machine& machine, std::size_t bytes);

}  // namespace zelto::http
