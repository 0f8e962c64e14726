// The holder's side of the layer: receive(), the request's head, reply()
// and read_body(), and what a dropped Request does. Run by the thread that
// holds the listener or the request; each reply, body request and dropped
// request is one post to its connection's I/O thread.
#include <utility>

#include <boost/asio/post.hpp>

#include "http/connection.h"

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
  begin_reply(*held, status, headers);
  IoThread& io = connection->shard.io;
  asio::post(io.context,
             [connection = std::move(connection), held = std::move(held),
              body = std::move(body)]() mutable {
               start_reply(connection, std::move(held), std::move(body));
             });
}

void read_body(Request request, std::size_t cap) {
  std::shared_ptr<Connection> connection = std::move(request.connection);
  std::unique_ptr<Held> held = std::move(request.held);
  // A short body that came whole with its head is read here, where the
  // reader is, rather than by a round to the I/O thread.
  if (std::optional<Handing> taken = body_at_hand(held, cap)) {
    ListenerState& listener = *connection->listener;
    {
      const MutexLock hold(listener.mutex);
      // First in line: the holder is about to take it back.
      listener.queue.emplace_front(std::move(connection),
                                   std::move(taken->held), taken->status,
                                   std::move(taken->body));
    }
    listener.ready.notify_one();
    return;
  }
  IoThread& io = connection->shard.io;
  asio::post(io.context,
             [connection = std::move(connection), held = std::move(held),
              cap]() mutable { begin_body(connection, std::move(held), cap); });
}

}  // namespace zelto::http
