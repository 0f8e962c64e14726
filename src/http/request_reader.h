// A connection's byte handling, without its socket: request heads and
// bodies read out of the bytes that came, and what the server answers by
// itself. The connection's thread runs it, or, for a request that is handed
// over, its holder (body_at_hand() in machine.h); the fuzz target runs it
// alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/server.h"

namespace zelto::http {

using Parser =
    boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Room in a read buffer beyond a whole request head: what one socket read
// may bring past it.
inline constexpr std::size_t READ_AHEAD = std::size_t{64} * 1024;
// The first growth of a body buffer; it then grows fourfold, up to the cap.
// Each growth copies what came and touches fresh pages, so a 1 MiB body
// grows three times (64 KiB, 256 KiB, 1 MiB) rather than seven, at most
// four times what came.
inline constexpr std::size_t FIRST_BODY_RESERVE = std::size_t{64} * 1024;
inline constexpr std::size_t BODY_GROWTH = 4;
// The longest body that body_at_hand() (machine.h) takes when all of it
// came with its head.
inline constexpr std::size_t SMALL_BODY = std::size_t{16} * 1024;

// The bytes received and not yet used, and the request being read. Owned
// by its connection.
struct RequestReader {
  explicit RequestReader(std::size_t max_request_head)
      : buffer(max_request_head + READ_AHEAD), head_limit(max_request_head) {}

  boost::beast::flat_buffer buffer;
  std::size_t head_limit;
  // The current request; empty between requests.
  std::optional<Parser> parser;
  // How far the head at the buffer's start has been checked for its line
  // ends.
  std::size_t scanned = 0;
  // Whether the body's parser last asked for more bytes without taking any.
  bool chunk_waiting = false;
};

struct HeadOutcome {
  enum Kind {
    NEED_MORE,  // read more bytes
    READY,      // the head is read; the parser holds it
    REFUSED,    // answer `status` and close
  };
  Kind kind = NEED_MORE;
  unsigned status = 0;
};

// Reads a request head out of the buffer: a malformed head is refused
// with 400 (bare LF or lone CR, a framing other than chunked once and last),
// an HTTP version other than 1.0 and 1.1 with 505, a head over the limit
// with 431. A refused connection must read no further request.
HeadOutcome read_head(RequestReader& reader);

enum class BodyStep {
  NEED_BYTES,  // read more bytes
  NEED_ROOM,   // grow the body's capacity to `wanted`, then call again
  COMPLETE,
  CUT,  // reached the cap before the end
  MALFORMED,
};

// Moves body bytes from the buffer into `body`, at most `cap` of them and
// never past body.capacity(). On NEED_ROOM, `wanted` is the capacity to
// grow to: BODY_GROWTH times the last, at least FIRST_BODY_RESERVE, at most
// `cap`.
BodyStep read_body_bytes(RequestReader& reader, std::string& body,
                         std::size_t cap, std::size_t& wanted);

// The length of a body framed by Content-Length that already sits whole in
// the buffer behind its head, when it is at most `most`; nullopt for a
// chunked body, one with no length, a longer one, or one not all here.
std::optional<std::size_t> whole_body_length(const RequestReader& reader,
                                             std::size_t most);

// Whether the request asked for the interim 100 reply ("Expect:
// 100-continue", any letter case).
bool wants_continue(const Parser& parser);

// Whether the connection may carry another request after this one's reply:
// HTTP/1.1, not asked to close, and the body read to its end.
bool may_keep_alive(const Parser& parser);

}  // namespace zelto::http
