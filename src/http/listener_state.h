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
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/io_threads.h"
#include "http/mutex.h"
#include "http/request_reader.h"
#include "http/server.h"

namespace zelto::http {

using Clock = std::chrono::steady_clock;
using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using Acceptor =
    boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, Executor>;
using Timer =
    boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>,
                                      Executor>;
using ErrorCode = boost::system::error_code;

// What a connection's first read asks for.
inline constexpr std::size_t FIRST_READ = 4096;

enum class Phase {
  READING_HEAD,      // waiting for a request head
  HANDED_OVER,       // the request belongs to its holder
  SENDING_CONTINUE,  // writing the interim 100 reply before a body
  READING_BODY,      // reading a body that the holder asked for
  WRITING,           // a reply is being written
  DRAINING,          // answered; dropping what the client still sends
  CLOSED,
};

struct Shard;

// A reply body's pieces; unused ones are empty.
using BodyPieces = std::array<std::string_view, MAX_BODY_PIECES>;

// One accepted connection. Its shard's I/O thread alone touches it, but
// while it is HANDED_OVER: then the holder of its Request alone touches
// `reader` (the parser's head, and the buffer for a short body) and `head`
// (its reply's head), and the I/O thread leaves both alone.
struct Connection {
  Connection(Socket accepted, std::shared_ptr<ListenerState> owner, Shard& part,
             std::size_t max_request_head, Clock::time_point at)
      : socket(std::move(accepted)),
        listener(std::move(owner)),
        shard(part),
        reader(max_request_head),
        since(at) {}

  Socket socket;
  std::shared_ptr<ListenerState> listener;
  Shard& shard;
  RequestReader reader;
  Phase phase = Phase::READING_HEAD;
  // Whether a wait for readable bytes is pending.
  bool waiting = false;
  // Whether the socket may hold bytes not yet read: false once a read has
  // emptied it, true again when the wait for bytes completes.
  bool readable = true;
  // When what the connection waits for began, or its last progress, as the
  // rule for making room reads it (RoomEntry in making_room.h).
  Clock::time_point since;
  // Whether the socket has been read dry since the last request was read
  // (see came_after_a_wait()).
  bool read_dry = true;
  // Whether the request handed over was read from what came before its
  // previous reply was out, so that it made no progress.
  bool pipelined = false;
  // When the reply being written was started.
  Clock::time_point write_started;
  // How much the next read asks for.
  std::size_t read_size = FIRST_READ;
  // When the current wait gives up; Clock::time_point::max() for never.
  Clock::time_point deadline = Clock::time_point::max();

  // The body being read: its bytes, its cap, and when it must be complete.
  std::string body;
  std::size_t body_cap = 0;
  // The body's size at its last progress.
  std::size_t body_mark = 0;
  Clock::time_point body_deadline;
  // Request bytes charged to the thread's account (request_bytes.h): the
  // read buffer's capacity, and the body's.
  std::size_t charged_buffer = 0;
  std::size_t charged_body = 0;

  // The reply being written, and what keeps its body alive. `head` keeps
  // its room from one reply to the next, so that a reply on a kept-alive
  // connection allocates nothing for it.
  std::string head;
  std::shared_ptr<const void> body_owner;
  BodyPieces body_pieces;
  bool close_after_write = false;
  std::size_t drained = 0;
};

// A reply on its way from the holder to a shard's I/O thread; its head is
// in the connection's `head`.
struct PendingReply {
  std::shared_ptr<Connection> connection;
  std::shared_ptr<const void> body_owner;
  BodyPieces body;
  bool keep_alive = false;
};

// The part of a listener that one I/O thread serves: the connections it
// was given, with their share of the listener's limits. The fields without
// a lock are that thread's alone, but for the atomics `open_count`, which
// the acceptors read, and `cap`, which they lower.
struct Shard {
  Shard(IoThread& thread, const ListenerLimits& share, Mutex& listener_mutex)
      : io(thread),
        limits(share),
        sweep(thread.context.get_executor()),
        mutex(listener_mutex) {}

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
  // Whether a wake-up of the holder is on its way.
  bool wake_posted = false;
  // The listener's mutex.
  Mutex& mutex;
  // Replies given by the holder and not yet taken by this shard's thread,
  // which takes all of them in one turn.
  std::vector<PendingReply> outbox GUARDED_BY(mutex);
  // The replies of the turn being taken, swapped with `outbox` so that
  // the two keep their room and neither allocates once grown.
  std::vector<PendingReply> taken;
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
};

// One listener. `port`, `shards` and `entrances` are fixed before the
// listener is shared; each entrance and shard is its thread's; the
// hand-over queue and the shards' outboxes are guarded by `mutex`.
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
  // Whether the holder is waiting in receive(); it is woken only then.
  bool holder_waiting GUARDED_BY(mutex) = false;
};

}  // namespace zelto::http
