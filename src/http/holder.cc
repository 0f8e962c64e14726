// The holder's side of the layer: receive(), the request's head, reply()
// and read_body(), and what a dropped Request does. Run by the thread that
// holds the listener or the request; each reply, body request and dropped
// request is one post to its connection's I/O thread.
#include <utility>

#include <boost/asio/post.hpp>

#include "http/connection.h"
#include "http/reply_head.h"

namespace zelto::http {

namespace asio = boost::asio;

Request::Request() = default;

Request::Request(Request&& other) noexcept = default;

Request::Request(std::shared_ptr<Connection> on, std::unique_ptr<Held> carried,
                 BodyStatus status, std::string read)
    : connection(std::move(on)),
      held(std::move(carried)),
      body_status(status),
      body(std::move(read)) {}

Request& Request::operator=(Request&& other) noexcept {
  if (this != &other) {
    Request dropped(std::move(*this));
    connection = std::move(other.connection);
    held = std::move(other.held);
    body_status = other.body_status;
    body = std::move(other.body);
  }
  return *this;
}

Request::~Request() {
  if (!connection) return;
  // Posting allocates, and may fail for want of memory: then the
  // connection is marked instead, and its shard's sweep closes it.
  try {
    asio::post(connection->shard.io.context,
               [dropped = connection] { release_dropped(dropped); });
  } catch (...) {
    connection->dropped.store(true, std::memory_order_relaxed);
  }
}

Result<std::optional<Request>> receive(Listener& listener,
                                       std::chrono::milliseconds timeout) {
  ListenerState& state = *listener.state;
  const MutexLock hold(state.mutex);
  const auto until = Clock::now() + timeout;
  while (state.queue.empty() && !state.failed) {
    if (!wait_until(state.ready, state.mutex, until)) break;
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
  return request.held->reader.parser->get().method_string();
}

std::string_view request_target(const Request& request) {
  return request.held->reader.parser->get().target();
}

void request_headers(const Request& request, std::vector<HeaderView>& into) {
  into.clear();
  for (const auto& field : request.held->reader.parser->get()) {
    into.push_back({field.name_string(), field.value()});
  }
}

void reply(Request request, unsigned status,
           std::span<const ReplyHeader> headers, Body body) {
  std::shared_ptr<Connection> connection = std::move(request.connection);
  std::unique_ptr<Held> held = std::move(request.held);
  // A connection whose body was not read to its end cannot carry another
  // request; nor can one whose client asked to close it, nor one whose
  // place others wait for.
  const bool keep_alive =
      may_keep_alive(*held->reader.parser) &&
      connection->shard.waiting_count.load(std::memory_order_relaxed) == 0;
  write_reply_head(held->head, status, headers, body_size(body), keep_alive);
  IoThread& io = connection->shard.io;
  asio::post(
      io.context, [connection = std::move(connection), held = std::move(held),
                   body = std::move(body), keep_alive]() mutable {
        start_reply(connection, std::move(held), std::move(body), keep_alive);
      });
}

void read_body(Request request, std::size_t cap) {
  std::shared_ptr<Connection> connection = std::move(request.connection);
  std::unique_ptr<Held> held = std::move(request.held);
  const bool send_continue = wants_continue(*held->reader.parser);
  // A client that asked for the interim reply is sent it, whatever it sent
  // meanwhile. Otherwise a short body that came with its head is read here,
  // where the reader is.
  if (!send_continue) {
    if (std::optional<BufferedBody> taken =
            take_buffered_body(held->reader, cap)) {
      ListenerState& listener = *connection->listener;
      {
        const MutexLock hold(listener.mutex);
        // First in line: the holder is about to take it back.
        listener.queue.emplace_front(std::move(connection), std::move(held),
                                     taken->status, std::move(taken->bytes));
      }
      listener.ready.notify_one();
      return;
    }
  }
  IoThread& io = connection->shard.io;
  asio::post(io.context,
             [connection = std::move(connection), held = std::move(held), cap,
              send_continue]() mutable {
               begin_body(connection, std::move(held), cap, send_continue);
             });
}

}  // namespace zelto::http
