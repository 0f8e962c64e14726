// One connection's HTTP/1.1 exchange as a state machine with no socket,
// thread or clock of its own: reading heads and bodies, handing requests
// over, writing replies and their heads, 100-continue, keep-alive,
// draining and closing, and its deadlines. What goes in: the bytes read
// (into the room it gives), the bytes written or a failed write, the end
// of its input, the time and its "Date" (`Now`), the holder's replies and
// body requests, and the driver's answers. Each input returns what comes
// next (`Next`): a request to hand over, bytes to write, room for a body,
// a half close, a read, a wait for an input or a deadline, or the end
// (Phase::CLOSED, which every failure reaches). Its driver, on an I/O
// thread (connection.cc), moves bytes and timers and keeps the resource
// policy (admission, the byte account, making room); the fuzz target and
// machine_test.cc drive it with byte streams and a virtual clock.
//
// One thread at a time touches a Machine: its connection's I/O thread. What
// the holder of a request needs, the parser with the head and the bytes
// after it and the room for the reply's head, moves out of the machine
// with the request (`Held`) and comes back with the reply or the body
// request, so the type says who may touch it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "http/request_reader.h"
#include "http/server.h"

namespace zelto::http {

using Clock = std::chrono::steady_clock;

// What a connection's first read asks for.
inline constexpr std::size_t FIRST_READ = 4096;

// A body makes progress by the block, so that a client dripping bytes
// makes none with each.
inline constexpr std::size_t BODY_BLOCK = std::size_t{16} * 1024;

enum class Phase {
  READING_HEAD,      // waiting for a request head
  HANDED_OVER,       // the request belongs to its holder
  SENDING_CONTINUE,  // writing the interim 100 reply before a body
  READING_BODY,      // reading a body that the holder asked for
  WRITING,           // a reply is being written
  DRAINING,          // answered; dropping what the client still sends
  CLOSED,
};

// What travels with a request to its holder and back: the reader, whose
// parser holds the head, and the room for the reply's head, which keeps its
// size from one reply to the next.
struct Held {
  explicit Held(std::size_t max_request_head) : reader(max_request_head) {}
  RequestReader reader;
  std::string head;
};

// A request ready for its holder: the machine's Held, and its body when one
// was asked for.
struct Handing {
  std::unique_ptr<Held> held;
  BodyStatus status = BodyStatus::NOT_READ;
  std::string body;
};

// The time an input comes at, as its driver reads its clocks: the steady
// clock for deadlines and progress, and the "Date" text of the current
// second for the heads the machine ends (valid for the call).
struct Now {
  Clock::time_point at;
  std::string_view date;
};

// One connection's exchange. Its state is its own: the driver and the rule
// for making room read what they need through the functions below, and
// change it only by the inputs.
class Machine {
 public:
  Machine(const ListenerLimits& given, Clock::time_point taken_in)
      : state_(given, taken_in) {}

  struct State {
    State(const ListenerLimits& given, Clock::time_point taken_in)
        : limits(&given),
          held(std::make_unique<Held>(given.max_request_head)),
          opened(taken_in),
          since(taken_in) {}

    // The listener's limits; they outlive the machine.
    const ListenerLimits* limits;
    // Null while the request is handed over.
    std::unique_ptr<Held> held;
    Phase phase = Phase::READING_HEAD;

    // The request to hand over, until the driver takes it.
    std::optional<Handing> handing;
    // The capacity the body needs to go on, until the driver answers.
    std::size_t room_wanted = 0;
    // Whether the driver is to shut the sending side.
    bool shutdown_wanted = false;
    // When the current wait gives up; Clock::time_point::max() for never.
    Clock::time_point deadline = Clock::time_point::max();

    // When the connection was taken in, and whether nothing has come on it
    // since.
    Clock::time_point opened;
    bool opening = true;
    // When what the connection waits for began, or its last progress, as
    // the rule for making room reads it (RoomEntry in making_room.h); never
    // before `opened`.
    Clock::time_point since;
    // Whether the input ran dry since the last request was read, and
    // whether the request handed over was read without that: pipelined.
    bool read_dry = true;
    bool pipelined = false;
    // How much the next read asks for.
    std::size_t read_size = FIRST_READ;

    // The body being read: its bytes, its cap, its size at its last
    // progress, and when it must be complete.
    std::string body;
    std::size_t body_cap = 0;
    std::size_t body_mark = 0;
    Clock::time_point body_asked_at;
    Clock::time_point body_deadline;

    // The reply being written: its head (in `held`), its body, what of both
    // is out, and when it started.
    Body reply_body;
    std::size_t written = 0;
    Clock::time_point write_started;
    bool close_after_write = false;
    std::size_t drained = 0;
  };

 private:
  // Defined in machine.cc, and only there: the machine's own steps.
  friend struct MachineSteps;
  State state_;
};

// What the rule for making room reads of a machine (RoomEntry in
// making_room.h).
struct Standing {
  Phase phase = Phase::READING_HEAD;
  // Nothing has come on the connection yet.
  bool opening = true;
  // The request handed over was read without a wait before it.
  bool pipelined = false;
  // When the connection was taken in; when what it waits for began, or
  // its last progress; when its body was asked for.
  Clock::time_point opened;
  Clock::time_point since;
  Clock::time_point body_asked_at;
};

// The most buffers pending_output() gives at once; a body of more pieces
// goes out over several writes.
inline constexpr std::size_t MAX_OUTPUT_BUFFERS = 16;
using OutputBuffers = std::array<boost::asio::const_buffer, MAX_OUTPUT_BUFFERS>;

// The length of a reply body.
std::size_t body_size(const Body& body);

// What the machine needs of its driver now, the first of these that
// applies: a request to hand over (take_handing()), its end (retire it),
// room for its body (answer room_wanted()), a half close (shut_sent() once
// done), bytes to write (pending_output()), bytes to read (read_room()),
// or nothing until an input comes: the holder, a deadline, or the socket.
// Every input below returns it.
enum class Next { HAND_OVER, RETIRE, BODY_ROOM, SHUT_SEND, WRITE, READ, WAIT };
Next next_step(const Machine& machine);

// What the driver reads of the machine.
Phase phase(const Machine& machine);
// When the current wait gives up; Clock::time_point::max() for never. The
// driver calls deadline_passed() once it has passed.
Clock::time_point deadline(const Machine& machine);
// The capacity the body needs to go on, while next_step() says BODY_ROOM.
std::size_t room_wanted(const Machine& machine);
Standing standing(const Machine& machine);
// The capacity of the read buffer and of the body being read, for the
// driver's account of request bytes; 0 while the request is handed over.
std::size_t read_buffer_capacity(const Machine& machine);
std::size_t body_capacity(const Machine& machine);

// The request to hand over, while next_step() says HAND_OVER.
Handing take_handing(Machine& machine);

// Frees the read buffer when it holds no bytes, before a wait; returns
// whether it did. The next read takes a buffer of its size again.
bool free_read_buffer(Machine& machine);

// Starts the machine: reads what came with the connection. `now` is the
// connection's opening.
Next start(Machine& machine, Now now);

// The sending side was shut, as SHUT_SEND asked.
Next shut_sent(Machine& machine);

// How many bytes the machine would read now; 0 when it reads nothing (a
// request handed over, a reply being written, a body buffer full).
std::size_t read_room(const Machine& machine);

// The capacity the reader's buffer has after prepare_read(`room`), for the
// driver to charge before it reads.
std::size_t capacity_for_read(const Machine& machine, std::size_t room);

// The room for a read of `room` bytes (at most read_room()) in the reader's
// buffer, which may grow to take it.
boost::asio::mutable_buffer prepare_read(Machine& machine, std::size_t room);

// `count` bytes came into the room last prepared; `emptied` when they
// were all the input had for now. The machine works through them.
Next bytes_read(Machine& machine, std::size_t count, bool emptied, Now now);

// The input had nothing more for now.
Next input_dry(Machine& machine);

// The input ended, or failed.
Next input_ended(Machine& machine);

// The bytes to write now, head first, into `buffers`; returns how many
// buffers hold them, 0 when there is nothing to write.
std::size_t pending_output(const Machine& machine, OutputBuffers& buffers);

// `count` of the pending bytes were written.
Next bytes_written(Machine& machine, std::size_t count, Now now);

// Writing failed. A reply's failure closes the machine; the interim 100
// reply's is ignored, and the body is read as though it had gone out.
Next write_failed(Machine& machine, Now now);

// The driver's answer to room_wanted(): the body's capacity may grow to it
// (charged to the budget), or not (the body comes back as CLOSED).
Next grant_body_room(Machine& machine, Now now);
Next refuse_body_room(Machine& machine);

// deadline() has passed at `now`.
Next deadline_passed(Machine& machine, Now now);

// On the holder's thread, with the Held it holds: the reply's status line
// and `headers`, written into `held.head` while their texts live.
void begin_reply(Held& held, unsigned status,
                 std::span<const ReplyHeader> headers);

// The holder's reply, begun with begin_reply(), and `body` after it. The
// machine ends its head, with `now`'s "Date", and decides whether the
// connection carries more requests: when the client's request allows it
// (HTTP/1.1, not asked to close, its body read to its end) and the driver
// does not ask to `close_after` it. A reply to a closed machine is
// dropped.
Next reply_given(Machine& machine, std::unique_ptr<Held> held, Body body,
                 bool close_after, Now now);

// On the holder's thread, with the Held it holds: the request's body when
// the whole of it, at most `cap` and SMALL_BODY bytes, already came with
// its head and the client asked for no interim reply, as a browser's fetch
// sends a short body; `held` then moves into the result. nullopt
// otherwise, with nothing read and `held` left as it was: the body is then
// asked for with body_asked().
std::optional<Handing> body_at_hand(std::unique_ptr<Held>& held,
                                    std::size_t cap);

// The holder asks for the body, at most `cap` bytes, after the interim 100
// reply when the client asked for it ("Expect: 100-continue"). A closed
// machine hands the request back at once as CLOSED.
Next body_asked(Machine& machine, std::unique_ptr<Held> held, std::size_t cap,
                Now now);

// The holder dropped the request unanswered: the machine closes.
Next request_dropped(Machine& machine);

// The machine is closed to make room; a body being read is handed back as
// CLOSED with what had come.
Next close_for_room(Machine& machine);

// The listener closes: a reply being written goes out first and then the
// machine closes, one draining drains on, any other closes now.
Next close_with_listener(Machine& machine);

}  // namespace zelto::http
