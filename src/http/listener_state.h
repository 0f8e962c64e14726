// The records of the HTTP layer, shared by its parts: a listener, its
// shards and their connections, and which thread may touch each field.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/io_threads.h"
#include "http/link.h"
#include "http/machine.h"
#include "http/mutex.h"
#include "http/server.h"

namespace zelto::http {

using Clock = std::chrono::steady_clock;
using Acceptor =
    boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, Executor>;
using Timer =
    boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>,
                                      Executor>;

struct Shard;

// One accepted connection: its link (link.h) and its machine (machine.h),
// on its shard's I/O thread, which alone touches them. What the holder of
// its request needs travels in the Request (Held), not here.
struct Connection {
  Connection(Link accepted, std::shared_ptr<ListenerState> owner, Shard& part,
             const ListenerLimits& limits, Clock::time_point at)
      : link(std::move(accepted)),
        listener(std::move(owner)),
        shard(part),
        machine(limits, at) {}

  Link link;
  std::shared_ptr<ListenerState> listener;
  Shard& shard;
  Machine machine;
  // Whether a wait for readable bytes, or for room to write, is pending.
  bool waiting = false;
  bool waiting_to_write = false;
  // Whether the link may hold bytes not yet read: false once a read has
  // emptied it, true again when the wait for bytes completes.
  bool readable = true;
  // Request bytes charged to the thread's account (request_bytes.h): the
  // read buffer's capacity, and the body's.
  std::size_t charged_buffer = 0;
  std::size_t charged_body = 0;
  // Set by a dropped Request whose post could not be made; the shard's
  // sweep closes the connection then.
  std::atomic<bool> dropped{false};
  // Whether the closed machine's link and bytes are gone.
  bool retired = false;
  // Whether it waits in its thread's account for room to read its head.
  bool short_of_bytes = false;
};

// A connection accepted while every place of its shard held a request in
// flight, waiting unread for a place.
struct Waiting {
  std::shared_ptr<ListenerState> listener;
  Link link;
};

// The connections that wait for a place in one shard, with those on their
// way to it, past which its listener's entrances stop accepting for it; the
// rest wait in the system's accept queue, first come first served, until a
// place frees. None is refused: those waiting are bounded by the
// descriptors, as everything accepted is.
inline constexpr std::size_t MAX_WAITING = 8;
// How long an entrance waits before it looks again for a shard that takes
// connections, when every shard has MAX_WAITING waiting.
inline constexpr std::chrono::milliseconds PLACE_POLL{1};

// The part of a listener that one I/O thread serves: the connections it
// was given, with their share of the listener's limits. The fields without
// a lock are that thread's alone, but for the atomics `open_count`,
// `waiting_count` and `in_transit`, which the acceptors read, and `cap`,
// which they lower.
struct Shard {
  Shard(IoThread& thread, const ListenerLimits& share)
      : io(thread), limits(share), sweep(thread.context.get_executor()) {}

  IoThread& io;
  // The listener's limits, with max_connections this shard's share of it
  // and request_bytes its thread's share of the process's budget.
  const ListenerLimits limits;
  // The connections this shard holds at most: max_connections, or fewer
  // once the process is near its descriptor limit; lowered by the
  // listener's entrances, read by this shard's thread.
  std::atomic<std::size_t> cap{limits.max_connections};
  Timer sweep;
  bool sweeping = false;
  bool closed = false;
  // In the order accepted, oldest first.
  std::vector<std::shared_ptr<Connection>> open;
  std::atomic<std::size_t> open_count{0};
  // Whether the shard is among its thread's account's shards.
  bool in_account = false;
  // Connections waiting for a place, the first first, and whether they
  // are being taken in. A list, which allocates nothing while empty, as it
  // nearly always is: every listener has a shard for each I/O thread.
  // While connections wait, each reply given closes its connection
  // ("Connection: close"; start_reply()), so that places turn over at the
  // rate requests are answered and no connection, however busy, keeps its
  // place against those waiting.
  std::list<Waiting> waiting;
  bool admitting = false;
  // waiting.size(), for the entrances.
  std::atomic<std::size_t> waiting_count{0};
  // Connections an entrance on another thread has accepted for the shard,
  // on their way to admit().
  std::atomic<std::size_t> in_transit{0};
};

// One way in: an acceptor and its retry timer, on one I/O thread, which
// alone touches them.
struct Entrance {
  Entrance(IoThread& thread)
      : io(thread),
        acceptor(thread.context.get_executor()),
        retry(thread.context.get_executor()) {}

  IoThread& io;
  Acceptor acceptor;
  Timer retry;
  // The round of making room for descriptors under way: the shards still
  // to answer, and whether any made room.
  std::size_t room_left = 0;
  bool room_made = false;
  // Accepts failed in a row that wait before the next (accept_errors.h).
  unsigned failed_in_a_row = 0;
};

// One listener. `port`, `shards` and `entrances` are fixed before the
// listener is shared; each entrance and shard is its thread's; the
// hand-over queue is guarded by `mutex`.
struct ListenerState {
  explicit ListenerState(const ListenerLimits& given) : limits(given) {}

  const ListenerLimits limits;
  std::optional<std::uint16_t> port;
  // A connection given a descriptor this high or higher makes room for the
  // next (descriptor_limit.h).
  int descriptor_ceiling = std::numeric_limits<int>::max();
  std::vector<std::unique_ptr<Shard>> shards;
  std::vector<std::unique_ptr<Entrance>> entrances;
  // The next shard to take a connection, over all entrances.
  std::atomic<std::size_t> next_shard{0};
  // Set by close_listener() before it closes the entrances.
  std::atomic<bool> closed{false};

  Mutex mutex;
  std::condition_variable ready;
  std::deque<Request> queue GUARDED_BY(mutex);
  bool failed GUARDED_BY(mutex) = false;
};

}  // namespace zelto::http
