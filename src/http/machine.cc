#include "http/machine.h"

#include <algorithm>
#include <utility>

#include "http/reply_head.h"

namespace zelto::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view CONTINUE_REPLY = "HTTP/1.1 100 Continue\r\n\r\n";

void close(Machine& machine) {
  machine.phase = Phase::CLOSED;
  machine.deadline = Clock::time_point::max();
  machine.room_wanted = 0;
  machine.body = {};
  machine.reply_body = {};
}

// Whether the input ran dry since the previous request, so that the
// request just read was sent after a wait. A client that sends request
// after request without waiting for its replies (pipelining) has them read
// from what it sent long before: they wait in the queue with nothing at
// stake, and may be taken back to make room.
bool came_after_a_wait(Machine& machine) {
  if (!machine.read_dry) return false;
  machine.read_dry = false;
  return true;
}

// The request, and the body read so far, go to the holder with `status`.
void hand(Machine& machine, BodyStatus status) {
  machine.phase = Phase::HANDED_OVER;
  machine.deadline = Clock::time_point::max();
  machine.room_wanted = 0;
  machine.handing.emplace(
      Handing{std::move(machine.held), status, std::move(machine.body)});
  machine.body = {};
}

std::size_t reply_size(const Machine& machine) {
  if (machine.phase == Phase::SENDING_CONTINUE) return CONTINUE_REPLY.size();
  return machine.held->head.size() + body_size(machine.reply_body);
}

// Writes the head in `held->head` and then `body`, within the write
// time-out from now.
void start_write(Machine& machine, Body body, bool close_after,
                 Clock::time_point now) {
  machine.phase = Phase::WRITING;
  machine.reply_body = std::move(body);
  machine.written = 0;
  machine.close_after_write = close_after;
  machine.write_started = now;
  machine.deadline = now + machine.limits->write_timeout;
}

// What to do after looking at the bytes already in the buffer.
enum class Flow { GO_ON, STOP };

Flow on_head_bytes(Machine& machine, Clock::time_point now) {
  RequestReader& reader = machine.held->reader;
  if (!reader.parser) machine.deadline = now + machine.limits->head_timeout;
  const HeadOutcome outcome = read_head(reader);
  switch (outcome.kind) {
    case HeadOutcome::NEED_MORE:
      return Flow::STOP;
    case HeadOutcome::REFUSED:
      // Nothing after a refused head is read as a request: the connection
      // drains and closes once the refusal is out.
      write_reply_head(machine.held->head, outcome.status, {}, 0, false);
      start_write(machine, Body{}, true, now);
      return Flow::STOP;
    case HeadOutcome::READY:
      break;
  }
  machine.pipelined = !came_after_a_wait(machine);
  hand(machine, BodyStatus::NOT_READ);
  return Flow::STOP;
}

Flow on_body_bytes(Machine& machine, Clock::time_point now) {
  std::size_t wanted = 0;
  const BodyStep step = read_body_bytes(machine.held->reader, machine.body,
                                        machine.body_cap, wanted);
  if (machine.body.size() >= machine.body_mark + BODY_BLOCK) {
    machine.body_mark = machine.body.size();
    machine.since = now;
  }
  switch (step) {
    case BodyStep::NEED_BYTES:
      return Flow::STOP;
    case BodyStep::NEED_ROOM:
      machine.room_wanted = wanted;
      return Flow::STOP;
    case BodyStep::COMPLETE:
      hand(machine, BodyStatus::COMPLETE);
      return Flow::STOP;
    case BodyStep::CUT:
      hand(machine, BodyStatus::CUT);
      return Flow::STOP;
    case BodyStep::MALFORMED:
      hand(machine, BodyStatus::MALFORMED);
      return Flow::STOP;
  }
  return Flow::STOP;
}

Flow on_drain_bytes(Machine& machine) {
  boost::beast::flat_buffer& buffer = machine.held->reader.buffer;
  machine.drained += buffer.size();
  buffer.consume(buffer.size());
  if (machine.drained >= machine.limits->drain_limit) close(machine);
  return Flow::STOP;
}

// Works through the bytes the reader holds, as far as its phase goes.
void work(Machine& machine, Clock::time_point now) {
  switch (machine.phase) {
    case Phase::READING_HEAD:
      on_head_bytes(machine, now);
      return;
    case Phase::READING_BODY:
      on_body_bytes(machine, now);
      return;
    case Phase::DRAINING:
      on_drain_bytes(machine);
      return;
    default:
      return;
  }
}

void all_written(Machine& machine, Clock::time_point now) {
  machine.written = 0;
  if (machine.phase == Phase::SENDING_CONTINUE) {
    machine.phase = Phase::READING_BODY;
    machine.deadline =
        std::min(now + machine.limits->io_timeout, machine.body_deadline);
    work(machine, now);
    return;
  }
  machine.reply_body = {};
  // The reply is out: what the connection waits for now starts here.
  machine.since = now;
  if (machine.close_after_write) {
    machine.shutdown_wanted = true;
    machine.phase = Phase::DRAINING;
    machine.drained = 0;
    machine.deadline = now + machine.limits->drain_timeout;
  } else {
    machine.phase = Phase::READING_HEAD;
    machine.held->reader.parser.reset();
  }
  work(machine, now);
}

}  // namespace

std::size_t body_size(const Body& body) {
  if (body.pieces.empty()) return body.bytes.size();
  std::size_t size = 0;
  for (const std::string_view piece : body.pieces) size += piece.size();
  return size;
}

void start(Machine& machine, Clock::time_point now) { work(machine, now); }

Next next_step(const Machine& machine) {
  if (machine.handing) return Next::HAND_OVER;
  if (machine.phase == Phase::CLOSED) return Next::RETIRE;
  if (machine.room_wanted != 0) return Next::BODY_ROOM;
  if (machine.shutdown_wanted) return Next::SHUT_SEND;
  if (machine.phase == Phase::WRITING ||
      machine.phase == Phase::SENDING_CONTINUE) {
    return Next::WRITE;
  }
  return read_room(machine) > 0 ? Next::READ : Next::WAIT;
}

void shut_sent(Machine& machine) { machine.shutdown_wanted = false; }

std::size_t read_room(const Machine& machine) {
  switch (machine.phase) {
    case Phase::READING_HEAD:
    case Phase::READING_BODY:
    case Phase::DRAINING:
      break;
    default:
      return 0;
  }
  if (machine.room_wanted != 0) return 0;
  const boost::beast::flat_buffer& buffer = machine.held->reader.buffer;
  // Reads start small and double while they fill what they asked for, so
  // that a connection that sends little holds little. Only a body reader
  // stops reading with a full buffer: the head reader refuses first, the
  // drain empties it.
  return std::min(
      buffer.max_size() - buffer.size(),
      std::max(machine.read_size, buffer.capacity() - buffer.size()));
}

std::size_t capacity_for_read(const Machine& machine, std::size_t room) {
  // Beast keeps the buffer when the bytes fit, else grows it to twice its
  // bytes or to what is wanted, whichever is more, at most its maximum.
  const boost::beast::flat_buffer& buffer = machine.held->reader.buffer;
  const std::size_t size = buffer.size();
  if (room <= buffer.capacity() - size) return buffer.capacity();
  return std::min(buffer.max_size(), std::max(2 * size, size + room));
}

asio::mutable_buffer prepare_read(Machine& machine, std::size_t room) {
  return machine.held->reader.buffer.prepare(room);
}

void bytes_read(Machine& machine, std::size_t count, bool emptied,
                Clock::time_point now) {
  boost::beast::flat_buffer& buffer = machine.held->reader.buffer;
  buffer.commit(count);
  if (count > 0) machine.opening = false;
  if (count > 0 && machine.phase == Phase::READING_BODY) {
    machine.deadline =
        std::min(now + machine.limits->io_timeout, machine.body_deadline);
  }
  if (emptied) {
    machine.read_dry = true;
  } else {
    machine.read_size = std::min(2 * machine.read_size, buffer.max_size());
  }
  work(machine, now);
}

void input_dry(Machine& machine) { machine.read_dry = true; }

void input_ended(Machine& machine, Clock::time_point now) {
  (void)now;
  // A body asked for always comes back, also when the input ends before
  // the interim reply is out.
  if (machine.phase == Phase::READING_BODY ||
      machine.phase == Phase::SENDING_CONTINUE) {
    hand(machine, BodyStatus::BROKEN_OFF);
    return;
  }
  if (machine.phase != Phase::HANDED_OVER) close(machine);
}

std::size_t pending_output(const Machine& machine, OutputBuffers& buffers) {
  std::size_t skip = machine.written;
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
  if (machine.phase == Phase::SENDING_CONTINUE) {
    add(CONTINUE_REPLY);
    return count;
  }
  if (machine.phase != Phase::WRITING) return 0;
  add(machine.held->head);
  if (machine.reply_body.pieces.empty()) {
    add(machine.reply_body.bytes);
  } else {
    for (const std::string_view piece : machine.reply_body.pieces) add(piece);
  }
  return count;
}

void bytes_written(Machine& machine, std::size_t count, Clock::time_point now) {
  if (machine.phase != Phase::WRITING &&
      machine.phase != Phase::SENDING_CONTINUE) {
    return;
  }
  machine.written += count;
  // Each piece the client takes is its progress: a client that stops
  // reading stops it once the kernel's buffers are full.
  if (count > 0) machine.since = now;
  if (machine.written >= reply_size(machine)) all_written(machine, now);
}

void write_failed(Machine& machine, Clock::time_point now) {
  // A failed interim reply is ignored: the body may come all the same, and
  // is read as though the reply had gone out. What the client sent with its
  // head is worked through at once; a connection that is gone reports its
  // end on the next read.
  if (machine.phase == Phase::SENDING_CONTINUE) {
    all_written(machine, now);
    return;
  }
  close(machine);
}

void grant_body_room(Machine& machine, Clock::time_point now) {
  if (machine.room_wanted == 0) return;
  machine.body.reserve(machine.room_wanted);
  machine.room_wanted = 0;
  work(machine, now);
}

void refuse_body_room(Machine& machine) {
  machine.room_wanted = 0;
  close_for_room(machine);
}

void deadline_passed(Machine& machine, Clock::time_point now) {
  if (machine.deadline > now) return;
  const Phase phase = machine.phase;
  if (phase == Phase::READING_BODY || phase == Phase::SENDING_CONTINUE) {
    hand(machine, BodyStatus::TIMED_OUT);
    // An interim reply that is not taken leaves the output mid-write.
    if (phase == Phase::SENDING_CONTINUE) close(machine);
    return;
  }
  close(machine);
}

void begin_reply(Held& held, unsigned status,
                 std::span<const ReplyHeader> headers) {
  begin_reply_head(held.head, status, headers);
}

void reply_given(Machine& machine, std::unique_ptr<Held> held, Body body,
                 bool close_after, Clock::time_point now,
                 std::string_view date) {
  if (machine.phase != Phase::HANDED_OVER) return;
  machine.held = std::move(held);
  // A connection whose body was not read to its end cannot carry another
  // request; nor can one whose client asked to close it.
  const bool keep_alive =
      !close_after && may_keep_alive(*machine.held->reader.parser);
  end_reply_head(machine.held->head, date, body_size(body), keep_alive);
  start_write(machine, std::move(body), !keep_alive, now);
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

void body_asked(Machine& machine, std::unique_ptr<Held> held, std::size_t cap,
                Clock::time_point now) {
  if (machine.phase == Phase::CLOSED) {
    machine.handing.emplace(Handing{std::move(held), BodyStatus::CLOSED, {}});
    return;
  }
  if (machine.phase != Phase::HANDED_OVER) return;
  machine.held = std::move(held);
  const bool send_continue = wants_continue(*machine.held->reader.parser);
  // A body asked for again starts afresh; its wait starts now.
  machine.body = {};
  machine.body_cap = cap;
  machine.body_mark = 0;
  machine.since = now;
  machine.body_asked_at = now;
  machine.body_deadline = now + machine.limits->body_timeout;
  if (send_continue) {
    machine.phase = Phase::SENDING_CONTINUE;
    machine.written = 0;
    machine.deadline = now + machine.limits->write_timeout;
    return;
  }
  machine.phase = Phase::READING_BODY;
  machine.deadline =
      std::min(now + machine.limits->io_timeout, machine.body_deadline);
  work(machine, now);
}

void request_dropped(Machine& machine) {
  if (machine.phase == Phase::HANDED_OVER) close(machine);
}

void close_for_room(Machine& machine) {
  if (machine.phase == Phase::READING_BODY ||
      machine.phase == Phase::SENDING_CONTINUE) {
    hand(machine, BodyStatus::CLOSED);
  }
  close(machine);
}

void close_with_listener(Machine& machine) {
  if (machine.phase == Phase::WRITING) {
    machine.close_after_write = true;
  } else if (machine.phase != Phase::DRAINING) {
    close(machine);
  }
}

}  // namespace zelto::http
