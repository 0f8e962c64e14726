// The process's one budget of request bytes: what the connections of every
// listener hold in read buffers and bodies, from the first byte read until
// the request is answered. Each I/O thread keeps the account of the
// connections it serves, over all listeners, and holds an even share of
// the budget, so that a shortage is met on that thread alone, by the rule
// for making room (making_room.h), among all its connections; the shares
// together bound the process. Everything here runs on an I/O thread, and
// each thread sees only its own account.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace zelto::http {

struct Connection;
struct Shard;

// The process's budget: room for every flood the rule turns away and for
// dozens of whole callback bodies at once.
inline constexpr std::size_t REQUEST_BYTES_BUDGET = std::size_t{64} << 20;

// Once a thread has held this many request bytes since it last gave memory
// back, a listener's closing gives it back (give_back_memory()).
inline constexpr std::size_t GIVE_BACK_AFTER = std::size_t{4} << 20;

// The account of the calling I/O thread.
struct ThreadAccount {
  // Request bytes charged to its connections.
  std::size_t held = 0;
  // The most held since memory was last given back.
  std::size_t peak = 0;
  // The shards served on this thread that have connections, or had some
  // and are not yet closed; a shard leaves once it is closed and empty.
  std::vector<Shard*> shards;
  // Connections whose request head waits in their socket for room to be
  // read into, the first first, and whether a handler to read on is
  // posted: bytes given back wake them.
  std::vector<std::shared_ptr<Connection>> short_of_bytes;
  bool resume_posted = false;
};

// The calling thread's account, made on first use and never destroyed, as
// the I/O threads never end.
ThreadAccount& thread_account();

// Hands the allocator's free memory back to the system, when this thread
// has held GIVE_BACK_AFTER bytes or more since it last did: a flood's
// buffers are freed, but the allocator keeps freed chunks for reuse, and
// the process would hold a flood's peak for the rest of its life.
void give_back_memory(ThreadAccount& account);

}  // namespace zelto::http
