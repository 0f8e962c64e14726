#include "http/connection.h"

#include <algorithm>
#include <cassert>
#include <span>
#include <utility>

#include <boost/asio/post.hpp>

#include "http/making_room.h"
#include "http/reply_head.h"

namespace zelto::http {

namespace asio = boost::asio;
using Tcp = boost::asio::ip::tcp;

namespace {

void drive(const std::shared_ptr<Connection>& connection);
void drive_machine(const std::shared_ptr<Connection>& connection);
void admit_waiting(Shard& shard);
void take_in(const std::shared_ptr<ListenerState>& listener, Shard& shard,
             Link link);
void schedule_sweep(const std::shared_ptr<ListenerState>& listener,
                    Shard& shard);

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

// Reads on, by a handler of their own, for the connections whose heads
// waited for room, once bytes have been given back.
void wake_short_of_bytes(Shard& shard) {
  ThreadAccount& account = thread_account();
  if (account.short_of_bytes.empty() || account.resume_posted) return;
  account.resume_posted = true;
  asio::post(shard.io.context, [] {
    ThreadAccount& woken = thread_account();
    woken.resume_posted = false;
    std::vector<std::shared_ptr<Connection>> waiting;
    waiting.swap(woken.short_of_bytes);
    for (const std::shared_ptr<Connection>& connection : waiting) {
      connection->short_of_bytes = false;
      if (!connection->retired) drive(connection);
    }
  });
}

// Gives back to the thread's account the bytes charged for the body.
void release_body_bytes(Connection& connection) {
  if (connection.charged_body == 0) return;
  thread_account().held -= connection.charged_body;
  connection.charged_body = 0;
  wake_short_of_bytes(connection.shard);
}

}  // namespace

void close_for_room(const std::shared_ptr<Connection>& connection) {
  // Keeps the connection alive while it is closed: `connection` may refer
  // to the shard's own entry, which closing removes.
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
  const std::shared_ptr<Connection> closing = connection;
  close_for_room(closing->machine);
  drive_machine(closing);
  Shard& shard = closing->shard;
  if (shard.waiting.empty() || shard.closed) return;
  asio::post(shard.io.context,
             [listener = closing->listener, &shard] { admit_waiting(shard); });
}

namespace {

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

// Frees the read buffer while it holds no bytes, before a wait: a silent
// connection, or one idle between requests or waiting for its body, holds
// no request bytes. The next read takes a buffer of its size again.
void free_empty_buffer(Connection& connection) {
  if (connection.charged_buffer == 0 || !free_read_buffer(connection.machine)) {
    return;
  }
  thread_account().held -= connection.charged_buffer;
  connection.charged_buffer = 0;
  wake_short_of_bytes(connection.shard);
}

// The machine has closed: its link, its bytes and its place go.
void retire(const std::shared_ptr<Connection>& connection) {
  Connection& c = *connection;
  if (c.retired) return;
  c.retired = true;
  close_link(c.link);
  release_body_bytes(c);
  ThreadAccount& account = thread_account();
  if (c.charged_buffer != 0) {
    account.held -= c.charged_buffer;
    c.charged_buffer = 0;
    wake_short_of_bytes(c.shard);
  }
  if (c.short_of_bytes) {
    c.short_of_bytes = false;
    auto& waiting = account.short_of_bytes;
    waiting.erase(std::remove(waiting.begin(), waiting.end(), connection),
                  waiting.end());
  }
  Shard& shard = c.shard;
  auto& open = shard.open;
  open.erase(std::remove(open.begin(), open.end(), connection), open.end());
  shard.open_count.store(open.size(), std::memory_order_relaxed);
  leave_account_when_done(shard);
}

// Puts the machine's request in the listener's hand-over queue and wakes
// the holder, if it waits.
Next hand_over(const std::shared_ptr<Connection>& connection) {
  Machine& machine = connection->machine;
  Handing handing = take_handing(machine);
  ListenerState& listener = *connection->listener;
  if (connection->shard.closed) {
    // Nobody takes requests any more: the request goes, and the machine
    // with it.
    return request_dropped(machine);
  }
  {
    const MutexLock hold(listener.mutex);
    listener.queue.emplace_back(connection, std::move(handing.held),
                                handing.status, std::move(handing.body));
  }
  listener.ready.notify_one();
  return next_step(machine);
}

void await_readable(const std::shared_ptr<Connection>& connection) {
  if (connection->waiting) return;
  connection->waiting = true;
  http::await_readable(connection->link, [connection](const ErrorCode& waited) {
    connection->waiting = false;
    if (waited) return;
    connection->readable = true;
    drive(connection);
  });
}

void await_writable(const std::shared_ptr<Connection>& connection) {
  if (connection->waiting_to_write) return;
  connection->waiting_to_write = true;
  http::await_writable(connection->link, [connection](const ErrorCode& waited) {
    connection->waiting_to_write = false;
    if (waited == asio::error::operation_aborted) return;
    drive(connection);
  });
}

// Writes what the machine has to write, as far as the socket takes it.
// Returns what comes next, or nothing when it must wait for the socket.
std::optional<Next> write_out(const std::shared_ptr<Connection>& connection) {
  Connection& c = *connection;
  OutputBuffers buffers;
  const std::size_t count = pending_output(c.machine, buffers);
  if (count == 0) {
    // A machine in a write phase always has bytes to write. Should it ever
    // have none, the write is failed rather than tried again: the loop
    // moves on whatever the machine does.
    assert(!"a write phase with nothing to write");
    return write_failed(c.machine, machine_now(c.shard));
  }
  ErrorCode error;
  const std::size_t written = write_some(
      c.link, std::span<const asio::const_buffer>(buffers.data(), count),
      error);
  if (error == asio::error::would_block || error == asio::error::try_again ||
      (!error && written == 0)) {
    await_writable(connection);
    return std::nullopt;
  }
  if (error) return write_failed(c.machine, machine_now(c.shard));
  return bytes_written(c.machine, written, machine_now(c.shard));
}

// Reads what the machine would read, as far as the socket has it, and
// gives it to the machine. Returns what comes next, or nothing when it
// must wait for the socket or for bytes to be given back.
std::optional<Next> read_in(const std::shared_ptr<Connection>& connection,
                            std::size_t room) {
  Connection& c = *connection;
  Machine& machine = c.machine;
  if (!c.readable) {
    free_empty_buffer(c);
    await_readable(connection);
    return std::nullopt;
  }
  const std::size_t grown = capacity_for_read(machine, room);
  if (grown > c.charged_buffer) {
    if (!charge(connection, grown - c.charged_buffer)) {
      // A head waits in its socket, unread, until bytes are given back,
      // rather than be cut: its request is already sent, and its head's
      // time-out still ends the wait. A body gives up its growth.
      if (phase(machine) == Phase::READING_HEAD) {
        if (!c.short_of_bytes) {
          c.short_of_bytes = true;
          thread_account().short_of_bytes.push_back(connection);
        }
        return std::nullopt;
      }
      return close_for_room(machine);
    }
    c.charged_buffer = grown;
  }
  ErrorCode error;
  const std::size_t got = read_some(c.link, prepare_read(machine, room), error);
  // What was charged is what the buffer took, as foreseen.
  const std::size_t capacity = read_buffer_capacity(machine);
  thread_account().held += capacity - c.charged_buffer;
  c.charged_buffer = capacity;
  if (error == asio::error::would_block || error == asio::error::try_again) {
    c.readable = false;
    input_dry(machine);
    free_empty_buffer(c);
    await_readable(connection);
    return std::nullopt;
  }
  if (error || got == 0) return input_ended(machine);
  // A read that did not fill the room emptied the socket: bytes that come
  // later are reported anew, so there is no need to read again until they
  // are.
  const bool emptied = got < room;
  if (emptied) {
    c.readable = false;
    await_readable(connection);
  }
  return bytes_read(machine, got, emptied, machine_now(c.shard));
}

// Answers the machine until it waits for the socket, the holder or a
// timer. A wait for readable bytes stays pending whenever the socket has
// been read empty, also while a request is handed over or a reply
// written, because the reactor reports each arrival only once; the bytes
// wait in the socket until the machine reads again.
void drive_machine(const std::shared_ptr<Connection>& connection) {
  Connection& c = *connection;
  Machine& machine = c.machine;
  Next next = next_step(machine);
  for (;;) {
    switch (next) {
      case Next::HAND_OVER:
        next = hand_over(connection);
        break;
      case Next::RETIRE:
        retire(connection);
        return;
      case Next::BODY_ROOM: {
        const std::size_t wanted = room_wanted(machine);
        if (charge(connection, wanted - c.charged_body)) {
          c.charged_body = wanted;
          next = grant_body_room(machine, machine_now(c.shard));
        } else {
          next = refuse_body_room(machine);
        }
        break;
      }
      case Next::SHUT_SEND:
        shutdown_send(c.link);
        next = shut_sent(machine);
        break;
      case Next::WRITE: {
        if (c.waiting_to_write) return;
        const std::optional<Next> written = write_out(connection);
        if (!written) return;
        next = *written;
        break;
      }
      case Next::READ: {
        const std::optional<Next> read =
            read_in(connection, read_room(machine));
        if (!read) return;
        next = *read;
        break;
      }
      case Next::WAIT:
        return;
    }
  }
}

// Takes in the connections that waited for a place, the first first, as
// long as places can be made for them.
void admit_waiting(Shard& shard) {
  if (shard.admitting || shard.waiting.empty()) return;
  shard.admitting = true;
  while (!shard.waiting.empty() && !shard.closed &&
         (shard.open.size() < shard.cap.load(std::memory_order_relaxed) ||
          make_room(shard, true))) {
    Waiting next = std::move(shard.waiting.front());
    shard.waiting.pop_front();
    // Counted out before it is taken in, for the entrances, which read the
    // count from their threads.
    shard.waiting_count.store(shard.waiting.size(), std::memory_order_relaxed);
    take_in(next.listener, shard, std::move(next.link));
  }
  shard.admitting = false;
}

// Whether the thread's account holds exactly the bytes charged to the open
// connections of its shards: checked where assertions are on, after each
// handler's work.
[[maybe_unused]] bool account_balances() {
  const ThreadAccount& account = thread_account();
  std::size_t charged = 0;
  for (const Shard* shard : account.shards) {
    for (const std::shared_ptr<Connection>& connection : shard->open) {
      charged += connection->charged_buffer + connection->charged_body;
    }
  }
  return charged == account.held;
}

void drive(const std::shared_ptr<Connection>& connection) {
  drive_machine(connection);
  admit_waiting(connection->shard);
  assert(account_balances());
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
    sweep_deadlines(shard);
    if (!shard.open.empty()) schedule_sweep(listener, shard);
  });
}

}  // namespace

void sweep_deadlines(Shard& shard) {
  const auto at = now(shard);
  // Closing changes `open`; work on a copy.
  const std::vector<std::shared_ptr<Connection>> open = shard.open;
  for (const auto& connection : open) {
    Machine& machine = connection->machine;
    if (connection->dropped.load(std::memory_order_relaxed)) {
      request_dropped(machine);
    } else if (deadline(machine) <= at) {
      deadline_passed(machine, {at, http_date()});
    } else {
      continue;
    }
    drive(connection);
  }
}

void close_connection(const std::shared_ptr<Connection>& connection) {
  request_dropped(connection->machine);
  drive(connection);
}

bool catch_up(const std::shared_ptr<Connection>& connection) {
  connection->readable = true;
  drive_machine(connection);
  return phase(connection->machine) != Phase::READING_HEAD;
}

void admit(const std::shared_ptr<ListenerState>& listener, Shard& shard,
           Link link) {
  if (shard.closed) {
    close_link(link);
    return;
  }
  if (Socket* socket = std::get_if<Socket>(&link)) {
    ErrorCode ignored;
    socket->set_option(Tcp::no_delay(true), ignored);
    socket->non_blocking(true, ignored);
  }
  if (!shard.waiting.empty() ||
      (shard.open.size() >= shard.cap.load(std::memory_order_relaxed) &&
       !make_room(shard, true))) {
    // Every place holds a request in flight: the connection waits, unread,
    // for the first place to free, as the holder answers in microseconds
    // and, while any wait, closes each connection it answers. The
    // entrances accept no more for the shard while MAX_WAITING wait.
    shard.waiting.push_back(Waiting{listener, std::move(link)});
    shard.waiting_count.store(shard.waiting.size(), std::memory_order_relaxed);
    admit_waiting(shard);
    return;
  }
  take_in(listener, shard, std::move(link));
}

namespace {

void take_in(const std::shared_ptr<ListenerState>& listener, Shard& shard,
             Link link) {
  const Clock::time_point at = now(shard);
  auto connection = std::make_shared<Connection>(std::move(link), listener,
                                                 shard, shard.limits, at);
  if (!shard.in_account) {
    shard.in_account = true;
    thread_account().shards.push_back(&shard);
  }
  shard.open.push_back(connection);
  shard.open_count.store(shard.open.size(), std::memory_order_relaxed);
  schedule_sweep(listener, shard);
  // Read at once: a request already in the socket is handed over before
  // anything else can happen to the connection.
  start(connection->machine, {at, http_date()});
  drive_machine(connection);
}

}  // namespace

void start_reply(const std::shared_ptr<Connection>& connection,
                 std::unique_ptr<Held> held, Body body) {
  release_body_bytes(*connection);
  Shard& shard = connection->shard;
  // While connections wait for a place, each reply closes its connection,
  // so that places turn over at the rate requests are answered; so does
  // every reply once the listener closes.
  reply_given(connection->machine, std::move(held), std::move(body),
              shard.closed || !shard.waiting.empty(), machine_now(shard));
  drive(connection);
}

void begin_body(const std::shared_ptr<Connection>& connection,
                std::unique_ptr<Held> held, std::size_t cap) {
  // A body asked for again starts afresh.
  release_body_bytes(*connection);
  body_asked(connection->machine, std::move(held), cap,
             machine_now(connection->shard));
  drive(connection);
}

void release_dropped(const std::shared_ptr<Connection>& connection) {
  close_connection(connection);
}

void close_shard(Shard& shard) {
  shard.closed = true;
  for (Waiting& waiting : shard.waiting) close_link(waiting.link);
  shard.waiting.clear();
  shard.waiting_count.store(0, std::memory_order_relaxed);
  const std::vector<std::shared_ptr<Connection>> open = shard.open;
  for (const auto& connection : open) {
    close_with_listener(connection->machine);
    drive(connection);
  }
  leave_account_when_done(shard);
}

}  // namespace zelto::http
