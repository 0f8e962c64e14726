#include "http/connection.h"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "http/making_room.h"
#include "http/reply_head.h"
#include "http/request_bytes.h"

namespace zelto::http {

namespace asio = boost::asio;
using Tcp = boost::asio::ip::tcp;

namespace {

constexpr std::string_view CONTINUE_REPLY = "HTTP/1.1 100 Continue\r\n\r\n";

void pump(const std::shared_ptr<Connection>& connection);
void schedule_sweep(const std::shared_ptr<ListenerState>& listener,
                    Shard& shard);

// Whether the socket was read dry since the previous request, so that the
// request just read was sent after a wait. A client that sends request
// after request without waiting for its replies (pipelining) has them read
// from what it sent long before: they wait in the queue with nothing at
// stake, and may be taken back to make room.
bool came_after_a_wait(Connection& connection) {
  if (!connection.read_dry) return false;
  connection.read_dry = false;
  return true;
}

// A closed shard with no connections left leaves its thread's account, and
// the thread gives memory back once the closed connections' last handlers,
// already queued, have run and freed them.
void leave_account_when_done(Shard& shard) {
  if (!shard.in_account || !shard.closed || !shard.open.empty()) return;
  shard.in_account = false;
  std::vector<Shard*>& shards = thread_account().shards;
  shards.erase(std::remove(shards.begin(), shards.end(), &shard), shards.end());
  asio::post(shard.io.context, [] { give_back_memory(thread_account()); });
}

// Gives back to the thread's account the bytes charged for the body.
void release_body_bytes(Connection& connection) {
  thread_account().held -= connection.charged_body;
  connection.charged_body = 0;
}

// Charges `more` request bytes of the connection to its thread's account,
// closing by the rule (making_room.h) the connections, over all listeners
// on this thread, that cost least, while the account would pass its
// budget. Returns false, having closed nothing more, when the connection
// itself is the one that costs least: it must give up its growth.
bool charge(const std::shared_ptr<Connection>& connection, std::size_t more) {
  ThreadAccount& account = thread_account();
  const std::size_t budget = connection->shard.limits.request_bytes;
  while (account.held + more > budget) {
    const std::shared_ptr<Connection> victim =
        cheapest_for_bytes(account, *connection);
    if (!victim || victim == connection) return false;
    close_for_room(victim);
  }
  account.held += more;
  account.peak = std::max(account.peak, account.held);
  return true;
}

// The capacity a flat_buffer has after prepare(`room`): Beast keeps it when
// the bytes fit, else grows it to twice its bytes or to what is wanted,
// whichever is more, at most its maximum.
std::size_t capacity_after_prepare(const boost::beast::flat_buffer& buffer,
                                   std::size_t room) {
  const std::size_t size = buffer.size();
  if (room <= buffer.capacity() - size) return buffer.capacity();
  return std::min(buffer.max_size(), std::max(2 * size, size + room));
}

// Frees the read buffer while it holds no bytes, before a wait: a silent
// connection, or one idle between requests or waiting for its body, holds
// no request bytes. The next read takes a buffer of its size again.
void free_empty_buffer(Connection& connection) {
  boost::beast::flat_buffer& buffer = connection.reader.buffer;
  if (buffer.size() != 0 || connection.charged_buffer == 0) return;
  buffer.shrink_to_fit();
  thread_account().held -= connection.charged_buffer;
  connection.charged_buffer = 0;
}

void wake_holder(ListenerState& listener, Shard& shard) {
  shard.wake_posted = false;
  bool waiting = false;
  {
    const MutexLock hold(listener.mutex);
    waiting = listener.holder_waiting;
    listener.holder_waiting = false;
  }
  if (waiting) listener.ready.notify_one();
}

void hand_over(const std::shared_ptr<Connection>& connection, BodyStatus status,
               std::string body) {
  ListenerState& listener = *connection->listener;
  Shard& shard = connection->shard;
  if (shard.closed) {
    close_connection(connection);
    return;
  }
  if (connection->phase != Phase::CLOSED) {
    connection->phase = Phase::HANDED_OVER;
    connection->deadline = Clock::time_point::max();
  }
  bool waiting = false;
  {
    const MutexLock hold(listener.mutex);
    listener.queue.emplace_back(connection, status, std::move(body));
    waiting = listener.holder_waiting;
  }
  // The holder is woken once, after this turn of the I/O thread has handed
  // over everything that was ready, rather than once per request.
  if (waiting && !shard.wake_posted) {
    shard.wake_posted = true;
    asio::post(shard.io.context, [state = connection->listener, &shard] {
      wake_holder(*state, shard);
    });
  }
}

// The body read so far goes back to the holder with `status`.
void finish_body(const std::shared_ptr<Connection>& connection,
                 BodyStatus status) {
  std::string body = std::move(connection->body);
  connection->body = {};
  hand_over(connection, status, std::move(body));
}

void on_written(const std::shared_ptr<Connection>& connection,
                const ErrorCode& error) {
  if (connection->phase != Phase::WRITING) return;
  connection->body_owner.reset();
  connection->body_pieces = {};
  if (error) {
    close_connection(connection);
    return;
  }
  Shard& shard = connection->shard;
  // The reply is out: what the connection waits for now starts here.
  connection->since = now(shard);
  if (connection->close_after_write) {
    ErrorCode ignored;
    connection->socket.shutdown(Tcp::socket::shutdown_send, ignored);
    connection->phase = Phase::DRAINING;
    connection->drained = 0;
    connection->deadline = now(shard) + shard.limits.drain_timeout;
  } else {
    connection->phase = Phase::READING_HEAD;
    connection->reader.parser.reset();
  }
  pump(connection);
}

// Writes the head in `connection->head` and then `body`, within the write
// time-out from now.
void start_write(const std::shared_ptr<Connection>& connection,
                 std::shared_ptr<const void> body_owner, const BodyPieces& body,
                 bool close_after) {
  connection->phase = Phase::WRITING;
  connection->body_owner = std::move(body_owner);
  connection->body_pieces = body;
  connection->close_after_write = close_after;
  connection->write_started = now(connection->shard);
  connection->deadline =
      connection->write_started + connection->shard.limits.write_timeout;
  std::array<asio::const_buffer, MAX_BODY_PIECES + 1> buffers;
  buffers[0] = asio::buffer(connection->head);
  for (std::size_t i = 0; i < MAX_BODY_PIECES; ++i) {
    buffers[i + 1] = asio::buffer(connection->body_pieces[i]);
  }
  // Each piece the socket takes is the client's progress: a client that
  // stops reading stops it once the kernel's buffers are full.
  asio::async_write(
      connection->socket, buffers,
      [connection](const ErrorCode& error, std::size_t written) -> std::size_t {
        if (error) return 0;
        if (written > 0) connection->since = now(connection->shard);
        return asio::transfer_all()(error, written);
      },
      [connection](const ErrorCode& error, std::size_t) {
        on_written(connection, error);
      });
}

// What to do after looking at the bytes already in the buffer.
enum class Next { READ_MORE, STOP };

Next on_head_bytes(const std::shared_ptr<Connection>& connection) {
  Connection& c = *connection;
  if (!c.reader.parser) c.deadline = now(c.shard) + c.shard.limits.head_timeout;
  const HeadOutcome outcome = read_head(c.reader);
  switch (outcome.kind) {
    case HeadOutcome::NEED_MORE:
      return Next::READ_MORE;
    case HeadOutcome::REFUSED:
      // Nothing after a refused head is read as a request: the connection
      // drains and closes once the refusal is out.
      write_reply_head(c.head, outcome.status, {}, 0, false);
      start_write(connection, nullptr, BodyPieces{}, true);
      return Next::STOP;
    case HeadOutcome::READY:
      break;
  }
  c.pipelined = !came_after_a_wait(c);
  hand_over(connection, BodyStatus::NOT_READ, {});
  return Next::STOP;
}

// Makes the body buffer hold `wanted` bytes within the budget, closing by
// the rule to make room. Returns false when it cannot, having handed the
// body back as CLOSED.
bool grow_body(const std::shared_ptr<Connection>& connection,
               std::size_t wanted) {
  Connection& c = *connection;
  if (!charge(connection, wanted - c.charged_body)) {
    close_for_room(connection);
    return false;
  }
  c.body.reserve(wanted);
  // reserve() may give more than asked for.
  thread_account().held += c.body.capacity() - wanted;
  c.charged_body = c.body.capacity();
  return true;
}

Next on_body_bytes(const std::shared_ptr<Connection>& connection) {
  Connection& c = *connection;
  for (;;) {
    std::size_t wanted = 0;
    const BodyStep step = read_body_bytes(c.reader, c.body, c.body_cap, wanted);
    if (c.body.size() >= c.body_mark + BODY_BLOCK) {
      c.body_mark = c.body.size();
      c.since = now(c.shard);
    }
    switch (step) {
      case BodyStep::NEED_BYTES:
        return Next::READ_MORE;
      case BodyStep::NEED_ROOM:
        if (!grow_body(connection, wanted)) return Next::STOP;
        continue;
      case BodyStep::COMPLETE:
        finish_body(connection, BodyStatus::COMPLETE);
        return Next::STOP;
      case BodyStep::CUT:
        finish_body(connection, BodyStatus::CUT);
        return Next::STOP;
      case BodyStep::MALFORMED:
        finish_body(connection, BodyStatus::MALFORMED);
        return Next::STOP;
    }
  }
}

Next on_drain_bytes(const std::shared_ptr<Connection>& connection) {
  Connection& c = *connection;
  c.drained += c.reader.buffer.size();
  c.reader.buffer.consume(c.reader.buffer.size());
  if (c.drained >= c.shard.limits.drain_limit) {
    close_connection(connection);
    return Next::STOP;
  }
  return Next::READ_MORE;
}

void on_read_ended(const std::shared_ptr<Connection>& connection) {
  if (connection->phase == Phase::READING_BODY) {
    finish_body(connection, BodyStatus::BROKEN_OFF);
  } else {
    close_connection(connection);
  }
}

// Waits until the socket has bytes, or its end, to read. A wait stays
// pending whenever the socket has been read empty, also while a request is
// handed over, because the reactor reports each arrival only once.
void await_readable(const std::shared_ptr<Connection>& connection) {
  if (connection->waiting) return;
  connection->waiting = true;
  connection->socket.async_wait(Socket::wait_read,
                                [connection](const ErrorCode& waited) {
                                  connection->waiting = false;
                                  if (waited) return;
                                  connection->readable = true;
                                  pump(connection);
                                });
}

// Works through what the connection has received and reads what more its
// phase needs, without blocking; waits for the socket when it has nothing.
// Only the phases that read do so: while a request is handed over or its
// reply written, what the client sends next waits in the socket.
void pump(const std::shared_ptr<Connection>& connection) {
  Connection& c = *connection;
  boost::beast::flat_buffer& buffer = c.reader.buffer;
  for (;;) {
    Next next = Next::STOP;
    switch (c.phase) {
      case Phase::READING_HEAD:
        next = on_head_bytes(connection);
        break;
      case Phase::READING_BODY:
        next = on_body_bytes(connection);
        break;
      case Phase::DRAINING:
        next = on_drain_bytes(connection);
        break;
      default:
        break;
    }
    if (next == Next::STOP) return;
    // Reads start small and double while they fill what they asked for,
    // so that a connection that sends little holds little.
    const std::size_t room =
        std::min(buffer.max_size() - buffer.size(),
                 std::max(c.read_size, buffer.capacity() - buffer.size()));
    if (room == 0) {
      // Only a body reader stops reading with a full buffer: the head
      // reader refuses first, the drain empties it.
      return;
    }
    if (!c.readable) {
      free_empty_buffer(c);
      await_readable(connection);
      return;
    }
    const std::size_t grown = capacity_after_prepare(buffer, room);
    if (grown > c.charged_buffer) {
      if (!charge(connection, grown - c.charged_buffer)) {
        close_for_room(connection);
        return;
      }
      c.charged_buffer = grown;
    }
    ErrorCode error;
    const std::size_t got = c.socket.read_some(buffer.prepare(room), error);
    buffer.commit(got);
    // What was charged is what the buffer took, as foreseen.
    thread_account().held += buffer.capacity() - c.charged_buffer;
    c.charged_buffer = buffer.capacity();
    if (got > 0 && c.phase == Phase::READING_BODY) {
      c.deadline =
          std::min(now(c.shard) + c.shard.limits.io_timeout, c.body_deadline);
    }
    if (error == asio::error::would_block || error == asio::error::try_again) {
      c.readable = false;
      c.read_dry = true;
      free_empty_buffer(c);
      await_readable(connection);
      return;
    }
    if (error || got == 0) {
      on_read_ended(connection);
      return;
    }
    // A read that did not fill the room emptied the socket: bytes that
    // come later are reported anew, so there is no need to read again
    // until they are.
    if (got < room) {
      c.readable = false;
      c.read_dry = true;
      await_readable(connection);
    } else {
      c.read_size = std::min(2 * c.read_size, buffer.max_size());
    }
  }
}

void on_deadlines(Shard& shard) {
  const auto at = now(shard);
  // Closing changes `open`; work on a copy.
  const std::vector<std::shared_ptr<Connection>> open = shard.open;
  for (const auto& connection : open) {
    if (connection->deadline > at) continue;
    if (connection->phase == Phase::READING_BODY ||
        connection->phase == Phase::SENDING_CONTINUE) {
      const bool continuing = connection->phase == Phase::SENDING_CONTINUE;
      finish_body(connection, BodyStatus::TIMED_OUT);
      // An interim reply that is not taken leaves the socket mid-write.
      if (continuing) close_connection(connection);
    } else {
      close_connection(connection);
    }
  }
}

std::chrono::milliseconds sweep_interval(const ListenerLimits& limits) {
  const auto shortest =
      std::min({limits.head_timeout, limits.io_timeout, limits.body_timeout,
                limits.write_timeout, limits.drain_timeout});
  return std::clamp(shortest / 8, std::chrono::milliseconds(1),
                    std::chrono::milliseconds(250));
}

// Deadlines are checked by a sweep while the shard has connections, rather
// than by a timer per operation, which keeps the path of a request free of
// timer work.
void schedule_sweep(const std::shared_ptr<ListenerState>& listener,
                    Shard& shard) {
  if (shard.sweeping) return;
  shard.sweeping = true;
  shard.sweep.expires_after(sweep_interval(shard.limits));
  shard.sweep.async_wait([listener, &shard](const ErrorCode& error) {
    shard.sweeping = false;
    if (error) return;
    on_deadlines(shard);
    if (!shard.open.empty()) schedule_sweep(listener, shard);
  });
}

}  // namespace

void close_connection(const std::shared_ptr<Connection>& connection) {
  if (connection->phase == Phase::CLOSED) return;
  const bool handed_over = connection->phase == Phase::HANDED_OVER;
  connection->phase = Phase::CLOSED;
  ErrorCode ignored;
  connection->socket.close(ignored);
  release_body_bytes(*connection);
  thread_account().held -= connection->charged_buffer;
  connection->charged_buffer = 0;
  connection->body = {};
  connection->body_owner.reset();
  // The buffer goes now rather than with the last owner of the connection;
  // a request handed over still has its head in it.
  if (!handed_over) {
    connection->reader.buffer.clear();
    connection->reader.buffer.shrink_to_fit();
  }
  Shard& shard = connection->shard;
  auto& open = shard.open;
  open.erase(std::remove(open.begin(), open.end(), connection), open.end());
  shard.open_count.store(open.size(), std::memory_order_relaxed);
  leave_account_when_done(shard);
}

void close_for_room(const std::shared_ptr<Connection>& connection) {
  const Phase phase = connection->phase;
  // Keeps the connection alive while it is closed: `connection` may refer
  // to the shard's own entry, which closing removes.
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
  const std::shared_ptr<Connection> closing = connection;
  if (phase == Phase::READING_BODY || phase == Phase::SENDING_CONTINUE) {
    std::string body = std::move(closing->body);
    close_connection(closing);
    hand_over(closing, BodyStatus::CLOSED, std::move(body));
    return;
  }
  close_connection(closing);
}

bool catch_up(const std::shared_ptr<Connection>& connection) {
  connection->readable = true;
  pump(connection);
  return connection->phase != Phase::READING_HEAD;
}

void admit(const std::shared_ptr<ListenerState>& listener, Shard& shard,
           Socket socket) {
  ErrorCode ignored;
  if (shard.closed) {
    socket.close(ignored);
    return;
  }
  socket.set_option(Tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);
  if (shard.open.size() >= shard.cap.load(std::memory_order_relaxed) &&
      !make_room(shard, true)) {
    socket.close(ignored);
    return;
  }
  auto connection =
      std::make_shared<Connection>(std::move(socket), listener, shard,
                                   shard.limits.max_request_head, now(shard));
  if (!shard.in_account) {
    shard.in_account = true;
    thread_account().shards.push_back(&shard);
  }
  shard.open.push_back(connection);
  shard.open_count.store(shard.open.size(), std::memory_order_relaxed);
  schedule_sweep(listener, shard);
  // Read at once: a request already in the socket is handed over before
  // anything else can happen to the connection.
  pump(connection);
}

void send_replies(Shard& shard) {
  {
    const MutexLock hold(shard.mutex);
    shard.taken.swap(shard.outbox);
  }
  for (PendingReply& pending : shard.taken) {
    const std::shared_ptr<Connection>& connection = pending.connection;
    if (connection->phase != Phase::HANDED_OVER) continue;
    release_body_bytes(*connection);
    start_write(connection, std::move(pending.body_owner), pending.body,
                !pending.keep_alive || shard.closed);
  }
  shard.taken.clear();
}

void begin_body(const std::shared_ptr<Connection>& connection, std::size_t cap,
                bool send_continue) {
  Connection& c = *connection;
  if (c.phase == Phase::CLOSED) {
    hand_over(connection, BodyStatus::CLOSED, {});
    return;
  }
  if (c.phase != Phase::HANDED_OVER) return;
  const auto at = now(c.shard);
  // A body asked for again starts afresh; its wait starts now.
  release_body_bytes(c);
  c.body = {};
  c.body_mark = 0;
  c.since = at;
  c.body_cap = cap;
  c.body_deadline = at + c.shard.limits.body_timeout;
  c.deadline = std::min(at + c.shard.limits.io_timeout, c.body_deadline);
  if (!send_continue) {
    c.phase = Phase::READING_BODY;
    pump(connection);
    return;
  }
  c.phase = Phase::SENDING_CONTINUE;
  c.deadline = at + c.shard.limits.write_timeout;
  asio::async_write(c.socket, asio::buffer(CONTINUE_REPLY),
                    [connection](const ErrorCode&, std::size_t) {
                      // A failed interim reply is ignored: the body may
                      // come all the same.
                      Connection& sent = *connection;
                      if (sent.phase != Phase::SENDING_CONTINUE) return;
                      const auto sent_at = now(sent.shard);
                      sent.phase = Phase::READING_BODY;
                      sent.deadline =
                          std::min(sent_at + sent.shard.limits.io_timeout,
                                   sent.body_deadline);
                      pump(connection);
                    });
}

void release_dropped(const std::shared_ptr<Connection>& connection) {
  if (connection->phase == Phase::HANDED_OVER) close_connection(connection);
}

void close_shard(Shard& shard) {
  // Replies given before the close are taken now, whatever the order in
  // which the posts of reply() and close_listener() run.
  send_replies(shard);
  shard.closed = true;
  const std::vector<std::shared_ptr<Connection>> open = shard.open;
  for (const auto& connection : open) {
    if (connection->phase == Phase::WRITING) {
      connection->close_after_write = true;
    } else if (connection->phase != Phase::DRAINING) {
      close_connection(connection);
    }
  }
  leave_account_when_done(shard);
}

}  // namespace zelto::http
