// The driver of a connection's machine (machine.h) on its shard's I/O
// thread: it moves bytes between the link (link.h) and the machine, hands the
// machine's requests over, charges its request bytes to the thread's
// account (request_bytes.h), and sweeps the shard's deadlines. No protocol
// logic is here. Everything here runs on the shard's I/O thread.
#pragma once

#include <cstddef>
#include <memory>

#include "http/listener_state.h"
#include "http/reply_head.h"
#include "http/request_bytes.h"

namespace zelto::http {

// The time now on the listener's clock.
inline Clock::time_point now(const Shard& shard) { return shard.limits.now(); }

// The same, with the "Date" of this second, as the machine's inputs take it.
inline Now machine_now(const Shard& shard) { return {now(shard), http_date()}; }

// Takes a new connection into its shard, closing the one that costs least
// by the rule (making_room.h) when the shard's share of the cap is full.
// When only requests in flight could go, the new one waits, unread, until
// a place frees (see MAX_WAITING).
void admit(const std::shared_ptr<ListenerState>& listener, Shard& shard,
           Link link);

// Passes every deadline of the shard's connections that is due on the
// listener's clock, and closes those whose dropped Request could not post
// its close. Run by the shard's sweep timer while it has connections, and
// by the connection fuzz target after it moves its clock.
void sweep_deadlines(Shard& shard);

// Closes a connection whose request is handed over, or was taken back
// from the queue; the holder's reply, if any, then goes nowhere.
void close_connection(const std::shared_ptr<Connection>& connection);

// Closes the connection to make room; a body being read comes back to the
// holder with BodyStatus::CLOSED. The place is offered to the connections
// waiting for one by a handler of its own, after the caller's: closing
// never takes a connection in, so no charge or round of making room runs
// inside itself.
void close_for_room(const std::shared_ptr<Connection>& connection);

// Reads what waits in the socket of a connection reading a head, before it
// is judged for room: bytes that came are the client's, not yet ours to
// hold against it. Returns whether it is now reading no head.
bool catch_up(const std::shared_ptr<Connection>& connection);

// Starts writing the holder's reply, begun in `held->head` (begin_reply()
// in machine.h); the machine decides whether the connection carries more
// requests, and none does while connections wait for a place or once the
// listener closes.
void start_reply(const std::shared_ptr<Connection>& connection,
                 std::unique_ptr<Held> held, Body body);

// Starts reading the body of a request given back with read_body(), after
// the interim 100 reply when the client asked for it.
void begin_body(const std::shared_ptr<Connection>& connection,
                std::unique_ptr<Held> held, std::size_t cap);

// The holder dropped the connection's request unanswered: close it.
void release_dropped(const std::shared_ptr<Connection>& connection);

// Closes the shard for close_listener(): replies given are written first,
// then their connections cut; every other connection is cut now.
void close_shard(Shard& shard);

// Makes room on `shard` for one more connection, by the rule, the new one
// counted as ARRIVING when `arriving`, else left out (an accept that failed
// for want of descriptors). A connection reading a head first has what
// waits in its socket read, and is judged again if that completed its head;
// a pipelined request not yet taken by receive() is taken back from the
// queue and its connection closed; a body being read comes back to its
// holder as CLOSED. Returns true when a connection was closed, false when
// the new one is to wait for a place (or, without one, none could go).
bool make_room(Shard& shard, bool arriving);

// Of the connections on this thread's shards that hold request bytes, the
// one to close for `growing` to grow by the rule, `growing` itself judged
// as bringing bytes now; null when none can go.
std::shared_ptr<Connection> cheapest_for_bytes(const ThreadAccount& account,
                                               const Connection& growing);

}  // namespace zelto::http
