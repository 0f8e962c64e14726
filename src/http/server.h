// A plain-HTTP/1.1 loopback listener, over Boost.Beast and Asio.
//
// The listener accepts connections and reads request heads and, when asked,
// bodies on the process's I/O threads, which run no program logic and never
// block. The owner of the Listener (a session's thread) takes requests with
// receive() and answers each with reply(); a request whose body is wanted
// is given back with read_body() and returns through receive() once its
// body is complete, cut at the cap, or has failed.
//
// The server answers by itself: a malformed request with 400 (a bare LF or
// lone CR in its head, and Transfer-Encoding fields whose codings are not
// "chunked" once and last, included), an HTTP version other than 1.0 and
// 1.1 with 505, a request head over `max_request_head` with 431, closing
// those connections and reading nothing after the refused head as a
// request. It adds "Date", "Server" and "Content-Length" to every reply,
// and keeps connections open as HTTP/1.1 allows.
//
// Under load it closes the connection whose loss costs least by one rule,
// and never a request its holder holds; request bytes come out of one
// budget for the process. The threads, who owns what, the rule, the
// budget, and where each guarantee ends are argued in docs/http-layer.md.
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

// The limits of one listener, so that a local process can neither hold a
// session nor exhaust the program. The defaults are the program's.
struct ListenerLimits {
  // Request line and headers together; a longer head gets 431.
  std::size_t max_request_head = std::size_t{64} * 1024;
  // A connection must complete a request head within this time of
  // connecting or of its previous reply, or it is closed.
  std::chrono::milliseconds head_timeout{10'000};
  // A body read gives up when no byte arrives for this long.
  std::chrono::milliseconds io_timeout{10'000};
  // A reply, or the interim 100 reply, must be written whole within this
  // time of its own start; a client that does not read its replies loses
  // its connection then, if not before to make room.
  std::chrono::milliseconds write_timeout{10'000};
  // A whole body must arrive within this time of read_body(), so that a
  // client dripping bytes cannot hold a connection's place for long.
  std::chrono::milliseconds body_timeout{10'000};
  // Connections open at once. A new connection beyond this closes the one
  // that costs least by the rule above, or waits for a place.
  std::size_t max_connections = 512;
  // Bodies due (asked for, not yet whole, not stalled) that a new
  // connection never closes: a quarter of max_connections. Beyond them,
  // the one asked for longest ago goes before a new connection waits,
  // so that bodies alone never keep a new connection out.
  std::size_t max_bodies = 128;
  // A body due that brings no BODY_BLOCK bytes (or its end) for
  // this long counts as stalled and may be closed for a connection, like a
  // silent one. Far longer than a browser's pause between a head and its
  // body, which is milliseconds.
  std::chrono::milliseconds body_grace{1'000};
  // Request bytes (read buffers and bodies, from the first byte read until
  // the request is answered) held at once on each I/O thread, over the
  // connections of every listener it serves; 0 for the thread's even share
  // of the process's one budget (REQUEST_BYTES_BUDGET in request_bytes.h),
  // which every listener of the program takes. Past it, the connection on
  // that thread that costs least by the rule above is closed to make
  // room, or the growing one gives up. Tests give a listener less.
  std::size_t request_bytes = 0;
  // After a reply that closes its connection, what the client still sends
  // is read and dropped for at most this long and this much, so that
  // closing with unread bytes does not reset the connection before the
  // client has read its reply.
  std::chrono::milliseconds drain_timeout{2'000};
  std::size_t drain_limit = std::size_t{4} * 1024 * 1024;
  // Pause before accepting again after an accept failure that closing a
  // connection cannot mend (out of memory, say, or descriptors held by
  // connections not yet taken in by their shard). Short, as the browser's
  // connection may be waiting in the accept queue.
  std::chrono::milliseconds accept_retry{5};
  // I/O threads that the listener's connections are spread over, each
  // connection owned by one of them; 0 for as many as the process runs.
  // Each thread enforces its even share of max_connections on the
  // connections it owns.
  std::size_t connection_threads = 0;
  // The clock that every deadline and every time of progress is read
  // from; tests give their own, which must be callable from any thread.
  std::chrono::steady_clock::time_point (*now)() =
      &std::chrono::steady_clock::now;
};

// Where a listener listens: `primary` on a port the system chooses (or
// `first_port` on the first attempt), and `secondary`, unless empty, on the
// same port. When the secondary's address family or address does not
// exist on this system, the primary alone is bound; when its port is taken,
// both are closed and another port is tried, at most MAX_BIND_ATTEMPTS
// times.
struct ListenAddresses {
  std::string_view primary = "127.0.0.1";
  std::string_view secondary = "::1";
  std::uint16_t first_port = 0;
};

// Ports tried before giving up when the secondary address's port is taken.
// Another process can hold a port on one family only by chance or on
// purpose; a few fresh ports get past chance, and no count gets past a
// process that holds them all.
inline constexpr unsigned MAX_BIND_ATTEMPTS = 16;

struct ListenerState;
struct Connection;
struct Held;

// An open listener. Owned by one thread at a time, its holder;
// close_listener() ends it, as does its destruction.
struct Listener {
  Listener() = default;
  explicit Listener(std::shared_ptr<ListenerState> opened);
  Listener(Listener&& other) noexcept = default;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The layer's own; null once closed or moved from.
  std::shared_ptr<ListenerState> state;
};

// What became of a body asked for with read_body().
enum class BodyStatus {
  NOT_READ,    // not asked for
  COMPLETE,    // read to its end
  CUT,         // stopped at the cap before its end
  BROKEN_OFF,  // the client closed or reset the connection first
  MALFORMED,   // bad chunked coding
  TIMED_OUT,   // nothing arrived for io_timeout, or not all of it in
               // body_timeout, or the interim reply was not taken in
               // write_timeout
  CLOSED,      // its connection was closed to make room; `body` holds what
               // had come
};

// A request whose line and headers have been read, and its body once it
// was read. Owned by whoever took it from receive(); reply() and
// read_body() consume it, and dropping it closes its connection. Views
// into its head stay valid until then.
struct Request {
  Request();
  Request(std::shared_ptr<Connection> on, std::unique_ptr<Held> carried,
          BodyStatus status, std::string read);
  Request(Request&& other) noexcept;
  Request& operator=(Request&& other) noexcept;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  // The layer's own: the holder never touches them. Null once consumed.
  std::shared_ptr<Connection> connection;
  std::unique_ptr<Held> held;
  BodyStatus body_status = BodyStatus::NOT_READ;
  // The body, transfer coding removed, at most the cap asked for.
  std::string body;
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
  // When not empty, the body is these pieces one after another in place of
  // `bytes`, as many as there are; `owner` keeps them, and the views
  // themselves, alive.
  std::span<const std::string_view> pieces = {};
};

// The longest that close_listener() waits for each I/O thread of the
// listener: they never block, so only an overloaded machine comes near it.
inline constexpr std::chrono::milliseconds CLOSE_WAIT{5'000};

// Raises this process's soft limit of open descriptors to its hard limit
// (on macOS to at most what xnu allows a process: OPEN_MAX and
// kern.maxfilesperproc; descriptor_limit.h), so that a flood of connections
// runs into the listener's own cap before the system's. Call once at start,
// before any thread is started.
void raise_descriptor_limit();

// Binds a listener and starts accepting on an I/O thread. On failure the
// message is the system's description followed by " (os error N)". Any
// thread.
Result<Listener> bind_listener(const ListenAddresses& addresses,
                               const ListenerLimits& limits);

// The bound port, or nullopt when the local address is not an IP socket
// address.
std::optional<std::uint16_t> bound_port(const Listener& listener);

// Waits up to `timeout` for the next request: a new head, or a request
// given back by read_body() whose body is now read. Returns the request,
// nullopt when the time passed, or a failure once the listener can no
// longer accept. The listener's owner.
Result<std::optional<Request>> receive(Listener& listener,
                                       std::chrono::milliseconds timeout);

// The request's method, target and header lines, exactly as sent. The
// holder of the request. The header lines replace what `into` held, so
// that a holder of request after request can keep the one vector's room.
std::string_view request_method(const Request& request);
std::string_view request_target(const Request& request);
void request_headers(const Request& request, std::vector<HeaderView>& into);

// Sends a reply with `status`, `headers` in the order given, and `body`
// with its length announced in advance; consumes the request. The write
// completes on the I/O thread; a failure to write closes the connection
// and is reported to nobody. The holder of the request.
void reply(Request request, unsigned status,
           std::span<const ReplyHeader> headers, Body body);

// Gives the request back to have its body read, at most `cap` bytes of it;
// it always returns through receive(), with `body` and `body_status` set:
// CLOSED when its connection was closed to make room meanwhile, TIMED_OUT
// when a time-out passed. When the request asked for it ("Expect:
// 100-continue", any letter case) the interim 100 reply is written first; a
// failure to write it is ignored. A short body that arrived whole with its
// head is read at once, on the calling thread, and its request is the next
// that receive() returns. The holder of the request.
void read_body(Request request, std::size_t cap);

// Stops accepting, releases the port and cuts every open connection once
// any reply being written is out; a reply given before this call is
// written first. Waits at most CLOSE_WAIT for each I/O thread of the
// listener to close its part: the port is released before this returns
// unless a thread did not get to it in that time, and then as soon as it
// does. Consumes the listener. The listener's owner.
void close_listener(Listener listener);

}  // namespace zelto::http
