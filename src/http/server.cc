#include "http/server.h"

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace zelto::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>,
                                         Executor>;
using ErrorCode = boost::system::error_code;

namespace {

// After a reply that closes its connection, what the client still sends is
// read and dropped for at most this long (and this much), so that closing
// with unread bytes does not reset the connection before the client has
// read its reply.
constexpr std::chrono::seconds DRAIN_TIMEOUT{2};
constexpr std::size_t DRAIN_LIMIT = std::size_t{4} * 1024 * 1024;
// Room for a whole request head plus the read-ahead of one socket read.
constexpr std::size_t READ_BUFFER_LIMIT = MAX_REQUEST_HEAD + std::size_t{64} * 1024;
// Pause before accepting again after a transient accept failure (out of
// descriptors, say).
constexpr std::chrono::milliseconds ACCEPT_RETRY{50};
// Threads that run the I/O of every listener of the process, each with a
// context of its own: enough to keep a busy session's thread fed, few
// enough to stay small.
constexpr unsigned MAX_IO_THREADS = 4;
// How often each I/O thread looks for connections past their deadline.
constexpr std::chrono::milliseconds SWEEP_INTERVAL{250};

using Response = bhttp::response<bhttp::span_body<const char>>;

}  // namespace

enum class Phase {
  READING_HEAD,  // waiting for a request head
  HANDED_OVER,   // the request belongs to the listener's owner
  WRITING,       // a reply is being written
  DRAINING,      // answered; dropping what the client still sends
  CLOSED,
};

struct IoThread;

// One accepted connection. Its fields are used on its I/O thread, except
// while a request is handed over: then the listener's owner reads `parser`,
// and the I/O thread touches the connection only when asked to. `phase` and
// `waiting_since` are also read by the acceptor to choose a connection to
// close.
struct Connection {
  Connection(Socket accepted, IoThread& thread)
      : socket(std::move(accepted)), io(thread) {}

  Socket socket;
  IoThread& io;
  beast::flat_buffer buffer{READ_BUFFER_LIMIT};
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  std::weak_ptr<ListenerState> listener;
  std::atomic<Phase> phase{Phase::READING_HEAD};
  std::atomic<Clock::rep> waiting_since{0};
  // When the current wait gives up; Clock::time_point::max() for never.
  Clock::time_point deadline = Clock::time_point::max();
  bool close_after_write = false;
  std::optional<Response> response;        // the reply being written
  std::shared_ptr<const void> body_owner;  // keeps its body alive
  std::size_t drained = 0;
};

// An I/O thread with its own context; it alone runs the handlers of the
// connections and acceptors created on it, so they need no strand.
struct IoThread {
  asio::io_context context{1};
  asio::executor_work_guard<Executor> work = asio::make_work_guard(context);
  Timer sweep{context.get_executor()};
  // Connections of this thread with a pending deadline; this thread only.
  std::vector<std::weak_ptr<Connection>> watched;
};

// One listener. `acceptor` and `retry` are used on its I/O thread; `open`
// is guarded by `registry`; `queue` and `failed` by `mutex`.
struct ListenerState {
  explicit ListenerState(IoThread& thread)
      : io(thread),
        acceptor(thread.context.get_executor()),
        retry(thread.context.get_executor()) {}

  IoThread& io;
  Acceptor acceptor;
  Timer retry;
  std::optional<std::uint16_t> port;  // fixed once bound
  std::atomic<bool> closed{false};

  std::mutex registry;
  std::vector<std::shared_ptr<Connection>> open;

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Request> queue;
  bool failed = false;
};

namespace {

// The I/O threads of the process. Created on first use and never
// destroyed: detached threads may use them while the process ends.
struct IoRuntime {
  std::vector<IoThread*> threads;
  std::atomic<unsigned> next{0};
};

void sweep_deadlines(IoThread& io);

void schedule_sweep(IoThread& io) {
  io.sweep.expires_after(SWEEP_INTERVAL);
  io.sweep.async_wait([&io](const ErrorCode& error) {
    if (error) return;
    sweep_deadlines(io);
    schedule_sweep(io);
  });
}

Result<IoRuntime*> start_io_runtime() {
  auto* created = new IoRuntime;
  const unsigned wanted =
      std::clamp(std::thread::hardware_concurrency(), 1u, MAX_IO_THREADS);
  for (unsigned i = 0; i < wanted; ++i) {
    auto* io = new IoThread;
    schedule_sweep(*io);
    try {
      std::thread([io] { io->context.run(); }).detach();
    } catch (const std::system_error& error) {
      // Fewer threads still serve; none cannot.
      if (i > 0) break;
      return Failure{error.code().message() + " (os error " +
                     std::to_string(error.code().value()) + ")"};
    }
    created->threads.push_back(io);
  }
  return created;
}

// Started on first use and never destroyed: detached I/O and session
// threads may still use it while the process exits.
const Result<IoRuntime*>& io_runtime() {
  static const auto* const runtime =
      new Result<IoRuntime*>(start_io_runtime());
  return *runtime;
}

// The I/O thread for a new listener or connection, in turn.
IoThread& next_io_thread() {
  IoRuntime& runtime = *io_runtime().value();
  const unsigned turn = runtime.next.fetch_add(1, std::memory_order_relaxed);
  return *runtime.threads[turn % runtime.threads.size()];
}

std::string os_error_text(const ErrorCode& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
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

// "Date" header text of the current second, formatted once per second.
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

template <typename Work>
void post_to(const std::shared_ptr<Connection>& connection, Work work) {
  asio::post(connection->io.context, std::move(work));
}

void start_reading_head(const std::shared_ptr<Connection>& connection);

void forget(const std::shared_ptr<Connection>& connection) {
  if (auto listener = connection->listener.lock()) {
    const std::lock_guard<std::mutex> hold(listener->registry);
    auto& open = listener->open;
    open.erase(std::remove(open.begin(), open.end(), connection), open.end());
  }
}

// Gives the current wait of the connection `timeout` to finish. Deadlines
// are checked by the thread's sweep rather than by a timer per operation,
// which keeps the path of a request free of timer work. I/O thread.
void set_deadline(Connection& connection, Clock::duration timeout) {
  connection.deadline = Clock::now() + timeout;
}

void clear_deadline(Connection& connection) {
  connection.deadline = Clock::time_point::max();
}

// I/O thread of the connection.
void close_connection(const std::shared_ptr<Connection>& connection) {
  if (connection->phase == Phase::CLOSED) return;
  connection->phase = Phase::CLOSED;
  ErrorCode ignored;
  connection->socket.close(ignored);
  // A write still pending completes with an error and releases the reply
  // then: it reads the reply until that moment.
  clear_deadline(*connection);
  forget(connection);
}

void sweep_deadlines(IoThread& io) {
  const Clock::time_point now = Clock::now();
  auto& watched = io.watched;
  for (std::size_t i = 0; i < watched.size();) {
    std::shared_ptr<Connection> connection = watched[i].lock();
    if (!connection || connection->phase == Phase::CLOSED) {
      watched[i] = std::move(watched.back());
      watched.pop_back();
      continue;
    }
    // Closing cancels the pending operation, which then fails.
    if (connection->deadline <= now) close_connection(connection);
    ++i;
  }
}

void drain_some(const std::shared_ptr<Connection>& connection) {
  auto space = connection->buffer.prepare(
      std::min<std::size_t>(std::size_t{16} * 1024, connection->buffer.max_size()));
  connection->socket.async_read_some(
      space, [connection](const ErrorCode& error, std::size_t count) {
        if (connection->phase != Phase::DRAINING) return;
        connection->drained += count;
        if (error || connection->drained >= DRAIN_LIMIT) {
          close_connection(connection);
          return;
        }
        drain_some(connection);
      });
}

// Closes the sending side and drops what the client still sends, then
// closes the connection. I/O thread of the connection.
void close_gracefully(const std::shared_ptr<Connection>& connection) {
  if (connection->phase == Phase::CLOSED) return;
  connection->phase = Phase::DRAINING;
  connection->response.reset();
  connection->body_owner.reset();
  ErrorCode ignored;
  connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
  connection->buffer.consume(connection->buffer.size());
  set_deadline(*connection, DRAIN_TIMEOUT);
  drain_some(connection);
}

void on_written(const std::shared_ptr<Connection>& connection,
                const ErrorCode& error) {
  if (connection->phase != Phase::WRITING) {
    connection->response.reset();
    connection->body_owner.reset();
    return;
  }
  if (error) {
    connection->response.reset();
    connection->body_owner.reset();
    close_connection(connection);
    return;
  }
  auto listener = connection->listener.lock();
  if (connection->close_after_write || !listener || listener->closed) {
    close_gracefully(connection);
    return;
  }
  connection->response.reset();
  connection->body_owner.reset();
  start_reading_head(connection);
}

// I/O thread of the connection.
void start_write(const std::shared_ptr<Connection>& connection,
                 Response response, std::shared_ptr<const void> body_owner,
                 bool close_after) {
  if (connection->phase == Phase::CLOSED ||
      connection->phase == Phase::DRAINING) {
    return;
  }
  connection->phase = Phase::WRITING;
  connection->close_after_write = close_after;
  connection->response.emplace(std::move(response));
  connection->body_owner = std::move(body_owner);
  set_deadline(*connection, IO_TIMEOUT);
  bhttp::async_write(
      connection->socket, *connection->response,
      [connection](const ErrorCode& error, std::size_t) {
        on_written(connection, error);
      });
}

Response make_response(unsigned status, std::span<const ReplyHeader> headers,
                       std::string_view body, bool keep_alive) {
  Response response{bhttp::int_to_status(status), 11};
  for (const ReplyHeader& header : headers) {
    response.insert(header.name, header.value);
  }
  response.set(bhttp::field::date, http_date());
  response.set(bhttp::field::server, "zelto-native");
  response.body() = {body.data(), body.size()};
  response.content_length(body.size());
  response.keep_alive(keep_alive);
  return response;
}

// The server's own answer to a request it cannot take; closes after.
void refuse(const std::shared_ptr<Connection>& connection, unsigned status) {
  start_write(connection, make_response(status, {}, {}, false), nullptr, true);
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

void on_head(const std::shared_ptr<Connection>& connection,
             const ErrorCode& error) {
  if (connection->phase != Phase::READING_HEAD) return;
  if (error == bhttp::error::header_limit ||
      error == bhttp::error::buffer_overflow) {
    refuse(connection, 431);
    return;
  }
  if (error == bhttp::error::bad_version &&
      names_a_well_formed_version(connection->buffer)) {
    refuse(connection, 505);
    return;
  }
  if (error) {
    // A request the parser refused gets 400; a client that went away or
    // sent nothing in time is just closed.
    const bool malformed =
        error.category() ==
            bhttp::make_error_code(bhttp::error::bad_method).category() &&
        error != bhttp::error::end_of_stream &&
        error != bhttp::error::partial_message;
    if (malformed) {
      refuse(connection, 400);
    } else {
      close_connection(connection);
    }
    return;
  }
  auto listener = connection->listener.lock();
  if (!listener || listener->closed) {
    close_connection(connection);
    return;
  }
  connection->phase = Phase::HANDED_OVER;
  clear_deadline(*connection);
  {
    const std::lock_guard<std::mutex> hold(listener->mutex);
    listener->queue.push_back(Request{connection});
  }
  listener->ready.notify_one();
}

void start_reading_head(const std::shared_ptr<Connection>& connection) {
  connection->phase = Phase::READING_HEAD;
  connection->waiting_since = Clock::now().time_since_epoch().count();
  auto& parser = connection->parser.emplace();
  parser.header_limit(static_cast<std::uint32_t>(MAX_REQUEST_HEAD));
  // The reader of a body decides how much of it to take.
  parser.body_limit((std::numeric_limits<std::uint64_t>::max)());
  set_deadline(*connection, HEAD_TIMEOUT);
  bhttp::async_read_header(
      connection->socket, connection->buffer, parser,
      [connection](const ErrorCode& error, std::size_t) {
        on_head(connection, error);
      });
}

// Registers a new connection, making room for it when the listener is
// full. Returns false when every open connection is busy with a request, so
// the new one cannot be taken. The listener's I/O thread.
bool register_connection(ListenerState& listener,
                         const std::shared_ptr<Connection>& connection) {
  const std::lock_guard<std::mutex> hold(listener.registry);
  if (listener.open.size() >= MAX_CONNECTIONS) {
    auto longest = listener.open.end();
    for (auto it = listener.open.begin(); it != listener.open.end(); ++it) {
      if ((*it)->phase == Phase::READING_HEAD &&
          (longest == listener.open.end() ||
           (*it)->waiting_since < (*longest)->waiting_since)) {
        longest = it;
      }
    }
    if (longest == listener.open.end()) return false;
    std::shared_ptr<Connection> evicted = std::move(*longest);
    listener.open.erase(longest);
    post_to(evicted, [evicted] { close_connection(evicted); });
  }
  listener.open.push_back(connection);
  return true;
}

bool is_transient_accept_error(const ErrorCode& error) {
  namespace errc = boost::system::errc;
  return error == errc::too_many_files_open ||
         error == errc::too_many_files_open_in_system ||
         error == errc::no_buffer_space || error == errc::not_enough_memory ||
         error == errc::connection_aborted || error == errc::interrupted ||
         error == errc::resource_unavailable_try_again ||
         error == errc::protocol_error || error == errc::operation_not_permitted;
}

void accept_next(const std::shared_ptr<ListenerState>& listener) {
  IoThread& io = next_io_thread();
  listener->acceptor.async_accept(
      io.context, [listener, &io](const ErrorCode& error, Socket socket) {
        if (listener->closed || error == asio::error::operation_aborted) return;
        if (error) {
          if (is_transient_accept_error(error)) {
            listener->retry.expires_after(ACCEPT_RETRY);
            listener->retry.async_wait([listener](const ErrorCode& waited) {
              if (!waited && !listener->closed) accept_next(listener);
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
        ErrorCode ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto connection = std::make_shared<Connection>(std::move(socket), io);
        connection->listener = listener;
        if (register_connection(*listener, connection)) {
          post_to(connection, [connection] {
            connection->io.watched.push_back(connection);
            start_reading_head(connection);
          });
        }
        accept_next(listener);
      });
}

}  // namespace

Result<Listener> bind_listener(std::string_view address) {
  const Result<IoRuntime*>& runtime = io_runtime();
  if (!runtime.ok()) return Failure{runtime.error()};
  const std::size_t colon = address.rfind(':');
  ErrorCode error;
  asio::ip::address ip;
  unsigned port = 0;
  if (colon == std::string_view::npos || colon + 1 == address.size()) {
    error = asio::error::invalid_argument;
  } else {
    ip = asio::ip::make_address(std::string(address.substr(0, colon)), error);
    for (char digit : address.substr(colon + 1)) {
      if (error) break;
      if (digit < '0' || digit > '9' || port > 65535) {
        error = asio::error::invalid_argument;
      }
      port = port * 10 + static_cast<unsigned>(digit - '0');
    }
    if (!error && port > 65535) error = asio::error::invalid_argument;
  }
  if (error) return Failure{os_error_text(error)};

  auto state = std::make_shared<ListenerState>(next_io_thread());
  const tcp::endpoint endpoint{ip, static_cast<std::uint16_t>(port)};
  state->acceptor.open(endpoint.protocol(), error);
  if (!error) state->acceptor.bind(endpoint, error);
  if (!error) {
    state->acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) return Failure{os_error_text(error)};
  const tcp::endpoint local = state->acceptor.local_endpoint(error);
  if (!error) state->port = local.port();
  asio::post(state->io.context, [state] { accept_next(state); });
  return Listener{std::move(state)};
}

std::optional<std::uint16_t> bound_port(const Listener& listener) {
  return listener.state->port;
}

Result<std::optional<Request>> receive(Listener& listener,
                                       std::chrono::milliseconds timeout) {
  ListenerState& state = *listener.state;
  std::unique_lock<std::mutex> hold(state.mutex);
  state.ready.wait_for(hold, timeout,
                       [&] { return !state.queue.empty() || state.failed; });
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

std::vector<HeaderView> request_headers(const Request& request) {
  std::vector<HeaderView> headers;
  for (const auto& field : request.connection->parser->get()) {
    headers.push_back({field.name_string(), field.value()});
  }
  return headers;
}

void reply(Request request, unsigned status,
           std::span<const ReplyHeader> headers, Body body) {
  auto& parser = *request.connection->parser;
  // A connection whose body was not read to its end cannot carry another
  // request; nor can one whose client asked to close it.
  const bool keep_alive = parser.keep_alive() && parser.is_done() &&
                          parser.get().version() == 11;
  Response response = make_response(status, headers, body.bytes, keep_alive);
  auto connection = std::move(request.connection);
  post_to(connection, [connection, response = std::move(response),
                       owner = std::move(body.owner), keep_alive]() mutable {
    start_write(connection, std::move(response), std::move(owner),
                !keep_alive);
  });
}

BodyReader take_body_reader(const Request& request) {
  bool wants_continue = false;
  for (const auto& field : request.connection->parser->get()) {
    if (field.name() == bhttp::field::expect &&
        beast::iequals(field.value(), "100-continue")) {
      wants_continue = true;
    }
  }
  if (wants_continue) {
    const auto& connection = request.connection;
    Completion<bool> written;
    auto interim = std::make_shared<bhttp::response<bhttp::empty_body>>(
        bhttp::status::continue_, 11);
    post_to(connection, [connection, interim, &written] {
      if (connection->phase != Phase::HANDED_OVER) {
        complete(written, false);
        return;
      }
      set_deadline(*connection, IO_TIMEOUT);
      bhttp::async_write(connection->socket, *interim,
                         [connection, interim, &written](const ErrorCode&,
                                                         std::size_t) {
                           clear_deadline(*connection);
                           complete(written, true);
                         });
    });
    wait_for(written);
  }
  return BodyReader{request.connection, Clock::now() + BODY_TIMEOUT};
}

namespace {

void read_body_step(const std::shared_ptr<Connection>& connection,
                    std::span<char> buffer, Clock::time_point body_deadline,
                    Completion<Result<std::size_t>>& completion) {
  auto& parser = *connection->parser;
  if (connection->phase != Phase::HANDED_OVER) {
    complete(completion, Result<std::size_t>(Failure{"connection closed"}));
    return;
  }
  if (parser.is_done()) {
    complete(completion, Result<std::size_t>(std::size_t{0}));
    return;
  }
  parser.get().body().data = buffer.data();
  parser.get().body().size = buffer.size();
  parser.get().body().more = true;
  connection->deadline = std::min(Clock::now() + IO_TIMEOUT, body_deadline);
  bhttp::async_read_some(
      connection->socket, connection->buffer, parser,
      [connection, buffer, body_deadline, &completion](ErrorCode error,
                                                       std::size_t) {
        auto& body = connection->parser->get().body();
        const std::size_t got = buffer.size() - body.size;
        body.data = nullptr;
        body.size = 0;
        clear_deadline(*connection);
        if (error == bhttp::error::need_buffer) error = {};
        if (error) {
          complete(completion, Result<std::size_t>(Failure{error.message()}));
          return;
        }
        if (got > 0 || connection->parser->is_done()) {
          complete(completion, Result<std::size_t>(got));
          return;
        }
        read_body_step(connection, buffer, body_deadline, completion);
      });
}

}  // namespace

Result<std::size_t> read_body(BodyReader& reader, std::span<char> buffer) {
  if (buffer.empty()) return std::size_t{0};
  Completion<Result<std::size_t>> completion;
  post_to(reader.connection, [connection = reader.connection, buffer,
                               deadline = reader.deadline, &completion] {
    read_body_step(connection, buffer, deadline, completion);
  });
  return wait_for(completion);
}

void close_listener(Listener listener) {
  ListenerState& state = *listener.state;
  std::deque<Request> dropped;
  {
    const std::lock_guard<std::mutex> hold(state.mutex);
    dropped.swap(state.queue);
  }
  // Waits until the port is released, so that no connection is taken once
  // this returns.
  Completion<bool> released;
  asio::post(state.io.context, [&state, &released] {
    state.closed = true;
    ErrorCode ignored;
    state.acceptor.close(ignored);
    state.retry.cancel();
    complete(released, true);
  });
  wait_for(released);
  // Replies already handed to a connection's thread are written before the
  // connection is cut.
  std::vector<std::shared_ptr<Connection>> open;
  {
    const std::lock_guard<std::mutex> hold(state.registry);
    open = state.open;
  }
  for (const auto& connection : open) {
    post_to(connection, [connection] {
      if (connection->phase == Phase::WRITING) {
        connection->close_after_write = true;
      } else if (connection->phase != Phase::DRAINING) {
        close_connection(connection);
      }
    });
  }
  // Dropped requests are released on their connections' threads.
  for (Request& request : dropped) {
    auto connection = std::move(request.connection);
    post_to(connection, [connection] { close_connection(connection); });
  }
}

}  // namespace zelto::http
