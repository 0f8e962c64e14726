#include "http/link.h"

#include <algorithm>
#include <cstring>

namespace zelto::http {

namespace asio = boost::asio;

namespace {

// Posts `wait`, if any, with `result`, and leaves it empty.
void post_wait(ScriptedStream& stream, ScriptedStream::Wait& wait,
               const ErrorCode& result) {
  if (!wait) return;
  asio::post(*stream.context,
             [done = std::move(wait), result] { done(result); });
  wait = nullptr;
}

std::size_t read_scripted(ScriptedStream& stream, asio::mutable_buffer into,
                          ErrorCode& error) {
  error = {};
  if (stream.closed) {
    error = asio::error::bad_descriptor;
    return 0;
  }
  if (stream.reset) {
    error = asio::error::connection_reset;
    return 0;
  }
  if (stream.inbox.empty()) {
    error = stream.ended ? ErrorCode(asio::error::eof)
                         : ErrorCode(asio::error::would_block);
    return 0;
  }
  const std::size_t got = std::min(into.size(), stream.inbox.size());
  std::memcpy(into.data(), stream.inbox.data(), got);
  stream.inbox.erase(0, got);
  return got;
}

std::size_t write_scripted(ScriptedStream& stream,
                           std::span<const asio::const_buffer> buffers,
                           ErrorCode& error) {
  error = {};
  if (stream.closed) {
    error = asio::error::bad_descriptor;
    return 0;
  }
  if (stream.reset || stream.shut) {
    error = asio::error::broken_pipe;
    return 0;
  }
  if (stream.quota == 0) {
    error = asio::error::would_block;
    return 0;
  }
  std::size_t written = 0;
  for (const asio::const_buffer& buffer : buffers) {
    if (stream.quota == 0) break;
    const std::size_t n = std::min(stream.quota, buffer.size());
    stream.received.append(static_cast<const char*>(buffer.data()), n);
    stream.quota -= n;
    written += n;
  }
  return written;
}

}  // namespace

void deliver(ScriptedStream& stream) {
  // A wait on a closed stream fails at once, as on a closed socket.
  const ErrorCode result =
      stream.closed ? ErrorCode(asio::error::bad_descriptor) : ErrorCode();
  if (readable(stream)) post_wait(stream, stream.on_readable, result);
  if (writable(stream)) post_wait(stream, stream.on_writable, result);
}

std::size_t read_some(Link& link, asio::mutable_buffer into, ErrorCode& error) {
  if (Socket* socket = std::get_if<Socket>(&link)) {
    return socket->read_some(into, error);
  }
  return read_scripted(*std::get<std::shared_ptr<ScriptedStream>>(link), into,
                       error);
}

std::size_t write_some(Link& link, std::span<const asio::const_buffer> buffers,
                       ErrorCode& error) {
  if (Socket* socket = std::get_if<Socket>(&link)) {
    return socket->write_some(buffers, error);
  }
  return write_scripted(*std::get<std::shared_ptr<ScriptedStream>>(link),
                        buffers, error);
}

void shutdown_send(Link& link) {
  if (Socket* socket = std::get_if<Socket>(&link)) {
    ErrorCode ignored;
    socket->shutdown(Socket::shutdown_send, ignored);
    return;
  }
  std::get<std::shared_ptr<ScriptedStream>>(link)->shut = true;
}

void close_link(Link& link) {
  if (Socket* socket = std::get_if<Socket>(&link)) {
    ErrorCode ignored;
    socket->close(ignored);
    return;
  }
  ScriptedStream& stream = *std::get<std::shared_ptr<ScriptedStream>>(link);
  stream.closed = true;
  post_wait(stream, stream.on_readable, asio::error::operation_aborted);
  post_wait(stream, stream.on_writable, asio::error::operation_aborted);
}

}  // namespace zelto::http
