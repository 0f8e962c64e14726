// A plain-HTTP/1.1 loopback listener, over Boost.Beast and Asio.
//
// The listener accepts connections, reads request heads and, when asked,
// request bodies on the process's I/O threads, which run no program logic. The
// owner of the Listener (a session's thread) takes requests with receive() and
// answers each with reply(). A request whose body is wanted is given back with
// read_body(); it returns through receive() once its body is complete, cut at
// the asked cap, or has failed. No thread ever waits on one client's bytes but
// the I/O thread, and that one never blocks.
//
// The server answers by itself: a malformed request with 400 (a bare LF or
// lone CR in its head, and Transfer-Encoding fields whose codings are not
// "chunked" once and last, included), an HTTP version other than 1.0 and
// 1.1 with 505, a request head over `max_request_head` with 431, closing
// those connections and reading nothing after the refused head as a
// request. It adds "Date",
// "Server" and "Content-Length" to every reply, and keeps connections open
// as HTTP/1.1 allows.
//
// Making room. When a listener must close a connection, for its connection
// cap, for want of descriptors or for request bytes, it closes the one
// whose loss costs least, by one rule (making_room.h), in this order:
// 1. Connections with no request in flight: silent, idle between requests,
//    partway through a head, being answered or drained, or holding a
//    pipelined request not yet taken; and bodies that have brought nothing
//    for `body_grace`. Among them the one waiting longest goes first: a
//    wait counts from the connection's opening, the end of its last reply,
//    or the last reply bytes its client took, so that requests served
//    before earn nothing (a connection served a thousand requests is worth
//    what a new one is) and bytes of a head that never ends earn nothing.
// 2. For a connection, bodies still coming beyond the `max_bodies` kept,
//    the one asked for longest ago first; then the connection arriving,
//    whatever it brought: it waits for a place rather than take another's
//    request in flight. Room for a connection is made only from classes 1
//    and 2.
// 3. For bytes alone, bodies still coming, the one that has gone longest
//    without BODY_BLOCK more bytes (or since it was asked) first:
//    the slowest sender. The connection growing its body is spared.
// A request that its holder holds, or that waits to be taken, is never
// closed for room; its time-outs end it.
//
// Why the browser's request survives one local process at any rate: from
// the moment its head is read until its reply is out, the browser's
// request is held (never closed for room), or is a body due (class 3
// while it comes within `body_grace`), or is being answered (class 1, its
// wait renewed by each piece the browser takes: a page is out at once, a
// logo while the browser reads it). A new connection makes room only from
// classes 1 and 2, and the new connection is itself one of them, so no
// number of connections, opened or kept busy at any rate, ever reaches a
// held request or a body in flight: a flood that brings nothing loses its
// own oldest connections, and when every place holds a request in flight,
// the next connection waits, unread, for the first place to free; past
// MAX_WAITING of them a shard, the rest wait in the system's accept queue,
// and none is refused. While any waits, each reply given closes its
// connection, so places turn over at the rate the holder answers and
// newcomers are taken in the order they came. Requests served earlier
// count for nothing, so a busy connection hides behind none. A connection
// reading a head has what waits in its socket read before it is closed,
// so a request already sent is never cut, however many there are. The count is
// per listener and per I/O thread, whatever the address family or source
// address of a connection. Request bytes reach a body in flight only when
// no connection with nothing at stake holds any, and then the slowest body
// first.
//
// Bodies due are kept only up to `max_bodies` (a quarter of the places):
// while more are coming, a new connection closes the one asked for longest
// ago rather than wait. So bodies alone can never keep a new
// connection out, and the browser's GET / finds room at any rate of any
// flood; when every other place holds a request waiting for the session's
// thread, which answers each in microseconds, it waits for the first to
// free, behind those that came before it. What no count makes
// rate-proof is the browser's own body when it does not come with its
// head. Only a flood of bodies due of its own reaches it: more than a
// shard's share of `max_bodies` callback requests at once, each passing the
// session's guard (the right Host and Origin) and asked for its body, and
// no connection with nothing at stake left. Then new connections close the
// bodies oldest asked first, and the browser's body, asked for when its
// head came, goes once the bodies asked before it have: at least a shard's
// share of `max_bodies` of them, and at most its places. To close it within
// a gap g, the flood must bring from max_bodies / g to max_connections / g
// new connections a second (2,560 to 10,240 for a 50 ms gap), each with
// such a request. A body sent with its head, as browsers send short ones, is
// read at once and never waits. Each connection is read no further while
// a reply to it is unsent, so pipelined requests wait in the socket.
//
// Threads and ownership:
// - Every connection lives on one I/O thread, which alone touches its
//   socket and its machine (machine.h), the protocol logic without I/O. A
//   listener spreads its connections over `connection_threads` I/O threads
//   (a shard each), and its acceptors over the same threads; each acceptor
//   hands new sockets to the shards in turn.
// - Each shard enforces its share of the connection cap on its own
//   connections, and each I/O thread its share of the request bytes over
//   all its connections, on its own thread, so a connection is only ever
//   closed by the thread that owns it.
// - The holder of a Listener reaches the connections only through the
//   hand-over queue (receive()), guarded by the listener's one mutex, and
//   by one post to their thread for each reply(), read_body(),
//   close_listener() and dropped Request.
// - A Request belongs to whoever holds it, and so does what it carries:
//   the parser with its head, the bytes read after it, and the room for
//   its reply's head move out of the connection with the request and back
//   with its reply (`held`). The holder reads the head (request_method(),
//   request_target(), request_headers()) and reads and moves `body_status`
//   and `body`; read_body() may take a short body out of the bytes after
//   the head on the holder's thread. The I/O thread has none of them to
//   touch meanwhile.
// - Request and Listener are move-only: one holder, one reply.
// - The I/O threads are shared by all listeners of the process and are
//   never stopped. Where the process may open few descriptors, it runs one
//   (io_threads.h), so that making room for one is a call on that thread.
//
// Descriptors. When accept fails for want of them, every shard closes its
// connection of class 1 that costs least and the listener accepts again.
// Before that, once a connection is given one of the last few descriptors
// the process may open (descriptor_limit.h), the listener holds no more
// connections than it has, each new one replacing the one that costs
// least, so that a new session's listener still finds descriptors.
//
// Memory: the request bytes of the whole process, read buffers and bodies
// from the first byte read until the request is answered, come out of one
// budget (request_bytes.h), held by the I/O threads in even shares, each
// over the connections of every listener it serves; a shortage makes room
// by the rule above, whichever listener the connections belong to. Outside
// it: one short body (16 KiB at most) per connection that came whole with
// its head, read on the holder's thread, and each connection's own record.
// A read buffer starts at 4 KiB, grows only as its reads fill it, and is
// freed between requests and when its connection closes. When a listener
// that held much closes, its threads hand the freed memory back to the
// system. Reply bodies are shared with their owner, never copied.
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
