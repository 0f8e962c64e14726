// A plain-HTTP/1.1 loopback listener, over Boost.Beast and Asio.
//
// The listener accepts connections and reads request heads on the
// process's I/O threads (up to four, shared by every listener), which run
// no program logic: they hand complete request heads to the owner of the
// Listener, who takes them one at a time with receive() and answers each
// with reply(). Bodies are read on demand through a BodyReader.
//
// The server answers by itself: a malformed request with 400, an HTTP
// version other than 1.0 and 1.1 with 505, a request head over
// MAX_REQUEST_HEAD with 431, closing those connections. It adds "Date",
// "Server" and the body framing to every reply, and keeps connections
// open as HTTP/1.1 allows.
//
// Threads: a Listener and the Requests taken from it are used by one thread
// at a time (the session's listener thread); the I/O threads are internal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zelto::http {

// Limits of the server's own, so that a local process can neither hold a
// session nor exhaust the program.
// Request line and headers together; a longer head gets 431.
inline constexpr std::size_t MAX_REQUEST_HEAD = std::size_t{64} * 1024;
// A whole body must arrive within this time of taking its reader, so that
// a client dripping bytes cannot hold the listener's owner for long.
inline constexpr std::chrono::seconds BODY_TIMEOUT{10};
// A connection must complete a request head within this time of
// connecting or of its previous reply, or it is closed.
inline constexpr std::chrono::seconds HEAD_TIMEOUT{10};
// A body read gives up when no byte arrives for this long; a reply write
// gives up after this long.
inline constexpr std::chrono::seconds IO_TIMEOUT{10};
// Connections open at once per listener. A new connection beyond this
// closes the one that has waited longest without handing over a request,
// so idle or half-sent connections cannot lock the browser out.
inline constexpr std::size_t MAX_CONNECTIONS = 128;

struct ListenerState;
struct Connection;

// An open listener. Owned by one session; close_listener() ends it.
struct Listener {
  std::shared_ptr<ListenerState> state;
};

// A request whose line and headers have been read. Owned by whoever took it
// from receive(); reply() consumes it. Views into it stay valid until then.
struct Request {
  std::shared_ptr<Connection> connection;
};

// One header line: name as sent, value without surrounding white space.
struct HeaderView {
  std::string_view name;
  std::string_view value;
};

// A header of a reply; the texts must outlive the reply() call.
struct ReplyHeader {
  std::string_view name;
  std::string_view value;
};

// The bytes of a reply body. `owner` keeps them alive until they are
// written; it is empty for bytes that live as long as the process.
struct Body {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

// A reader of one request's body, taken with take_body_reader().
struct BodyReader {
  std::shared_ptr<Connection> connection;
  std::chrono::steady_clock::time_point deadline;  // of the whole body
};

// Binds a listener to `address` ("127.0.0.1:0": IPv4 loopback, a port the
// system chooses) and starts accepting. On failure the message is the
// system's description followed by " (os error N)".
Result<Listener> bind_listener(std::string_view address);

// The bound port, or nullopt when the local address is not an IP socket
// address.
std::optional<std::uint16_t> bound_port(const Listener& listener);

// Waits up to `timeout` for the next request. Returns the request, nullopt
// when the time passed, or a failure once the listener can no longer
// accept.
Result<std::optional<Request>> receive(Listener& listener,
                                       std::chrono::milliseconds timeout);

// The request's method, target and header lines, exactly as sent.
std::string_view request_method(const Request& request);
std::string_view request_target(const Request& request);
std::vector<HeaderView> request_headers(const Request& request);

// Sends a reply with `status`, `headers` in the order given, and `body`
// with its length announced in advance; consumes the request. The write
// completes on an I/O thread; a failure to write closes the connection and
// is reported to nobody.
void reply(Request request, unsigned status,
           std::span<const ReplyHeader> headers, Body body);

// Starts reading the request's body. When the request asked for it
// ("Expect: 100-continue", any letter case) this first writes the interim
// 100 reply; a failure to write it is ignored.
BodyReader take_body_reader(const Request& request);

// Reads up to `buffer.size()` bytes of the body, transfer coding removed.
// Returns the count, 0 at the end of the body, or a failure (the client
// broke off, sent a malformed body, sent nothing for IO_TIMEOUT, or did
// not finish within BODY_TIMEOUT of take_body_reader()).
Result<std::size_t> read_body(BodyReader& reader, std::span<char> buffer);

// Stops accepting, releases the port and cuts every open connection once
// any reply being written is out. Consumes the listener.
void close_listener(Listener listener);

}  // namespace zelto::http
