// What a connection's bytes travel over: an accepted TCP socket, or, for
// the connection fuzz target, a scripted stream in memory that plays the
// peer. The driver (connection.cc) reads, writes, waits and closes through
// the free functions here and is the same code over either. Everything
// here runs on the connection's I/O thread; a scripted stream's peer acts
// on that thread too, between handlers.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

namespace zelto::http {

using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using ErrorCode = boost::system::error_code;

// A stream in memory with a scripted peer, shared by the peer (the fuzz
// target) and the connection that reads and writes it. It behaves as a
// non-blocking socket does: a read with nothing to give would block, one
// after the peer's end gives 0 bytes and eof, and a wait completes once
// the stream is ready, posted to `context`. The peer changes `inbox`,
// `ended`, `reset` or `quota` and then calls deliver().
struct ScriptedStream {
  using Wait = std::function<void(const ErrorCode&)>;

  explicit ScriptedStream(boost::asio::io_context& io) : context(&io) {}

  // Sent by the peer, not yet read.
  std::string inbox;
  // The peer closed its sending side after the inbox.
  bool ended = false;
  // The peer reset the connection: reads fail with connection_reset,
  // writes with broken_pipe.
  bool reset = false;
  // Written to the peer.
  std::string received;
  // Bytes the peer takes before writes would block.
  std::size_t quota = 0;
  // The connection shut its sending side, or closed the stream.
  bool shut = false;
  bool closed = false;
  // The connection's pending waits; empty when none.
  Wait on_readable;
  Wait on_writable;
  boost::asio::io_context* context;
};

using Link = std::variant<Socket, std::shared_ptr<ScriptedStream>>;

// Whether a read would give bytes, the end or a failure now.
inline bool readable(const ScriptedStream& stream) {
  return !stream.inbox.empty() || stream.ended || stream.reset || stream.closed;
}

// Whether a write would take bytes or fail now.
inline bool writable(const ScriptedStream& stream) {
  return stream.quota > 0 || stream.reset || stream.shut || stream.closed;
}

// Posts the stream's pending waits that are ready now, after its peer
// changed it. The peer's thread, which is the connection's.
void deliver(ScriptedStream& stream);

// Reads what the link has, at most the buffer's size, without blocking.
std::size_t read_some(Link& link, boost::asio::mutable_buffer into,
                      ErrorCode& error);

// Writes what the link takes of `buffers`, without blocking.
std::size_t write_some(Link& link,
                       std::span<const boost::asio::const_buffer> buffers,
                       ErrorCode& error);

// Shuts the sending side; errors are ignored.
void shutdown_send(Link& link);

// Closes the link; its pending waits complete with operation_aborted.
void close_link(Link& link);

// Calls `handler` with the wait's result once the link has bytes to read
// or has ended or failed. A socket's wait goes to the reactor as it is,
// with no allocation of its own; a scripted stream's is kept until it is
// ready.
template <typename Handler>
void await_readable(Link& link, Handler&& handler) {
  if (Socket* socket = std::get_if<Socket>(&link)) {
    socket->async_wait(Socket::wait_read, std::forward<Handler>(handler));
    return;
  }
  ScriptedStream& stream = *std::get<std::shared_ptr<ScriptedStream>>(link);
  stream.on_readable = std::forward<Handler>(handler);
  deliver(stream);
}

// Calls `handler` with the wait's result once the link takes bytes again,
// or has failed.
template <typename Handler>
void await_writable(Link& link, Handler&& handler) {
  if (Socket* socket = std::get_if<Socket>(&link)) {
    socket->async_wait(Socket::wait_write, std::forward<Handler>(handler));
    return;
  }
  ScriptedStream& stream = *std::get<std::shared_ptr<ScriptedStream>>(link);
  stream.on_writable = std::forward<Handler>(handler);
  deliver(stream);
}

}  // namespace zelto::http
