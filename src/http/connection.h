// A connection's state machine on its shard's I/O thread: reading heads
// and bodies, handing requests over, writing replies, draining and
// closing, and the sweep of the shard's deadlines. Everything here runs on
// the shard's I/O thread.
#pragma once

#include <cstddef>
#include <memory>

#include "http/listener_state.h"

namespace zelto::http {

// The time now on the listener's clock.
inline Clock::time_point now(const Shard& shard) { return shard.limits.now(); }

// Takes a new connection into its shard, closing the one that costs least
// by the rule (making_room.h) when the shard's share of the cap is full, or
// refusing the new one when only requests in flight could go.
void admit(const std::shared_ptr<ListenerState>& listener, Shard& shard,
           Socket socket);

// Closes the connection and gives back its budget; a request it had handed
// over stays with its holder, whose reply then goes nowhere.
void close_connection(const std::shared_ptr<Connection>& connection);

// Closes the connection to make room; a body being read comes back to the
// holder with BodyStatus::CLOSED.
void close_for_room(const std::shared_ptr<Connection>& connection);

// Reads what waits in the socket of a connection reading a head, before it
// is judged for room: bytes that came are the client's, not yet ours to
// hold against it. Returns whether it is now reading no head.
bool catch_up(const std::shared_ptr<Connection>& connection);

// Starts writing every reply the holder has given the shard.
void send_replies(Shard& shard);

// Starts reading the body of a request given back with read_body(), after
// the interim 100 reply when `send_continue`.
void begin_body(const std::shared_ptr<Connection>& connection, std::size_t cap,
                bool send_continue);

// The holder dropped the connection's request unanswered: close it.
void release_dropped(const std::shared_ptr<Connection>& connection);

// Closes the shard for close_listener(): replies given are written first,
// then their connections cut; every other connection is cut now.
void close_shard(Shard& shard);

}  // namespace zelto::http
