#include "http/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <condition_variable>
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

namespace {

// After a reply that closes its connection, what the client still sends is
// read and dropped for at most this long (and this much), so that closing
// with unread bytes does not reset the connection before the client has
// read its reply.
constexpr std::chrono::seconds DRAIN_TIMEOUT{2};
constexpr std::size_t DRAIN_LIMIT = 4 * 1024 * 1024;
// Room for a whole request head plus the read-ahead of one socket read.
constexpr std::size_t READ_BUFFER_LIMIT = MAX_REQUEST_HEAD + 64 * 1024;
// Pause before accepting again after a transient accept failure (out of
// descriptors, say).
constexpr std::chrono::milliseconds ACCEPT_RETRY{50};

using Response = bhttp::response<bhttp::span_body<const char>>;

// The one I/O thread of the process and its context. Created on first use
// and never destroyed: detached threads may use it while the process ends.
struct IoRuntime {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work =
      asio::make_work_guard(context);
};

Result<IoRuntime*> io_runtime() {
  static const Result<IoRuntime*> runtime = []() -> Result<IoRuntime*> {
    auto* created = new IoRuntime;
    try {
      std::thread([created] { created->context.run(); }).detach();
    } catch (const std::system_error& error) {
      return Failure{error.code().message() + " (os error " +
                     std::to_string(error.code().value()) + ")"};
    }
    return created;
  }();
  return runtime;
}

asio::io_context& io_context() { return io_runtime().value()->context; }

std::string os_error_text(const boost::system::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

// Hands a value from the I/O thread to a thread waiting for it.
template <typename T>
struct Completion {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<T> value;  // guarded by mutex
};

template <typename T>
void complete(Completion<T>& completion, T value) {
  {
    const std::lock_guard<std::mutex> hold(completion.mutex);
    completion.value.emplace(std::move(value));
  }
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

}  // namespace

enum class Phase {
  reading_head,  // waiting for a request head
  handed_over,   // the request belongs to the listener's owner
  writing,       // a reply is being written
  draining,      // answered; dropping what the client still sends
  closed,
};

// One accepted connection. Its fields are used on the I/O thread, except
// while a request is handed over: then the listener's owner reads `parser`,
// and the I/O thread touches the connection only when asked to.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}

  beast::tcp_stream stream;
  beast::flat_buffer buffer{READ_BUFFER_LIMIT};
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  std::weak_ptr<ListenerState> listener;
  Phase phase = Phase::reading_head;
  Clock::time_point waiting_since = Clock::now();
  bool close_after_write = false;
  std::optional<Response> response;      // the reply being written
  std::shared_ptr<const void> body_owner;  // keeps its body alive
  std::size_t drained = 0;
};

// One listener. `acceptor`, `retry`, `open` and `closed` are used on the I/O
// thread only; `queue` and `failed` are guarded by `mutex`.
struct ListenerState {
  explicit ListenerState(asio::io_context& context)
      : acceptor(context), retry(context) {}

  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::optional<std::uint16_t> port;  // fixed once bound
  std::vector<std::shared_ptr<Connection>> open;
  bool closed = false;

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Request> queue;
  bool failed = false;
};

namespace {

void start_reading_head(const std::shared_ptr<Connection>& connection);

void forget(const std::shared_ptr<Connection>& connection) {
  if (auto listener = connection->listener.lock()) {
    auto& open = listener->open;
    open.erase(std::remove(open.begin(), open.end(), connection), open.end());
  }
}

// I/O thread.
void close_connection(const std::shared_ptr<Connection>& connection) {
  if (connection->phase == Phase::closed) return;
  connection->phase = Phase::closed;
  connection->stream.close();
  connection->response.reset();
  connection->body_owner.reset();
  forget(connection);
}

void drain_some(const std::shared_ptr<Connection>& connection) {
  auto space = connection->buffer.prepare(
      std::min<std::size_t>(16 * 1024, connection->buffer.max_size()));
  connection->stream.async_read_some(
      space, [connection](const boost::system::error_code& error,
                          std::size_t count) {
        if (connection->phase != Phase::draining) return;
        connection->drained += count;
        if (error || connection->drained >= DRAIN_LIMIT) {
          close_connection(connection);
          return;
        }
        drain_some(connection);
      });
}

// Closes the sending side and drops what the client still sends, then
// closes the connection. I/O thread.
void close_gracefully(const std::shared_ptr<Connection>& connection) {
  if (connection->phase == Phase::closed) return;
  connection->phase = Phase::draining;
  connection->response.reset();
  connection->body_owner.reset();
  boost::system::error_code ignored;
  connection->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  connection->buffer.consume(connection->buffer.size());
  connection->stream.expires_after(DRAIN_TIMEOUT);
  drain_some(connection);
}

void on_written(const std::shared_ptr<Connection>& connection,
                const boost::system::error_code& error) {
  if (connection->phase != Phase::writing) return;
  if (error) {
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

// I/O thread.
void start_write(const std::shared_ptr<Connection>& connection,
                 Response response, std::shared_ptr<const void> body_owner,
                 bool close_after) {
  if (connection->phase == Phase::closed ||
      connection->phase == Phase::draining) {
    return;
  }
  connection->phase = Phase::writing;
  connection->close_after_write = close_after;
  connection->response.emplace(std::move(response));
  connection->body_owner = std::move(body_owner);
  connection->stream.expires_after(IO_TIMEOUT);
  bhttp::async_write(connection->stream, *connection->response,
                     [connection](const boost::system::error_code& error,
                                  std::size_t) {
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

void on_head(const std::shared_ptr<Connection>& connection,
             boost::system::error_code error) {
  if (connection->phase != Phase::reading_head) return;
  if (error == bhttp::error::header_limit ||
      error == bhttp::error::buffer_overflow) {
    refuse(connection, 431);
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
  const unsigned version = connection->parser->get().version();
  if (version != 10 && version != 11) {
    refuse(connection, 505);
    return;
  }
  auto listener = connection->listener.lock();
  if (!listener || listener->closed) {
    close_connection(connection);
    return;
  }
  connection->phase = Phase::handed_over;
  connection->stream.expires_never();
  {
    const std::lock_guard<std::mutex> hold(listener->mutex);
    listener->queue.push_back(Request{connection});
  }
  listener->ready.notify_one();
}

void start_reading_head(const std::shared_ptr<Connection>& connection) {
  connection->phase = Phase::reading_head;
  connection->waiting_since = Clock::now();
  auto& parser = connection->parser.emplace();
  parser.header_limit(static_cast<std::uint32_t>(MAX_REQUEST_HEAD));
  // The reader of a body decides how much of it to take.
  parser.body_limit((std::numeric_limits<std::uint64_t>::max)());
  connection->stream.expires_after(HEAD_TIMEOUT);
  bhttp::async_read_header(
      connection->stream, connection->buffer, parser,
      [connection](const boost::system::error_code& error, std::size_t) {
        on_head(connection, error);
      });
}

// Makes room for one more connection. Returns false when every open
// connection is busy with a request, so the new one cannot be taken.
bool make_room(ListenerState& listener) {
  if (listener.open.size() < MAX_CONNECTIONS) return true;
  std::shared_ptr<Connection> longest;
  for (const auto& connection : listener.open) {
    if (connection->phase == Phase::reading_head &&
        (!longest || connection->waiting_since < longest->waiting_since)) {
      longest = connection;
    }
  }
  if (!longest) return false;
  close_connection(longest);
  return true;
}

bool is_transient_accept_error(const boost::system::error_code& error) {
  namespace errc = boost::system::errc;
  return error == errc::too_many_files_open ||
         error == errc::too_many_files_open_in_system ||
         error == errc::no_buffer_space || error == errc::not_enough_memory ||
         error == errc::connection_aborted || error == errc::interrupted ||
         error == errc::resource_unavailable_try_again ||
         error == errc::protocol_error || error == errc::operation_not_permitted;
}

void accept_next(const std::shared_ptr<ListenerState>& listener) {
  listener->acceptor.async_accept(
      [listener](const boost::system::error_code& error, tcp::socket socket) {
        if (listener->closed || error == asio::error::operation_aborted) return;
        if (error) {
          if (is_transient_accept_error(error)) {
            listener->retry.expires_after(ACCEPT_RETRY);
            listener->retry.async_wait(
                [listener](const boost::system::error_code& waited) {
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
        if (make_room(*listener)) {
          boost::system::error_code ignored;
          socket.set_option(tcp::no_delay(true), ignored);
          auto connection = std::make_shared<Connection>(std::move(socket));
          connection->listener = listener;
          listener->open.push_back(connection);
          start_reading_head(connection);
        }
        accept_next(listener);
      });
}

// Runs `work` on the I/O thread and waits until it has run.
template <typename Work>
void run_on_io_thread(Work work) {
  Completion<bool> completion;
  asio::post(io_context(), [&completion, &work] {
    work();
    complete(completion, true);
  });
  wait_for(completion);
}

}  // namespace

Result<Listener> bind_listener(std::string_view address) {
  Result<IoRuntime*> runtime = io_runtime();
  if (!runtime.ok()) return Failure{runtime.error()};
  const std::size_t colon = address.rfind(':');
  boost::system::error_code error;
  const auto ip = asio::ip::make_address(
      std::string(address.substr(0, colon == std::string_view::npos ? 0 : colon)),
      error);
  unsigned port = 0;
  if (!error && colon != std::string_view::npos) {
    for (char digit : address.substr(colon + 1)) {
      if (digit < '0' || digit > '9' || port > 65535) {
        error = asio::error::invalid_argument;
        break;
      }
      port = port * 10 + static_cast<unsigned>(digit - '0');
    }
    if (port > 65535) error = asio::error::invalid_argument;
  }
  if (error || colon == std::string_view::npos) {
    return Failure{os_error_text(error ? error : asio::error::invalid_argument)};
  }
  auto state = std::make_shared<ListenerState>(runtime.value()->context);
  const tcp::endpoint endpoint{ip, static_cast<std::uint16_t>(port)};
  state->acceptor.open(endpoint.protocol(), error);
  if (!error) state->acceptor.bind(endpoint, error);
  if (!error) {
    state->acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) return Failure{os_error_text(error)};
  const tcp::endpoint local = state->acceptor.local_endpoint(error);
  if (!error) state->port = local.port();
  asio::post(runtime.value()->context, [state] { accept_next(state); });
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
  const auto method = request.connection->parser->get().method_string();
  return {method.data(), method.size()};
}

std::string_view request_target(const Request& request) {
  const auto target = request.connection->parser->get().target();
  return {target.data(), target.size()};
}

std::vector<HeaderView> request_headers(const Request& request) {
  std::vector<HeaderView> headers;
  for (const auto& field : request.connection->parser->get()) {
    const auto name = field.name_string();
    const auto value = field.value();
    headers.push_back({{name.data(), name.size()}, {value.data(), value.size()}});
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
  asio::post(io_context(), [connection = std::move(request.connection),
                            response = std::move(response),
                            owner = std::move(body.owner),
                            keep_alive]() mutable {
    start_write(connection, std::move(response), std::move(owner),
                !keep_alive);
  });
}

BodyReader take_body_reader(const Request& request) {
  const auto& fields = request.connection->parser->get();
  bool wants_continue = false;
  for (const auto& field : fields) {
    if (field.name() == bhttp::field::expect &&
        beast::iequals(field.value(), "100-continue")) {
      wants_continue = true;
    }
  }
  if (wants_continue) {
    auto connection = request.connection;
    Completion<bool> written;
    auto interim = std::make_shared<bhttp::response<bhttp::empty_body>>(
        bhttp::status::continue_, 11);
    asio::post(io_context(), [connection, interim, &written] {
      if (connection->phase != Phase::handed_over) {
        complete(written, false);
        return;
      }
      connection->stream.expires_after(IO_TIMEOUT);
      bhttp::async_write(connection->stream, *interim,
                         [connection, interim, &written](
                             const boost::system::error_code&, std::size_t) {
                           connection->stream.expires_never();
                           complete(written, true);
                         });
    });
    wait_for(written);
  }
  return BodyReader{request.connection};
}

namespace {

void read_body_step(const std::shared_ptr<Connection>& connection,
                    std::span<char> buffer,
                    Completion<Result<std::size_t>>& completion) {
  auto& parser = *connection->parser;
  if (connection->phase != Phase::handed_over) {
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
  connection->stream.expires_after(IO_TIMEOUT);
  bhttp::async_read_some(
      connection->stream, connection->buffer, parser,
      [connection, buffer, &completion](boost::system::error_code error,
                                        std::size_t) {
        auto& body = connection->parser->get().body();
        const std::size_t got = buffer.size() - body.size;
        body.data = nullptr;
        body.size = 0;
        connection->stream.expires_never();
        if (error == bhttp::error::need_buffer) error = {};
        if (error) {
          complete(completion, Result<std::size_t>(Failure{error.message()}));
          return;
        }
        if (got > 0 || connection->parser->is_done()) {
          complete(completion, Result<std::size_t>(got));
          return;
        }
        read_body_step(connection, buffer, completion);
      });
}

}  // namespace

Result<std::size_t> read_body(BodyReader& reader, std::span<char> buffer) {
  if (buffer.empty()) return std::size_t{0};
  Completion<Result<std::size_t>> completion;
  asio::post(io_context(), [connection = reader.connection, buffer,
                            &completion] {
    read_body_step(connection, buffer, completion);
  });
  return wait_for(completion);
}

void close_listener(Listener listener) {
  std::deque<Request> dropped;
  {
    const std::lock_guard<std::mutex> hold(listener.state->mutex);
    dropped.swap(listener.state->queue);
  }
  // Waits until the port is released, so that no connection is taken once
  // this returns.
  run_on_io_thread([&] {
    ListenerState& state = *listener.state;
    state.closed = true;
    boost::system::error_code ignored;
    state.acceptor.close(ignored);
    state.retry.cancel();
    const auto open = state.open;
    for (const auto& connection : open) {
      if (connection->phase == Phase::writing) {
        connection->close_after_write = true;
      } else if (connection->phase != Phase::draining) {
        close_connection(connection);
      }
    }
    dropped.clear();
  });
}

}  // namespace zelto::http
