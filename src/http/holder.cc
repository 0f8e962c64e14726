// The holder's side of the layer: receive(), the request's head, reply()
// and read_body(), and what a dropped Request does. Run by the thread that
// holds the listener or the request.
#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "http/connection.h"
#include "http/reply_head.h"

namespace zelto::http {

namespace asio = boost::asio;

Request::Request(std::shared_ptr<Connection> on, BodyStatus status,
                 std::string read)
    : connection(std::move(on)), body_status(status), body(std::move(read)) {}

Request& Request::operator=(Request&& other) noexcept {
  if (this != &other) {
    Request dropped(std::move(*this));
    connection = std::move(other.connection);
    body_status = other.body_status;
    body = std::move(other.body);
  }
  return *this;
}

Request::~Request() {
  if (!connection) return;
  // Posting copies the pointer; the post may throw only for want of memory,
  // and then the connection is cut with the listener.
  Shard& shard = connection->shard;
  asio::post(shard.io.context,
             [dropped = std::move(connection)] { release_dropped(dropped); });
}

Result<std::optional<Request>> receive(Listener& listener,
                                       std::chrono::milliseconds timeout) {
  ListenerState& state = *listener.state;
  const MutexLock hold(state.mutex);
  if (state.queue.empty() && !state.failed) {
    const auto until = Clock::now() + timeout;
    do {
      state.holder_waiting = true;
      if (!wait_until(state.ready, state.mutex, until)) break;
    } while (state.queue.empty() && !state.failed);
    state.holder_waiting = false;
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
  return request.connection->reader.parser->get().method_string();
}

std::string_view request_target(const Request& request) {
  return request.connection->reader.parser->get().target();
}

void request_headers(const Request& request, std::vector<HeaderView>& into) {
  into.clear();
  for (const auto& field : request.connection->reader.parser->get()) {
    into.push_back({field.name_string(), field.value()});
  }
}

void reply(Request request, unsigned status,
           std::span<const ReplyHeader> headers, Body body) {
  std::shared_ptr<Connection> connection = std::move(request.connection);
  // A connection whose body was not read to its end cannot carry another
  // request; nor can one whose client asked to close it.
  const bool keep_alive = may_keep_alive(*connection->reader.parser);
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
  write_reply_head(connection->head, status, headers, size, keep_alive);
  Shard& shard = connection->shard;
  std::shared_ptr<ListenerState> listener = connection->listener;
  bool first = false;
  {
    const MutexLock hold(shard.mutex);
    first = shard.outbox.empty();
    shard.outbox.push_back(PendingReply{
        std::move(connection), std::move(body.owner), pieces, keep_alive});
  }
  // One turn of the shard's thread takes every reply given meanwhile; the
  // post keeps the shard's listener, and so the shard, alive.
  if (first) {
    asio::post(shard.io.context,
               [&shard, kept = std::move(listener)] { send_replies(shard); });
  }
}

void read_body(Request request, std::size_t cap) {
  std::shared_ptr<Connection> connection = std::move(request.connection);
  const bool send_continue = wants_continue(*connection->reader.parser);
  // A client that asked for the interim reply is sent it, whatever it sent
  // meanwhile. Otherwise a short body that came with its head is read here,
  // as the holder alone touches the connection's reader meanwhile.
  if (!send_continue) {
    if (std::optional<BufferedBody> taken =
            take_buffered_body(connection->reader, cap)) {
      ListenerState& listener = *connection->listener;
      bool waiting = false;
      {
        const MutexLock hold(listener.mutex);
        // First in line: the holder is about to take it back.
        listener.queue.emplace_front(std::move(connection), taken->status,
                                     std::move(taken->bytes));
        waiting = listener.holder_waiting;
        listener.holder_waiting = false;
      }
      if (waiting) listener.ready.notify_one();
      return;
    }
  }
  Shard& shard = connection->shard;
  asio::post(shard.io.context, [connection, cap, send_continue] {
    begin_body(connection, cap, send_continue);
  });
}

}  // namespace zelto::http
