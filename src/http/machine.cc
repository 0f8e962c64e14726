#include "http/machine.h"

#include <algorithm>
#include <utility>

#include "http/reply_head.h"

namespace zelto::http {

namespace asio = boost::asio;

// The one way to a machine's state.
struct MachineSteps {
  static Machine::State& of(Machine& machine) { return machine.state_; }
  static const Machine::State& of(const Machine& machine) {
    return machine.state_;
  }
};

namespace {

using State = Machine::State;

constexpr std::string_view CONTINUE_REPLY = "HTTP/1.1 100 Continue\r\n\r\n";

// The machine ends: its deadlines, its wants and its buffers go. The read
// buffer goes now rather than with the machine's owner; one handed over is
// its holder's.
void close(State& m) {
  m.phase = Phase::CLOSED;
  m.deadline = Clock::time_point::max();
  m.room_wanted = 0;
  m.shutdown_wanted = false;
  m.body = {};
  m.reply_body = {};
  if (m.held) {
    m.held->reader.buffer.clear();
    m.held->reader.buffer.shrink_to_fit();
  }
}

// Whether the input ran dry since the previous request, so that the
// request just read was sent after a wait. A client that sends request
// after request without waiting for its replies (pipelining) has them read
// from what it sent long before: they wait in the queue with nothing at
// stake, and may be taken back to make room.
bool came_after_a_wait(State& m) {
  if (!m.read_dry) return false;
  m.read_dry = false;
  return true;
}

// The request, and the body read so far, go to the holder with `status`.
void hand(State& m, BodyStatus status) {
  m.phase = Phase::HANDED_OVER;
  m.deadline = Clock::time_point::max();
  m.room_wanted = 0;
  m.handing.emplace(Handing{std::move(m.held), status, std::move(m.body)});
  m.body = {};
}

std::size_t reply_size(const State& m) {
  if (m.phase == Phase::SENDING_CONTINUE) return CONTINUE_REPLY.size();
  return m.held->head.size() + body_size(m.reply_body);
}

// Writes the head in `held->head` and then `body`, within the write
// time-out from now.
void start_write(State& m, Body body, bool close_after, Clock::time_point now) {
  m.phase = Phase::WRITING;
  m.reply_body = std::move(body);
  m.written = 0;
  m.close_after_write = close_after;
  m.write_started = now;
  m.deadline = now + m.limits->write_timeout;
}

void on_head_bytes(State& m, Now now) {
  RequestReader& reader = m.held->reader;
  if (!reader.parser) m.deadline = now.at + m.limits->head_timeout;
  const HeadOutcome outcome = read_head(reader);
  switch (outcome.kind) {
    case HeadOutcome::NEED_MORE:
      return;
    case HeadOutcome::REFUSED:
      // Nothing after a refused head is read as a request: the connection
      // drains and closes once the refusal is out.
      begin_reply_head(m.held->head, outcome.status, {});
      end_reply_head(m.held->head, now.date, 0, false);
      start_write(m, Body{}, true, now.at);
      return;
    case HeadOutcome::READY:
      break;
  }
  m.pipelined = !came_after_a_wait(m);
  hand(m, BodyStatus::NOT_READ);
}

void on_body_bytes(State& m, Clock::time_point now) {
  std::size_t wanted = 0;
  const BodyStep step =
      read_body_bytes(m.held->reader, m.body, m.body_cap, wanted);
  if (m.body.size() >= m.body_mark + BODY_BLOCK) {
    m.body_mark = m.body.size();
    m.since = now;
  }
  switch (step) {
    case BodyStep::NEED_BYTES:
      return;
    case BodyStep::NEED_ROOM:
      m.room_wanted = wanted;
      return;
    case BodyStep::COMPLETE:
      hand(m, BodyStatus::COMPLETE);
      return;
    case BodyStep::CUT:
      hand(m, BodyStatus::CUT);
      return;
    case BodyStep::MALFORMED:
      hand(m, BodyStatus::MALFORMED);
      return;
  }
}

void on_drain_bytes(State& m) {
  boost::beast::flat_buffer& buffer = m.held->reader.buffer;
  m.drained += buffer.size();
  buffer.consume(buffer.size());
  if (m.drained >= m.limits->drain_limit) close(m);
}

// Works through the bytes the reader holds, as far as its phase goes.
void work(State& m, Now now) {
  switch (m.phase) {
    case Phase::READING_HEAD:
      on_head_bytes(m, now);
      return;
    case Phase::READING_BODY:
      on_body_bytes(m, now.at);
      return;
    case Phase::DRAINING:
      on_drain_bytes(m);
      return;
    default:
      return;
  }
}

void all_written(State& m, Now now) {
  m.written = 0;
  if (m.phase == Phase::SENDING_CONTINUE) {
    m.phase = Phase::READING_BODY;
    m.deadline = std::min(now.at + m.limits->io_timeout, m.body_deadline);
    work(m, now);
    return;
  }
  m.reply_body = {};
  // The reply is out: what the connection waits for now starts here.
  m.since = now.at;
  if (m.close_after_write) {
    m.shutdown_wanted = true;
    m.phase = Phase::DRAINING;
    m.drained = 0;
    m.deadline = now.at + m.limits->drain_timeout;
  } else {
    m.phase = Phase::READING_HEAD;
    m.held->reader.parser.reset();
  }
  work(m, now);
}

void close_for_room(State& m) {
  if (m.phase == Phase::READING_BODY || m.phase == Phase::SENDING_CONTINUE) {
    hand(m, BodyStatus::CLOSED);
  }
  close(m);
}

std::size_t read_room(const State& m) {
  switch (m.phase) {
    case Phase::READING_HEAD:
    case Phase::READING_BODY:
    case Phase::DRAINING:
      break;
    default:
      return 0;
  }
  if (m.room_wanted != 0) return 0;
  const boost::beast::flat_buffer& buffer = m.held->reader.buffer;
  // Reads start small and double while they fill what they asked for, so
  // that a connection that sends little holds little. Only a body reader
  // stops reading with a full buffer: the head reader refuses first, the
  // drain empties it.
  return std::min(buffer.max_size() - buffer.size(),
                  std::max(m.read_size, buffer.capacity() - buffer.size()));
}

Next next_of(const State& m) {
  if (m.handing) return Next::HAND_OVER;
  if (m.phase == Phase::CLOSED) return Next::RETIRE;
  if (m.room_wanted != 0) return Next::BODY_ROOM;
  if (m.shutdown_wanted) return Next::SHUT_SEND;
  if (m.phase == Phase::WRITING || m.phase == Phase::SENDING_CONTINUE) {
    return Next::WRITE;
  }
  return read_room(m) > 0 ? Next::READ : Next::WAIT;
}

State& of(Machine& machine) { return MachineSteps::of(machine); }
const State& of(const Machine& machine) { return MachineSteps::of(machine); }

}  // namespace

std::size_t body_size(const Body& body) {
  if (body.pieces.empty()) return body.bytes.size();
  std::size_t size = 0;
  for (const std::string_view piece : body.pieces) size += piece.size();
  return size;
}

Next next_step(const Machine& machine) { return next_of(of(machine)); }

Phase phase(const Machine& machine) { return of(machine).phase; }

Clock::time_point deadline(const Machine& machine) {
  return of(machine).deadline;
}

std::size_t room_wanted(const Machine& machine) {
  return of(machine).room_wanted;
}

Standing standing(const Machine& machine) {
  const State& m = of(machine);
  return {m.phase, m.opening, m.pipelined, m.opened, m.since, m.body_asked_at};
}

std::size_t read_buffer_capacity(const Machine& machine) {
  const State& m = of(machine);
  return m.held ? m.held->reader.buffer.capacity() : 0;
}

std::size_t body_capacity(const Machine& machine) {
  return of(machine).body.capacity();
}

Handing take_handing(Machine& machine) {
  State& m = of(machine);
  Handing handing = std::move(*m.handing);
  m.handing.reset();
  return handing;
}

bool free_read_buffer(Machine& machine) {
  State& m = of(machine);
  if (!m.held || m.held->reader.buffer.size() != 0) return false;
  m.held->reader.buffer.shrink_to_fit();
  return true;
}

Next start(Machine& machine, Now now) {
  State& m = of(machine);
  work(m, now);
  return next_of(m);
}

Next shut_sent(Machine& machine) {
  State& m = of(machine);
  m.shutdown_wanted = false;
  return next_of(m);
}

std::size_t read_room(const Machine& machine) { return read_room(of(machine)); }

std::size_t capacity_for_read(const Machine& machine, std::size_t room) {
  // Beast keeps the buffer when the bytes fit, else grows it to twice its
  // bytes or to what is wanted, whichever is more, at most its maximum.
  const boost::beast::flat_buffer& buffer = of(machine).held->reader.buffer;
  const std::size_t size = buffer.size();
  if (room <= buffer.capacity() - size) return buffer.capacity();
  return std::min(buffer.max_size(), std::max(2 * size, size + room));
}

asio::mutable_buffer prepare_read(Machine& machine, std::size_t room) {
  return of(machine).held->reader.buffer.prepare(room);
}

Next bytes_read(Machine& machine, std::size_t count, bool emptied, Now now) {
  State& m = of(machine);
  boost::beast::flat_buffer& buffer = m.held->reader.buffer;
  buffer.commit(count);
  if (count > 0) m.opening = false;
  if (count > 0 && m.phase == Phase::READING_BODY) {
    m.deadline = std::min(now.at + m.limits->io_timeout, m.body_deadline);
  }
  if (emptied) {
    m.read_dry = true;
  } else {
    m.read_size = std::min(2 * m.read_size, buffer.max_size());
  }
  work(m, now);
  return next_of(m);
}

Next input_dry(Machine& machine) {
  State& m = of(machine);
  m.read_dry = true;
  return next_of(m);
}

Next input_ended(Machine& machine) {
  State& m = of(machine);
  // A body asked for always comes back, also when the input ends before
  // the interim reply is out.
  if (m.phase == Phase::READING_BODY || m.phase == Phase::SENDING_CONTINUE) {
    hand(m, BodyStatus::BROKEN_OFF);
  } else if (m.phase != Phase::HANDED_OVER) {
    close(m);
  }
  return next_of(m);
}

std::size_t pending_output(const Machine& machine, OutputBuffers& buffers) {
  const State& m = of(machine);
  std::size_t skip = m.written;
  std::size_t count = 0;
  const auto add = [&](std::string_view bytes) {
    if (count == buffers.size()) return;
    if (skip >= bytes.size()) {
      skip -= bytes.size();
      return;
    }
    bytes.remove_prefix(skip);
    skip = 0;
    buffers[count++] = asio::buffer(bytes.data(), bytes.size());
  };
  if (m.phase == Phase::SENDING_CONTINUE) {
    add(CONTINUE_REPLY);
    return count;
  }
  if (m.phase != Phase::WRITING) return 0;
  add(m.held->head);
  if (m.reply_body.pieces.empty()) {
    add(m.reply_body.bytes);
  } else {
    for (const std::string_view piece : m.reply_body.pieces) add(piece);
  }
  return count;
}

Next bytes_written(Machine& machine, std::size_t count, Now now) {
  State& m = of(machine);
  if (m.phase == Phase::WRITING || m.phase == Phase::SENDING_CONTINUE) {
    m.written += count;
    // Each piece the client takes is its progress: a client that stops
    // reading stops it once the kernel's buffers are full.
    if (count > 0) m.since = now.at;
    if (m.written >= reply_size(m)) all_written(m, now);
  }
  return next_of(m);
}

Next write_failed(Machine& machine, Now now) {
  State& m = of(machine);
  // A failed interim reply is ignored: the body may come all the same, and
  // is read as though the reply had gone out. What the client sent with its
  // head is worked through at once; a connection that is gone reports its
  // end on the next read.
  if (m.phase == Phase::SENDING_CONTINUE) {
    all_written(m, now);
  } else {
    close(m);
  }
  return next_of(m);
}

Next grant_body_room(Machine& machine, Now now) {
  State& m = of(machine);
  if (m.room_wanted != 0) {
    m.body.reserve(m.room_wanted);
    m.room_wanted = 0;
    work(m, now);
  }
  return next_of(m);
}

Next refuse_body_room(Machine& machine) {
  State& m = of(machine);
  m.room_wanted = 0;
  close_for_room(m);
  return next_of(m);
}

Next deadline_passed(Machine& machine, Now now) {
  State& m = of(machine);
  if (m.deadline > now.at) return next_of(m);
  const Phase was = m.phase;
  if (was == Phase::READING_BODY || was == Phase::SENDING_CONTINUE) {
    hand(m, BodyStatus::TIMED_OUT);
    // An interim reply that is not taken leaves the output mid-write.
    if (was == Phase::SENDING_CONTINUE) close(m);
  } else {
    close(m);
  }
  return next_of(m);
}

void begin_reply(Held& held, unsigned status,
                 std::span<const ReplyHeader> headers) {
  begin_reply_head(held.head, status, headers);
}

Next reply_given(Machine& machine, std::unique_ptr<Held> held, Body body,
                 bool close_after, Now now) {
  State& m = of(machine);
  if (m.phase != Phase::HANDED_OVER) return next_of(m);
  m.held = std::move(held);
  // A connection whose body was not read to its end cannot carry another
  // request; nor can one whose client asked to close it.
  const bool keep_alive =
      !close_after && may_keep_alive(*m.held->reader.parser);
  end_reply_head(m.held->head, now.date, body_size(body), keep_alive);
  start_write(m, std::move(body), !keep_alive, now.at);
  return next_of(m);
}

std::optional<Handing> body_at_hand(std::unique_ptr<Held>& held,
                                    std::size_t cap) {
  RequestReader& reader = held->reader;
  const Parser& parser = *reader.parser;
  // A client that asked for the interim reply is sent it, whatever it sent
  // meanwhile.
  if (wants_continue(parser)) return std::nullopt;
  std::string body;
  if (!parser.is_done()) {
    const std::optional<std::size_t> length =
        whole_body_length(reader, std::min(cap, SMALL_BODY));
    if (!length) return std::nullopt;
    // Read by the body's one reader, capped at its length, so that what
    // follows it stays in the buffer.
    const std::size_t whole = *length;
    body.reserve(whole);
    std::size_t wanted = 0;
    // A length-framed body that is all there does not fail to complete;
    // were it to, the request is malformed and its connection cannot go
    // on, as the parser is not done.
    if (read_body_bytes(reader, body, whole, wanted) != BodyStep::COMPLETE) {
      return Handing{std::move(held), BodyStatus::MALFORMED, std::move(body)};
    }
  }
  return Handing{std::move(held), BodyStatus::COMPLETE, std::move(body)};
}

Next body_asked(Machine& machine, std::unique_ptr<Held> held, std::size_t cap,
                Now now) {
  State& m = of(machine);
  if (m.phase == Phase::CLOSED) {
    m.handing.emplace(Handing{std::move(held), BodyStatus::CLOSED, {}});
    return next_of(m);
  }
  if (m.phase != Phase::HANDED_OVER) return next_of(m);
  m.held = std::move(held);
  const bool send_continue = wants_continue(*m.held->reader.parser);
  // A body asked for again starts afresh; its wait starts now.
  m.body = {};
  m.body_cap = cap;
  m.body_mark = 0;
  m.since = now.at;
  m.body_asked_at = now.at;
  m.body_deadline = now.at + m.limits->body_timeout;
  if (send_continue) {
    m.phase = Phase::SENDING_CONTINUE;
    m.written = 0;
    m.deadline = now.at + m.limits->write_timeout;
    return next_of(m);
  }
  m.phase = Phase::READING_BODY;
  m.deadline = std::min(now.at + m.limits->io_timeout, m.body_deadline);
  work(m, now);
  return next_of(m);
}

Next request_dropped(Machine& machine) {
  State& m = of(machine);
  if (m.phase == Phase::HANDED_OVER) close(m);
  return next_of(m);
}

Next close_for_room(Machine& machine) {
  State& m = of(machine);
  close_for_room(m);
  return next_of(m);
}

Next close_with_listener(Machine& machine) {
  State& m = of(machine);
  if (m.phase == Phase::WRITING) {
    m.close_after_write = true;
  } else if (m.phase != Phase::DRAINING) {
    close(m);
  }
  return next_of(m);
}

}  // namespace zelto::http
