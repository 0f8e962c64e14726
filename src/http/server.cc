#include "http/server.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <sched.h>
#endif

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include "common/os_error.h"

namespace zelto::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer =
    asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;
using ErrorCode = boost::system::error_code;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

namespace {

// Room in a connection's read buffer beyond a whole request head: what one
// socket read may bring past it.
constexpr std::size_t READ_AHEAD = std::size_t{64} * 1024;
// Pause before accepting again after a transient accept failure (out of
// descriptors, say).
constexpr std::chrono::milliseconds ACCEPT_RETRY{50};
// The most I/O threads the process runs. One session's thread takes the
// requests of all its connections, so past a few I/O threads feeding it
// the session thread is the limit; four keep it busy.
constexpr unsigned MAX_IO_THREADS = 4;
// The first growth of a body buffer; it then doubles, up to the cap.
constexpr std::size_t FIRST_BODY_RESERVE = std::size_t{16} * 1024;
// The longest body that read_body() takes straight from the read buffer
// when all of it came with its head; it is not counted in the body budget,
// so a shard holds at most this much more per connection.
constexpr std::size_t SMALL_BODY = FIRST_BODY_RESERVE;

constexpr std::string_view CONTINUE_REPLY = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

enum class Phase {
  READING_HEAD,      // waiting for a request head
  HANDED_OVER,       // the request belongs to the listener's owner
  SENDING_CONTINUE,  // writing the interim 100 reply before a body
  READING_BODY,      // reading a body that the owner asked for
  WRITING,           // a reply is being written
  DRAINING,          // answered; dropping what the client still sends
  CLOSED,
};

struct IoThread;
struct Shard;

// A reply body's pieces; unused ones are empty.
using BodyPieces = std::array<std::string_view, MAX_BODY_PIECES>;

// One accepted connection. Every field is used on its shard's I/O thread
// only, but for `parser`'s request head, which the holder of a handed-over
// Request reads, and `head`, which it writes its reply's head into, while
// the I/O thread leaves both alone.
struct Connection {
  Connection(Socket accepted, std::shared_ptr<ListenerState> owner, Shard& part,
             std::size_t buffer_limit)
      : socket(std::move(accepted)),
        listener(std::move(owner)),
        shard(part),
        buffer(buffer_limit) {}

  Socket socket;
  std::shared_ptr<ListenerState> listener;
  Shard& shard;
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
  Phase phase = Phase::READING_HEAD;
  // Whether the client has sent any byte since it connected.
  bool heard = false;
  // Whether a wait for readable bytes is pending.
  bool waiting = false;
  // Whether the socket may hold bytes not yet read: false once a read has
  // emptied it, true again when the wait for bytes completes.
  bool readable = true;
  // Since when the current request has been waited for.
  Clock::time_point waiting_since;
  // When the current wait gives up; Clock::time_point::max() for never.
  Clock::time_point deadline = Clock::time_point::max();

  // The body being read: its bytes, its cap, and when it must be complete.
  std::string body;
  std::size_t body_cap = 0;
  Clock::time_point body_deadline;
  // Bytes of the shard's body budget this connection holds.
  std::size_t charged = 0;

  // The reply being written, and what keeps its body alive. `head` keeps
  // its room from one reply to the next, so that a reply on a kept-alive
  // connection allocates nothing for it.
  std::string head;
  std::shared_ptr<const void> body_owner;
  BodyPieces body_pieces;
  bool close_after_write = false;
  std::size_t drained = 0;
};

// An I/O thread with its own context; it alone runs the handlers of the
// listeners and connections created on it, so they need no strand.
struct IoThread {
  asio::io_context context{1};
  asio::executor_work_guard<Executor> work = asio::make_work_guard(context);
};

// A reply on its way from the listener's owner to a shard's I/O thread;
// its head is in the connection's `head`.
struct PendingReply {
  std::shared_ptr<Connection> connection;
  std::shared_ptr<const void> body_owner;
  BodyPieces body;
  bool keep_alive = false;
};

// The part of a listener that one I/O thread serves: the connections it
// was given, with their share of the listener's limits. Every field but
// `outbox` is used on that thread only.
struct Shard {
  Shard(IoThread& thread, const ListenerLimits& share)
      : io(thread), limits(share), sweep(thread.context.get_executor()) {}

  IoThread& io;
  // The listener's limits, with max_connections and body_budget this
  // shard's share of them.
  const ListenerLimits limits;
  Timer sweep;
  bool sweeping = false;
  bool closed = false;
  // In the order accepted, oldest first.
  std::vector<std::shared_ptr<Connection>> open;
  // Bytes of request bodies held, at most limits.body_budget.
  std::size_t body_bytes = 0;
  // Whether a wake-up of the owner is on its way.
  bool wake_posted = false;
  // Replies given by the owner and not yet taken by this shard's thread,
  // which takes all of them in one turn; guarded by the listener's mutex.
  std::vector<PendingReply> outbox;
  // The replies of the turn being taken, swapped with `outbox` so that
  // the two keep their room and neither allocates once grown.
  std::vector<PendingReply> taken;
};

// One listener: acceptors on the first shard's thread, which hands each
// new connection to the shards in turn. The acceptors, `retry` and
// `next_shard` are used on that thread only; `port` and `shards` are fixed
// before the listener is shared; the hand-over queue and the shards'
// outboxes are guarded by `mutex`.
struct ListenerState {
  ListenerState(IoThread& thread, const ListenerLimits& given)
      : io(thread), limits(given), retry(thread.context.get_executor()) {}

  IoThread& io;
  const ListenerLimits limits;
  std::vector<Acceptor> acceptors;
  Timer retry;
  std::optional<std::uint16_t> port;
  std::vector<std::unique_ptr<Shard>> shards;
  std::size_t next_shard = 0;
  bool closed = false;  // the acceptors' thread

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Request> queue;  // guarded by mutex
  bool failed = false;        // guarded by mutex
  // Whether the owner is waiting in receive(); it is woken only then.
  bool owner_waiting = false;  // guarded by mutex
};

namespace {

// The I/O threads of the process, started as listeners need them and never
// destroyed: detached threads may use them while the process ends.
struct IoRuntime {
  std::mutex mutex;
  std::vector<IoThread*> threads;  // guarded by mutex
  unsigned next = 0;               // guarded by mutex
  unsigned wanted = 1;
};

// The processors this process may run on. On Linux that is its affinity
// mask, which a container or `taskset` narrows and which the standard
// library's count ignores; elsewhere every processor counts.
unsigned usable_processors() {
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  return std::max(std::thread::hardware_concurrency(), 1u);
}

IoRuntime& io_runtime() {
  static IoRuntime* const runtime = [] {
    auto* created = new IoRuntime;
    // Half the processors, at most four, so that the session threads and
    // the clients on the same machine have the rest; but two where there
    // are two or three, since one I/O thread leaves the session thread
    // waiting for it, which costs more than the processor they share.
    const unsigned processors = usable_processors();
    created->wanted =
        std::clamp(processors / 2, std::min(processors, 2u), MAX_IO_THREADS);
    return created;
  }();
  return *runtime;
}

std::string os_error_text(const ErrorCode& error) {
  return zelto::os_error_text(error.message(), error.value());
}

// The I/O thread for a new listener, in turn; starts it on first use.
Result<IoThread*> next_io_thread() {
  IoRuntime& runtime = io_runtime();
  const std::lock_guard<std::mutex> hold(runtime.mutex);
  const unsigned turn = runtime.next++ % runtime.wanted;
  if (turn < runtime.threads.size()) return runtime.threads[turn];
  auto* io = new IoThread;
  try {
    std::thread([io] { io->context.run(); }).detach();
  } catch (const std::system_error& error) {
    delete io;
    // Fewer threads still serve; none cannot.
    if (!runtime.threads.empty()) return runtime.threads.back();
    return Failure{
        zelto::os_error_text(error.code().message(), error.code().value())};
  }
  runtime.threads.push_back(io);
  return io;
}

// Hands a value from an I/O thread to a thread waiting for it.
template <typename T>
struct Completion {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<T> value;  // guarded by mutex
};

// Notifies under the lock: the waiter owns the completion and may destroy
// it as soon as it sees the value.
template <typename T>
void complete(Completion<T>& completion, T value) {
  const std::lock_guard<std::mutex> hold(completion.mutex);
  completion.value.emplace(std::move(value));
  completion.done.notify_one();
}

template <typename T>
T wait_for(Completion<T>& completion) {
  std::unique_lock<std::mutex> hold(completion.mutex);
  completion.done.wait(hold, [&] { return completion.value.has_value(); });
  return std::move(*completion.value);
}

// "Date" header text of the current second, formatted once per second per
// thread.
std::string_view http_date() {
  thread_local std::time_t formatted_at = -1;
  thread_local char text[40];
  const std::time_t now = std::time(nullptr);
  if (now != formatted_at) {
    std::tm parts{};
    gmtime_r(&now, &parts);
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed",
                                           "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr",
                                             "May", "Jun", "Jul", "Aug",
                                             "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  DAYS[parts.tm_wday], parts.tm_mday, MONTHS[parts.tm_mon],
                  parts.tm_year + 1900, parts.tm_hour, parts.tm_min,
                  parts.tm_sec);
    formatted_at = now;
  }
  return text;
}

// Writes the status line and headers of a reply into `head`, in place of
// what it held. Written by hand rather than through Beast's serializer:
// the head is a few fixed lines, and building it as one string in the
// connection's own room keeps the reply to one write and no allocation.
void write_reply_head(std::string& head, unsigned status,
                      std::span<const ReplyHeader> headers,
                      std::size_t body_size, bool keep_alive) {
  const std::string_view reason =
      bhttp::obsolete_reason(bhttp::int_to_status(status));
  head.clear();
  head.reserve(128 + reason.size() + 64 * headers.size());
  head.append("HTTP/1.1 ");
  head.append(std::to_string(status));
  head.push_back(' ');
  head.append(reason);
  head.append("\r\n");
  for (const ReplyHeader& header : headers) {
    head.append(header.name);
    head.append(": ");
    head.append(header.value);
    head.append("\r\n");
  }
  head.append("Date: ");
  head.append(http_date());
  head.append("\r\nServer: zelto-native\r\nContent-Length: ");
  head.append(std::to_string(body_size));
  head.append(keep_alive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
}

// ---- on a shard's I/O thread ---------------------------------------------

void pump(const std::shared_ptr<Connection>& connection);

void release_budget(Connection& connection) {
  connection.shard.body_bytes -= connection.charged;
  connection.charged = 0;
}

void close_connection(const std::shared_ptr<Connection>& connection) {
  if (connection->phase == Phase::CLOSED) return;
  connection->phase = Phase::CLOSED;
  ErrorCode ignored;
  connection->socket.close(ignored);
  release_budget(*connection);
  connection->body = {};
  connection->body_owner.reset();
  auto& open = connection->shard.open;
  open.erase(std::remove(open.begin(), open.end(), connection), open.end());
}

void wake_owner(ListenerState& listener, Shard& shard) {
  shard.wake_posted = false;
  bool waiting = false;
  {
    const std::lock_guard<std::mutex> hold(listener.mutex);
    waiting = listener.owner_waiting;
    listener.owner_waiting = false;
  }
  if (waiting) listener.ready.notify_one();
}

void hand_over(const std::shared_ptr<Connection>& connection, Request request) {
  ListenerState& listener = *connection->listener;
  Shard& shard = connection->shard;
  if (shard.closed) {
    close_connection(connection);
    return;
  }
  connection->phase = Phase::HANDED_OVER;
  connection->deadline = Clock::time_point::max();
  bool waiting = false;
  {
    const std::lock_guard<std::mutex> hold(listener.mutex);
    listener.queue.push_back(std::move(request));
    waiting = listener.owner_waiting;
  }
  // The owner is woken once, after this turn of the I/O thread has handed
  // over everything that was ready, rather than once per request.
  if (waiting && !shard.wake_posted) {
    shard.wake_posted = true;
    asio::post(shard.io.context, [state = connection->listener, &shard] {
      wake_owner(*state, shard);
    });
  }
}

void on_written(const std::shared_ptr<Connection>& connection,
                const ErrorCode& error) {
  if (connection->phase != Phase::WRITING) return;
  connection->head.clear();
  connection->body_owner.reset();
  connection->body_pieces = {};
  if (error) {
    close_connection(connection);
    return;
  }
  if (connection->close_after_write) {
    ErrorCode ignored;
    connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
    connection->phase = Phase::DRAINING;
    connection->drained = 0;
    connection->deadline =
        Clock::now() + connection->shard.limits.drain_timeout;
  } else {
    connection->phase = Phase::READING_HEAD;
    connection->parser.reset();
  }
  pump(connection);
}

// Writes the head in `connection->head` and then `body`.
void start_write(const std::shared_ptr<Connection>& connection,
                 std::shared_ptr<const void> body_owner, const BodyPieces& body,
                 bool close_after) {
  connection->phase = Phase::WRITING;
  connection->body_owner = std::move(body_owner);
  connection->body_pieces = body;
  connection->close_after_write = close_after;
  connection->deadline = Clock::now() + connection->shard.limits.io_timeout;
  std::array<asio::const_buffer, MAX_BODY_PIECES + 1> buffers;
  buffers[0] = asio::buffer(connection->head);
  for (std::size_t i = 0; i < MAX_BODY_PIECES; ++i) {
    buffers[i + 1] = asio::buffer(connection->body_pieces[i]);
  }
  asio::async_write(connection->socket, buffers,
                    [connection](const ErrorCode& error, std::size_t) {
                      on_written(connection, error);
                    });
}

// The server's own answer to a request it cannot take; closes after.
void refuse(const std::shared_ptr<Connection>& connection, unsigned status) {
  write_reply_head(connection->head, status, {}, 0, false);
  start_write(connection, nullptr, BodyPieces{}, true);
}

// Whether the request line in `buffer` ends in a well-formed version
// "HTTP/" DIGIT "." DIGIT. The parser refuses every version but 1.0 and
// 1.1 alike; a well-formed other version gets 505 rather than 400.
bool names_a_well_formed_version(const beast::flat_buffer& buffer) {
  const std::string_view data(static_cast<const char*>(buffer.data().data()),
                              buffer.data().size());
  const std::size_t line_end = data.find("\r\n");
  if (line_end == std::string_view::npos) return false;
  const std::string_view line = data.substr(0, line_end);
  const std::size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view version = line.substr(space + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.size() == 8 && version.starts_with("HTTP/") &&
         digit(version[5]) && version[6] == '.' && digit(version[7]);
}

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Whether the request's framing is one the parser reads as the client
// meant it: a Transfer-Encoding, if any, must end in "chunked". The parser
// takes any other coding as "no body", which would let the body pass as a
// second request.
bool transfer_coding_is_framed(const Parser& parser) {
  bool present = false;
  std::string_view last;
  for (const auto& field : parser.get()) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    present = true;
    std::string_view value = field.value();
    const std::size_t comma = value.rfind(',');
    if (comma != std::string_view::npos) value.remove_prefix(comma + 1);
    last = trimmed(value);
  }
  return !present || beast::iequals(last, "chunked");
}

// What to do after looking at the bytes already in the buffer.
enum class Next { READ_MORE, STOP };

Next on_head_bytes(const std::shared_ptr<Connection>& connection) {
  Connection& c = *connection;
  if (!c.parser) {
    c.parser.emplace();
    c.parser->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(c.shard.limits.max_request_head,
                              std::numeric_limits<std::uint32_t>::max())));
    // The reader of a body decides how much of it to take.
    c.parser->body_limit((std::numeric_limits<std::uint64_t>::max)());
    c.waiting_since = Clock::now();
    c.deadline = c.waiting_since + c.shard.limits.head_timeout;
  }
  if (c.buffer.size() == 0) return Next::READ_MORE;
  ErrorCode error;
  const std::size_t used = c.parser->put(c.buffer.data(), error);
  c.buffer.consume(used);
  if (error == bhttp::error::need_more) {
    if (c.buffer.size() >= c.buffer.max_size()) {
      refuse(connection, 431);
      return Next::STOP;
    }
    return Next::READ_MORE;
  }
  if (error == bhttp::error::header_limit ||
      error == bhttp::error::buffer_overflow) {
    refuse(connection, 431);
    return Next::STOP;
  }
  if (error == bhttp::error::bad_version &&
      names_a_well_formed_version(c.buffer)) {
    refuse(connection, 505);
    return Next::STOP;
  }
  if (error) {
    refuse(connection, 400);
    return Next::STOP;
  }
  if (!c.parser->is_header_done()) return Next::READ_MORE;
  if (!transfer_coding_is_framed(*c.parser)) {
    refuse(connection, 400);
    return Next::STOP;
  }
  hand_over(connection, Request{connection, BodyStatus::NOT_READ, {}});
  return Next::STOP;
}

// The connection still reading a body that has waited longest; null when
// there is none.
std::shared_ptr<Connection> longest_reading_body(Shard& shard) {
  std::shared_ptr<Connection> longest;
  for (const auto& connection : shard.open) {
    if (connection->phase == Phase::READING_BODY &&
        (!longest || connection->waiting_since < longest->waiting_since)) {
      longest = connection;
    }
  }
  return longest;
}

// Makes the body buffer hold at least `wanted` bytes within the listener's
// budget, closing the longest-waiting readers of bodies to make room.
// Returns false when the connection itself was closed for it.
bool grow_body(const std::shared_ptr<Connection>& connection,
               std::size_t wanted) {
  Connection& c = *connection;
  if (wanted <= c.body.capacity()) return true;
  const std::size_t grown =
      std::min(c.body_cap,
               std::max({wanted, 2 * c.body.capacity(), FIRST_BODY_RESERVE}));
  Shard& shard = c.shard;
  const std::size_t more = grown - c.charged;
  while (shard.body_bytes + more > shard.limits.body_budget) {
    std::shared_ptr<Connection> victim = longest_reading_body(shard);
    if (!victim || victim == connection) {
      close_connection(connection);
      return false;
    }
    close_connection(victim);
  }
  c.body.reserve(grown);
  shard.body_bytes += c.body.capacity() - c.charged;
  c.charged = c.body.capacity();
  return true;
}

void finish_body(const std::shared_ptr<Connection>& connection,
                 BodyStatus status) {
  hand_over(connection,
            Request{connection, status, std::move(connection->body)});
  connection->body = {};
}

Next on_body_bytes(const std::shared_ptr<Connection>& connection) {
  Connection& c = *connection;
  Parser& parser = *c.parser;
  for (;;) {
    if (parser.is_done()) {
      finish_body(connection, BodyStatus::COMPLETE);
      return Next::STOP;
    }
    if (c.body.size() >= c.body_cap) {
      finish_body(connection, BodyStatus::CUT);
      return Next::STOP;
    }
    if (c.buffer.size() == 0) return Next::READ_MORE;
    const std::size_t filled = c.body.size();
    const std::size_t room = std::min(
        c.body_cap - filled, std::max<std::size_t>(c.buffer.size(), 1));
    if (!grow_body(connection, filled + room)) return Next::STOP;
    c.body.resize(filled + room);
    auto& target = parser.get().body();
    target.data = c.body.data() + filled;
    target.size = room;
    target.more = true;
    ErrorCode error;
    const std::size_t used = parser.put(c.buffer.data(), error);
    c.buffer.consume(used);
    c.body.resize(filled + room - target.size);
    target.data = nullptr;
    target.size = 0;
    if (error == bhttp::error::need_buffer) continue;
    if (error == bhttp::error::need_more) {
      if (used == 0 && c.body.size() == filled) return Next::READ_MORE;
      continue;
    }
    if (error) {
      finish_body(connection, BodyStatus::MALFORMED);
      return Next::STOP;
    }
  }
}

Next on_drain_bytes(const std::shared_ptr<Connection>& connection) {
  Connection& c = *connection;
  c.drained += c.buffer.size();
  c.buffer.consume(c.buffer.size());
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
void pump(const std::shared_ptr<Connection>& connection) {
  Connection& c = *connection;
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
    const std::size_t room = c.buffer.max_size() - c.buffer.size();
    if (room == 0) {
      // Only a body reader stops reading with a full buffer: the head
      // reader refuses first, the drain empties it.
      return;
    }
    if (!c.readable) {
      await_readable(connection);
      return;
    }
    ErrorCode error;
    const std::size_t got = c.socket.read_some(c.buffer.prepare(room), error);
    c.buffer.commit(got);
    if (got > 0) {
      c.heard = true;
      if (c.phase == Phase::READING_BODY) {
        c.deadline =
            std::min(Clock::now() + c.shard.limits.io_timeout, c.body_deadline);
      }
    }
    if (error == asio::error::would_block || error == asio::error::try_again) {
      c.readable = false;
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
      await_readable(connection);
    }
  }
}

// Closes one connection to make room for a new one: one that has sent
// nothing yet, oldest first (bytes waiting in its socket count as sent);
// failing that, the one that has waited longest with an incomplete head or
// body, or that is dropping what follows its reply. Returns false when
// every connection is busy with a request.
bool make_room(Shard& shard) {
  for (const auto& connection : shard.open) {
    if (connection->phase != Phase::READING_HEAD || connection->heard) {
      continue;
    }
    ErrorCode error;
    if (connection->socket.available(error) > 0 && !error) {
      connection->heard = true;
      continue;
    }
    close_connection(std::shared_ptr<Connection>(connection));
    return true;
  }
  std::shared_ptr<Connection> longest;
  for (const auto& connection : shard.open) {
    const Phase phase = connection->phase;
    const bool waiting =
        phase == Phase::READING_HEAD || phase == Phase::READING_BODY ||
        phase == Phase::SENDING_CONTINUE || phase == Phase::DRAINING;
    if (waiting &&
        (!longest || connection->waiting_since < longest->waiting_since)) {
      longest = connection;
    }
  }
  if (!longest) return false;
  close_connection(longest);
  return true;
}

void on_deadlines(Shard& shard) {
  const auto now = Clock::now();
  // Closing changes `open`; work on a copy.
  const std::vector<std::shared_ptr<Connection>> open = shard.open;
  for (const auto& connection : open) {
    if (connection->deadline > now) continue;
    if (connection->phase == Phase::READING_BODY) {
      finish_body(connection, BodyStatus::TIMED_OUT);
    } else {
      close_connection(connection);
    }
  }
}

std::chrono::milliseconds sweep_interval(const ListenerLimits& limits) {
  const auto shortest = std::min({limits.head_timeout, limits.io_timeout,
                                  limits.body_timeout, limits.drain_timeout});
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

bool is_transient_accept_error(const ErrorCode& error) {
  namespace errc = boost::system::errc;
  return error == errc::too_many_files_open ||
         error == errc::too_many_files_open_in_system ||
         error == errc::no_buffer_space || error == errc::not_enough_memory ||
         error == errc::connection_aborted || error == errc::interrupted ||
         error == errc::resource_unavailable_try_again ||
         error == errc::protocol_error ||
         error == errc::operation_not_permitted;
}

// Takes a new connection into its shard, making room for it under the
// shard's share of the connection cap. The shard's thread.
void admit(const std::shared_ptr<ListenerState>& listener, Shard& shard,
           Socket socket) {
  ErrorCode ignored;
  if (shard.closed) {
    socket.close(ignored);
    return;
  }
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);
  if (shard.open.size() >= shard.limits.max_connections && !make_room(shard)) {
    socket.close(ignored);
    return;
  }
  auto connection =
      std::make_shared<Connection>(std::move(socket), listener, shard,
                                   shard.limits.max_request_head + READ_AHEAD);
  shard.open.push_back(connection);
  schedule_sweep(listener, shard);
  // Read at once: a request already in the socket is seen before this
  // connection can be judged silent.
  pump(connection);
}

// Accepts the next connection on acceptor `which`, for the next shard in
// turn. The acceptors' thread.
void accept_next(const std::shared_ptr<ListenerState>& listener,
                 std::size_t which) {
  Shard& shard =
      *listener->shards[listener->next_shard++ % listener->shards.size()];
  listener->acceptors[which].async_accept(
      shard.io.context,
      [listener, which, &shard](const ErrorCode& error, Socket socket) {
        if (listener->closed || error == asio::error::operation_aborted) return;
        if (error) {
          if (is_transient_accept_error(error)) {
            listener->retry.expires_after(ACCEPT_RETRY);
            listener->retry.async_wait(
                [listener, which](const ErrorCode& waited) {
                  if (!waited && !listener->closed) {
                    accept_next(listener, which);
                  }
                });
            return;
          }
          {
            const std::lock_guard<std::mutex> hold(listener->mutex);
            listener->failed = true;
          }
          listener->ready.notify_one();
          return;
        }
        if (&shard.io == &listener->io) {
          admit(listener, shard, std::move(socket));
        } else {
          asio::post(
              shard.io.context,
              [listener, &shard, accepted = std::move(socket)]() mutable {
                admit(listener, shard, std::move(accepted));
              });
        }
        accept_next(listener, which);
      });
}

// ---- binding ---------------------------------------------------------------

bool family_or_address_missing(const ErrorCode& error) {
  return error == asio::error::address_family_not_supported ||
         error == boost::system::errc::address_not_available ||
         error == boost::system::errc::protocol_not_supported;
}

ErrorCode open_acceptor(Acceptor& acceptor, const tcp::endpoint& endpoint) {
  ErrorCode error;
  acceptor.open(endpoint.protocol(), error);
  if (!error && endpoint.address().is_v6()) {
    acceptor.set_option(asio::ip::v6_only(true), error);
  }
  if (!error) acceptor.bind(endpoint, error);
  if (!error) {
    acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    ErrorCode ignored;
    acceptor.close(ignored);
  }
  return error;
}

Result<asio::ip::address> parse_address(std::string_view text) {
  ErrorCode error;
  asio::ip::address address = asio::ip::make_address(std::string(text), error);
  if (error) return Failure{os_error_text(error)};
  return address;
}

}  // namespace

Result<Listener> bind_listener(const ListenAddresses& addresses,
                               const ListenerLimits& limits) {
  Result<asio::ip::address> primary = parse_address(addresses.primary);
  if (!primary.ok()) return Failure{primary.error()};
  std::optional<asio::ip::address> secondary;
  if (!addresses.secondary.empty()) {
    Result<asio::ip::address> parsed = parse_address(addresses.secondary);
    if (!parsed.ok()) return Failure{parsed.error()};
    secondary = parsed.value();
  }
  const std::size_t shard_count = limits.connection_threads > 0
                                      ? limits.connection_threads
                                      : io_runtime().wanted;
  std::vector<IoThread*> threads;
  for (std::size_t i = 0; i < shard_count; ++i) {
    Result<IoThread*> io = next_io_thread();
    if (!io.ok()) return Failure{io.error()};
    threads.push_back(io.value());
  }
  // Each shard takes an even share of the limits that count.
  ListenerLimits share = limits;
  share.max_connections = std::max<std::size_t>(
      1, (limits.max_connections + shard_count - 1) / shard_count);
  share.body_budget = limits.body_budget / shard_count;

  ErrorCode error;
  for (unsigned attempt = 0; attempt < MAX_BIND_ATTEMPTS; ++attempt) {
    auto state = std::make_shared<ListenerState>(*threads[0], limits);
    for (IoThread* thread : threads) {
      state->shards.push_back(std::make_unique<Shard>(*thread, share));
    }
    state->acceptors.reserve(2);
    Executor executor = threads[0]->context.get_executor();
    state->acceptors.emplace_back(executor);
    const std::uint16_t port = attempt == 0 ? addresses.first_port : 0;
    error = open_acceptor(state->acceptors[0], {primary.value(), port});
    if (error) return Failure{os_error_text(error)};
    const tcp::endpoint local = state->acceptors[0].local_endpoint(error);
    if (!error) state->port = local.port();
    if (secondary && state->port) {
      state->acceptors.emplace_back(executor);
      error = open_acceptor(state->acceptors[1], {*secondary, *state->port});
      if (error == asio::error::address_in_use) {
        // Another process holds this port on the other family: the
        // browser might reach it instead. Try another port.
        ErrorCode ignored;
        state->acceptors[0].close(ignored);
        continue;
      }
      if (error && !family_or_address_missing(error)) {
        return Failure{os_error_text(error)};
      }
      if (error) state->acceptors.pop_back();
    }
    for (std::size_t i = 0; i < state->acceptors.size(); ++i) {
      asio::post(state->io.context, [state, i] { accept_next(state, i); });
    }
    return Listener{std::move(state)};
  }
  return Failure{os_error_text(error)};
}

std::optional<std::uint16_t> bound_port(const Listener& listener) {
  return listener.state->port;
}

Result<std::optional<Request>> receive(Listener& listener,
                                       std::chrono::milliseconds timeout) {
  ListenerState& state = *listener.state;
  std::unique_lock<std::mutex> hold(state.mutex);
  if (state.queue.empty() && !state.failed) {
    const auto until = Clock::now() + timeout;
    do {
      state.owner_waiting = true;
      if (state.ready.wait_until(hold, until) == std::cv_status::timeout) {
        break;
      }
    } while (state.queue.empty() && !state.failed);
    state.owner_waiting = false;
  }
  if (!state.queue.empty()) {
    Request request = std::move(state.queue.front());
    state.queue.pop_front();
    return std::optional<Request>(std::move(request));
  }
  if (state.failed) return Failure{"the listener can no longer accept"};
  return std::optional<Request>();
}

std::string_view request_method(const Request& request) {
  return request.connection->parser->get().method_string();
}

std::string_view request_target(const Request& request) {
  return request.connection->parser->get().target();
}

void request_headers(const Request& request, std::vector<HeaderView>& into) {
  into.clear();
  for (const auto& field : request.connection->parser->get()) {
    into.push_back({field.name_string(), field.value()});
  }
}

namespace {

// Starts writing every reply the owner has given the shard. The shard's
// thread.
void send_replies(ListenerState& listener, Shard& shard) {
  {
    const std::lock_guard<std::mutex> hold(listener.mutex);
    shard.taken.swap(shard.outbox);
  }
  for (PendingReply& pending : shard.taken) {
    const std::shared_ptr<Connection>& connection = pending.connection;
    if (connection->phase != Phase::HANDED_OVER) continue;
    release_budget(*connection);
    start_write(connection, std::move(pending.body_owner), pending.body,
                !pending.keep_alive);
  }
  shard.taken.clear();
}

}  // namespace

void reply(Request request, unsigned status,
           std::span<const ReplyHeader> headers, Body body) {
  const Parser& parser = *request.connection->parser;
  // A connection whose body was not read to its end cannot carry another
  // request; nor can one whose client asked to close it.
  const bool keep_alive =
      parser.keep_alive() && parser.is_done() && parser.get().version() == 11;
  BodyPieces pieces{};
  std::size_t size = 0;
  if (body.pieces.empty()) {
    pieces[0] = body.bytes;
    size = body.bytes.size();
  } else {
    const std::size_t count = std::min(body.pieces.size(), MAX_BODY_PIECES);
    for (std::size_t i = 0; i < count; ++i) {
      pieces[i] = body.pieces[i];
      size += pieces[i].size();
    }
  }
  // The connection is handed over, so its I/O thread leaves `head` alone
  // until the reply is taken.
  write_reply_head(request.connection->head, status, headers, size, keep_alive);
  request.body = {};
  std::shared_ptr<ListenerState> listener = request.connection->listener;
  Shard& shard = request.connection->shard;
  bool first = false;
  {
    const std::lock_guard<std::mutex> hold(listener->mutex);
    first = shard.outbox.empty();
    shard.outbox.push_back(PendingReply{std::move(request.connection),
                                        std::move(body.owner), pieces,
                                        keep_alive});
  }
  // One turn of the shard's thread takes every reply given meanwhile.
  if (first) {
    asio::post(shard.io.context,
               [listener, &shard] { send_replies(*listener, shard); });
  }
}

namespace {

// A body read from the connection's buffer on the holder's thread.
struct BufferedBody {
  BodyStatus status = BodyStatus::COMPLETE;
  std::string bytes;
};

// The body of a handed-over request when the whole of it, at most
// `cap` and SMALL_BODY bytes, already sits in the connection's buffer
// behind its head, as a browser's fetch sends a short body; nullopt
// otherwise, with nothing consumed. It is read here, on the holder's
// thread, which alone touches the connection's buffer and parser while
// the request is handed over, so that such a body costs no turn of the
// I/O thread.
std::optional<BufferedBody> take_buffered_body(Connection& c, std::size_t cap) {
  Parser& parser = *c.parser;
  if (parser.is_done()) return BufferedBody{};
  if (parser.chunked()) return std::nullopt;
  const boost::optional<std::uint64_t> length = parser.content_length();
  if (!length || *length > std::min(cap, SMALL_BODY) ||
      *length > c.buffer.size()) {
    return std::nullopt;
  }
  BufferedBody taken;
  taken.bytes.resize(static_cast<std::size_t>(*length));
  auto& target = parser.get().body();
  target.data = taken.bytes.data();
  target.size = taken.bytes.size();
  target.more = true;
  ErrorCode error;
  const std::size_t used = parser.put(c.buffer.data(), error);
  c.buffer.consume(used);
  taken.bytes.resize(taken.bytes.size() - target.size);
  target.data = nullptr;
  target.size = 0;
  // A length-framed body that is all there does not fail to complete;
  // were it to, the request is malformed and its connection cannot go on,
  // as the parser is not done.
  if (error || !parser.is_done()) taken.status = BodyStatus::MALFORMED;
  return taken;
}

}  // namespace

void read_body(Request request, std::size_t cap) {
  bool wants_continue = false;
  for (const auto& field : request.connection->parser->get()) {
    if (field.name() == bhttp::field::expect &&
        beast::iequals(field.value(), "100-continue")) {
      wants_continue = true;
    }
  }
  auto connection = std::move(request.connection);
  // A client that asked for the interim reply is sent it, whatever it sent
  // meanwhile.
  if (!wants_continue) {
    if (std::optional<BufferedBody> taken =
            take_buffered_body(*connection, cap)) {
      ListenerState& listener = *connection->listener;
      bool waiting = false;
      {
        const std::lock_guard<std::mutex> hold(listener.mutex);
        // First in line: the holder is about to take it back.
        listener.queue.push_front(Request{std::move(connection), taken->status,
                                          std::move(taken->bytes)});
        waiting = listener.owner_waiting;
        listener.owner_waiting = false;
      }
      if (waiting) listener.ready.notify_one();
      return;
    }
  }
  asio::post(connection->shard.io.context, [connection, cap, wants_continue] {
    Connection& c = *connection;
    if (c.phase != Phase::HANDED_OVER) return;
    const auto now = Clock::now();
    c.body = {};
    c.body_cap = cap;
    c.body_deadline = now + c.shard.limits.body_timeout;
    c.deadline = std::min(now + c.shard.limits.io_timeout, c.body_deadline);
    if (!wants_continue) {
      c.phase = Phase::READING_BODY;
      pump(connection);
      return;
    }
    c.phase = Phase::SENDING_CONTINUE;
    asio::async_write(c.socket, asio::buffer(CONTINUE_REPLY),
                      [connection](const ErrorCode&, std::size_t) {
                        // A failed interim reply is ignored: the body may
                        // come all the same.
                        if (connection->phase != Phase::SENDING_CONTINUE) {
                          return;
                        }
                        connection->phase = Phase::READING_BODY;
                        pump(connection);
                      });
  });
}

void close_listener(Listener listener) {
  std::shared_ptr<ListenerState> state = std::move(listener.state);
  // Waits until the port is released, so that no connection is taken once
  // this returns.
  {
    Completion<bool> released;
    asio::post(state->io.context, [&state, &released] {
      state->closed = true;
      ErrorCode ignored;
      for (Acceptor& acceptor : state->acceptors) acceptor.close(ignored);
      state->retry.cancel();
      complete(released, true);
    });
    wait_for(released);
  }
  // Replies already handed to a connection are written before it is cut;
  // every other connection is cut now, queued requests with them.
  for (const std::unique_ptr<Shard>& shard : state->shards) {
    Completion<bool> cut;
    asio::post(shard->io.context, [&shard, &cut] {
      shard->closed = true;
      const std::vector<std::shared_ptr<Connection>> open = shard->open;
      for (const auto& connection : open) {
        if (connection->phase == Phase::WRITING) {
          connection->close_after_write = true;
        } else if (connection->phase != Phase::DRAINING) {
          close_connection(connection);
        }
      }
      complete(cut, true);
    });
    wait_for(cut);
  }
  std::deque<Request> dropped;
  {
    const std::lock_guard<std::mutex> hold(state->mutex);
    dropped.swap(state->queue);
  }
}

}  // namespace zelto::http
