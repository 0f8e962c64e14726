#include "http/machine.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/reply_head.h"

namespace zelto::http {
namespace {

// The machine driven by scripts of steps, as its I/O thread drives it but
// with a string for a socket and a clock moved by hand. Times in the
// scripts are milliseconds after the connection's opening.

constexpr Clock::time_point OPENED{std::chrono::hours(1)};
// The "Date" the driver gives with every input.
constexpr std::string_view DATE = "Tue, 05 Jan 2027 02:44:11 GMT";
// A deadline of never, in an expectation.
constexpr std::int64_t NEVER = -1;

ListenerLimits short_limits() {
  ListenerLimits limits;
  limits.max_request_head = 256;
  limits.head_timeout = std::chrono::milliseconds(300);
  limits.io_timeout = std::chrono::milliseconds(200);
  limits.write_timeout = std::chrono::milliseconds(250);
  limits.body_timeout = std::chrono::milliseconds(500);
  limits.drain_timeout = std::chrono::milliseconds(100);
  limits.drain_limit = 512;
  return limits;
}

std::string_view name(Phase phase) {
  switch (phase) {
    case Phase::READING_HEAD:
      return "READING_HEAD";
    case Phase::HANDED_OVER:
      return "HANDED_OVER";
    case Phase::SENDING_CONTINUE:
      return "SENDING_CONTINUE";
    case Phase::READING_BODY:
      return "READING_BODY";
    case Phase::WRITING:
      return "WRITING";
    case Phase::DRAINING:
      return "DRAINING";
    case Phase::CLOSED:
      return "CLOSED";
  }
  return "?";
}

std::string_view name(BodyStatus status) {
  switch (status) {
    case BodyStatus::NOT_READ:
      return "NOT_READ";
    case BodyStatus::COMPLETE:
      return "COMPLETE";
    case BodyStatus::CUT:
      return "CUT";
    case BodyStatus::BROKEN_OFF:
      return "BROKEN_OFF";
    case BodyStatus::MALFORMED:
      return "MALFORMED";
    case BodyStatus::TIMED_OUT:
      return "TIMED_OUT";
    case BodyStatus::CLOSED:
      return "CLOSED";
  }
  return "?";
}

// A request as its holder sees it when the machine hands it over.
struct Handed {
  std::string method = {};
  std::string target = {};
  BodyStatus status = BodyStatus::NOT_READ;
  std::string body = {};
  bool pipelined = false;
};

std::string describe(const std::optional<Handed>& handed) {
  if (!handed) return "nothing";
  std::string text = handed->method + " " + handed->target + " " +
                     std::string(name(handed->status)) + " \"" + handed->body +
                     "\"";
  if (handed->pipelined) text += " pipelined";
  return text;
}

Handed get(std::string target) { return {"GET", std::move(target)}; }

Handed pipelined(Handed handed) {
  handed.pipelined = true;
  return handed;
}

Handed post(std::string target, BodyStatus status = BodyStatus::NOT_READ,
            std::string body = "") {
  return {"POST", std::move(target), status, std::move(body)};
}

// The holder's reply, its head built as holder.cc builds it.
struct Reply {
  unsigned status = 200;
  std::string body = {};
  // false: the driver asks that the connection close after this reply.
  bool keep_alive = true;
  std::vector<ReplyHeader> headers = {};
  // Whether the body goes as one piece per byte.
  bool in_pieces = false;
};

// One input to the machine.
struct Act {
  enum Kind {
    SEND,           // the client sends `bytes`, `count` at a time (0: at once)
    END,            // the client ends its input
    TAKE,           // one write takes at most `count` pending bytes
    TAKE_ALL,       // writes take all there is to write
    TAKE_ALL_BUT,   // one write takes all pending bytes but `count`
    WRITE_FAILS,    // the next write fails
    REPLY,          // the holder replies with `reply`
    ASK,            // the holder asks for the body, cap `count`
    DROP,           // the holder drops the request
    FOR_ROOM,       // close_for_room
    WITH_LISTENER,  // close_with_listener
    GRANT,          // the driver grants the room wanted
    REFUSE,         // the driver refuses it
    AT,             // the clock moves to `ms`; the sweep sees the deadline
  };
  Kind kind = SEND;
  std::string bytes = {};
  std::size_t count = 0;
  std::int64_t ms = 0;
  Reply reply = {};
};

Act send(std::string bytes, std::size_t piece = 0) {
  return {.kind = Act::SEND, .bytes = std::move(bytes), .count = piece};
}
Act ended() { return {.kind = Act::END}; }
Act take(std::size_t count) { return {.kind = Act::TAKE, .count = count}; }
Act take_all() { return {.kind = Act::TAKE_ALL}; }
Act take_all_but(std::size_t count) {
  return {.kind = Act::TAKE_ALL_BUT, .count = count};
}
Act write_fails() { return {.kind = Act::WRITE_FAILS}; }
Act reply(Reply reply) {
  return {.kind = Act::REPLY, .reply = std::move(reply)};
}
// 200 "ok".
Act reply_ok(bool keep_alive) {
  return reply({.body = "ok", .keep_alive = keep_alive});
}
Act ask(std::size_t cap) { return {.kind = Act::ASK, .count = cap}; }
Act drop() { return {.kind = Act::DROP}; }
Act for_room() { return {.kind = Act::FOR_ROOM}; }
Act with_listener() { return {.kind = Act::WITH_LISTENER}; }
Act grant() { return {.kind = Act::GRANT}; }
Act refuse() { return {.kind = Act::REFUSE}; }
Act at(std::int64_t ms) { return {.kind = Act::AT, .ms = ms}; }

std::string describe(const Act& act) {
  switch (act.kind) {
    case Act::SEND:
      return "send " + std::to_string(act.bytes.size()) + " bytes by " +
             std::to_string(act.count);
    case Act::END:
      return "end of input";
    case Act::TAKE:
      return "take " + std::to_string(act.count);
    case Act::TAKE_ALL:
      return "take all";
    case Act::TAKE_ALL_BUT:
      return "take all but " + std::to_string(act.count);
    case Act::WRITE_FAILS:
      return "write fails";
    case Act::REPLY:
      return "reply " + std::to_string(act.reply.status);
    case Act::ASK:
      return "ask for the body, cap " + std::to_string(act.count);
    case Act::DROP:
      return "request dropped";
    case Act::FOR_ROOM:
      return "close for room";
    case Act::WITH_LISTENER:
      return "close with the listener";
    case Act::GRANT:
      return "grant room";
    case Act::REFUSE:
      return "refuse room";
    case Act::AT:
      return "at " + std::to_string(act.ms) + " ms";
  }
  return "?";
}

// What the machine shows after a step.
struct Expect {
  Phase phase = Phase::READING_HEAD;
  // The request handed over in the step, if any.
  std::optional<Handed> handed = std::nullopt;
  // The bytes written in the step, the Date value masked as "*".
  std::string wrote = {};
  // In milliseconds after the opening, or NEVER; not checked when absent.
  std::optional<std::int64_t> deadline = std::nullopt;
  std::size_t room_wanted = 0;
  bool shutdown_wanted = false;
};

struct Step {
  Act act;
  Expect expect;
};

struct Script {
  const char* name;
  std::vector<Step> steps;
};

// A machine, its client, its socket's output and its holder.
struct Rig {
  Rig() { start(machine, now); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  ListenerLimits limits = short_limits();
  Machine machine{limits, OPENED};
  Now now{OPENED, DATE};
  // Sent by the client, not yet read.
  std::string inbox;
  bool input_over = false;
  // Whether the last read left the socket empty.
  bool read_emptied = true;
  // What the client received.
  std::string output;
  // The request its holder holds.
  std::unique_ptr<Held> holding;
  // What was handed over in the current step, and how many times.
  std::optional<Handed> handed;
  int handings = 0;
};

// Takes the request the machine hands over, as the holder does.
void collect(Rig& rig) {
  if (next_step(rig.machine) != Next::HAND_OVER) return;
  Handing handing = take_handing(rig.machine);
  ++rig.handings;
  ASSERT_NE(handing.held, nullptr);
  const auto& head = handing.held->reader.parser->get();
  rig.handed = Handed{std::string(head.method_string()),
                      std::string(head.target()), handing.status,
                      std::move(handing.body), standing(rig.machine).pipelined};
  rig.holding = std::move(handing.held);
}

// A body read wants room once the bytes buffered pass the capacity of the
// body's empty string, 15 or 22 bytes by the standard library; the scripts
// buffer less than 16 bytes of a body or more than 22.
//
// Reads as the driver does: whenever the machine has room, as much as the
// socket holds; an empty socket after a read that filled its room is a
// dry input, an ended one the end of input.
void pump(Rig& rig) {
  Machine& machine = rig.machine;
  for (int turn = 0; turn < 1000; ++turn) {
    collect(rig);
    const std::size_t room = read_room(machine);
    if (room == 0) return;
    if (rig.inbox.empty()) {
      if (rig.input_over) {
        input_ended(machine);
        continue;
      }
      if (!rig.read_emptied) {
        rig.read_emptied = true;
        input_dry(machine);
      }
      return;
    }
    const boost::asio::mutable_buffer into = prepare_read(machine, room);
    const std::size_t got = std::min(into.size(), rig.inbox.size());
    std::memcpy(into.data(), rig.inbox.data(), got);
    rig.inbox.erase(0, got);
    rig.read_emptied = got < room;
    bytes_read(machine, got, rig.read_emptied, rig.now);
  }
  ADD_FAILURE() << "the machine reads on and on";
}

bool is_writing(Phase phase) {
  return phase == Phase::WRITING || phase == Phase::SENDING_CONTINUE;
}

// One write of at most `most` of the pending bytes; returns how many.
std::size_t write_some(Rig& rig, std::size_t most) {
  OutputBuffers buffers;
  const std::size_t count = pending_output(rig.machine, buffers);
  std::size_t taken = 0;
  for (std::size_t i = 0; i < count && taken < most; ++i) {
    const std::size_t n = std::min(most - taken, buffers[i].size());
    rig.output.append(static_cast<const char*>(buffers[i].data()), n);
    taken += n;
  }
  if (taken > 0) bytes_written(rig.machine, taken, rig.now);
  return taken;
}

std::size_t pending_size(const Machine& machine) {
  OutputBuffers buffers;
  const std::size_t count = pending_output(machine, buffers);
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i) size += buffers[i].size();
  return size;
}

// The clock moves to `to`; the sweep tells the machine of a deadline
// passed.
void advance(Rig& rig, Clock::time_point to) {
  rig.now.at = to;
  if (deadline(rig.machine) <= to) deadline_passed(rig.machine, rig.now);
}

struct Pieces {
  std::string bytes;
  std::vector<std::string_view> views;
};

void give_reply(Rig& rig, const Reply& reply) {
  if (!rig.holding) {
    ADD_FAILURE() << "the holder holds no request";
    return;
  }
  auto owned = std::make_shared<Pieces>();
  owned->bytes = reply.body;
  const std::string_view bytes = owned->bytes;
  if (reply.in_pieces) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      owned->views.push_back(bytes.substr(i, 1));
    }
  }
  const Body body{owned, bytes, owned->views};
  begin_reply(*rig.holding, reply.status, reply.headers);
  reply_given(rig.machine, std::move(rig.holding), body, !reply.keep_alive,
              rig.now);
}

void apply(Rig& rig, const Act& act) {
  Machine& machine = rig.machine;
  switch (act.kind) {
    case Act::SEND: {
      const std::size_t piece = act.count == 0 ? act.bytes.size() : act.count;
      for (std::size_t at = 0; at < act.bytes.size(); at += piece) {
        rig.inbox.append(act.bytes.substr(at, piece));
        pump(rig);
      }
      break;
    }
    case Act::END:
      rig.input_over = true;
      break;
    case Act::TAKE:
      write_some(rig, act.count);
      break;
    case Act::TAKE_ALL:
      for (int turn = 0; turn < 100 && is_writing(phase(machine)); ++turn) {
        if (write_some(rig, std::numeric_limits<std::size_t>::max()) == 0) {
          break;
        }
      }
      break;
    case Act::TAKE_ALL_BUT:
      write_some(rig, pending_size(machine) - act.count);
      break;
    case Act::WRITE_FAILS:
      write_failed(machine, rig.now);
      break;
    case Act::REPLY:
      give_reply(rig, act.reply);
      break;
    case Act::ASK:
      body_asked(machine, std::move(rig.holding), act.count, rig.now);
      break;
    case Act::DROP:
      request_dropped(machine);
      rig.holding.reset();
      break;
    case Act::FOR_ROOM:
      close_for_room(machine);
      break;
    case Act::WITH_LISTENER:
      close_with_listener(machine);
      break;
    case Act::GRANT:
      grant_body_room(machine, rig.now);
      break;
    case Act::REFUSE:
      refuse_body_room(machine);
      break;
    case Act::AT:
      advance(rig, OPENED + std::chrono::milliseconds(act.ms));
      break;
  }
  pump(rig);
}

// The output with each Date value replaced by "*"; a whole value must have
// the length of an HTTP date.
std::string masked(std::string_view bytes) {
  constexpr std::string_view FIELD = "\r\nDate: ";
  constexpr std::size_t DATE_SIZE = 29;
  std::string out;
  for (;;) {
    const std::size_t at = bytes.find(FIELD);
    if (at == std::string_view::npos) break;
    out.append(bytes.substr(0, at + FIELD.size()));
    bytes.remove_prefix(at + FIELD.size());
    const std::size_t end = bytes.find('\r');
    if (end != std::string_view::npos) {
      EXPECT_EQ(end, DATE_SIZE);
    }
    out.push_back('*');
    bytes.remove_prefix(std::min(end, bytes.size()));
  }
  out.append(bytes);
  return out;
}

std::int64_t offset(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return NEVER;
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               OPENED)
      .count();
}

// Empty when the machine can go on: it has bytes to write, reads, waits
// for its holder or for its driver's answer about room, waits for a
// deadline that comes, or is closed. A write phase with nothing to write
// is stuck whatever its deadline: its driver writes nothing and waits for
// the socket for ever.
std::string stuck(const Machine& machine) {
  if (phase(machine) == Phase::CLOSED ||
      next_step(machine) == Next::HAND_OVER ||
      phase(machine) == Phase::HANDED_OVER) {
    return {};
  }
  if (is_writing(phase(machine))) {
    OutputBuffers buffers;
    const std::size_t count = pending_output(machine, buffers);
    if (count == 0) return "a write phase with nothing to write";
    for (std::size_t i = 0; i < count; ++i) {
      if (buffers[i].size() == 0) return "an empty buffer to write";
    }
    return {};
  }
  if (room_wanted(machine) != 0 || read_room(machine) > 0) return {};
  if (deadline(machine) != Clock::time_point::max()) return {};
  return "reads nothing, writes nothing and waits for nothing";
}

template <typename T>
bool same(const char* what, const T& actual, const T& expected) {
  if (actual == expected) return true;
  ADD_FAILURE() << what << " is " << testing::PrintToString(actual)
                << ", expected " << testing::PrintToString(expected);
  return false;
}

// Runs `step`; returns whether it left what it should.
bool run_step(Rig& rig, const Step& step) {
  const std::string before = masked(rig.output);
  rig.handed.reset();
  apply(rig, step.act);
  const Machine& machine = rig.machine;
  const Expect& expect = step.expect;
  bool ok = same("the phase", name(phase(machine)), name(expect.phase));
  ok &=
      same("the request handed", describe(rig.handed), describe(expect.handed));
  const std::string after = masked(rig.output);
  if (!same("what was written before", after.substr(0, before.size()),
            before)) {
    return false;
  }
  ok &= same("what was written", after.substr(before.size()), expect.wrote);
  if (expect.deadline) {
    ok &= same("the deadline", offset(deadline(machine)), *expect.deadline);
  }
  ok &= same("room_wanted", room_wanted(machine), expect.room_wanted);
  const bool shut = next_step(machine) == Next::SHUT_SEND;
  ok &= same("shutdown_wanted", shut, expect.shutdown_wanted);
  if (shut) shut_sent(rig.machine);
  ok &= same("what is stuck", stuck(machine), std::string());
  return ok;
}

// Runs each script up to its first step that leaves what it should not.
void run_scripts(const std::vector<Script>& scripts) {
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    Rig rig;
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      const Step& step = script.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + describe(step.act));
      if (!run_step(rig, step)) break;
    }
  }
}

// Requests and replies, the replies with their Date masked.
const std::string GET_A = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string GET_B = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string POST_CONTINUE =
    "POST /u HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
const std::string OK_KEPT =
    "HTTP/1.1 200 OK\r\nDate: *\r\nServer: zelto-native\r\n"
    "Content-Length: 2\r\n\r\nok";
const std::string OK_CLOSING =
    "HTTP/1.1 200 OK\r\nDate: *\r\nServer: zelto-native\r\n"
    "Content-Length: 2\r\nConnection: close\r\n\r\nok";

std::string refusal(std::string_view status_line) {
  return "HTTP/1.1 " + std::string(status_line) +
         "\r\nDate: *\r\nServer: zelto-native\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n";
}

TEST(Machine, ReadsHeadsAndBodiesAsFramed) {
  const std::string chunked =
      "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunks =
      "5;name=value\r\nhello\r\n6;a;b=\"q\"\r\n world\r\n0\r\n"
      "X-Trailer: t\r\nX-Other: u\r\n\r\n";
  const std::string created =
      "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nDate: *\r\n"
      "Server: zelto-native\r\nContent-Length: 4\r\n\r\nmade";
  const std::vector<Script> scripts = {
      {"a silent connection times out",
       {
           {at(299), {.phase = Phase::READING_HEAD, .deadline = 300}},
           {at(300), {.phase = Phase::CLOSED, .deadline = NEVER}},
       }},
      {"a plain GET, answered, then the head time-out",
       {
           {send(GET_A),
            {.phase = Phase::HANDED_OVER,
             .handed = get("/a"),
             .deadline = NEVER}},
           {at(40), {.phase = Phase::HANDED_OVER, .deadline = NEVER}},
           {reply({.status = 201,
                   .body = "made",
                   .headers = {{"Content-Type", "text/plain"}}}),
            {.phase = Phase::WRITING, .deadline = 290}},
           {at(60), {.phase = Phase::WRITING, .deadline = 290}},
           {take_all(),
            {.phase = Phase::READING_HEAD, .wrote = created, .deadline = 360}},
           {at(360), {.phase = Phase::CLOSED}},
       }},
      {"a head split byte by byte",
       {
           {send(GET_A.substr(0, GET_A.size() - 1), 1),
            {.phase = Phase::READING_HEAD, .deadline = 300}},
           // The head's deadline holds however its bytes drip.
           {at(200), {.phase = Phase::READING_HEAD, .deadline = 300}},
           {send("\n"), {.phase = Phase::HANDED_OVER, .handed = get("/a")}},
       }},
      {"a Content-Length body that came with its head, then a request",
       {
           {send("POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + GET_B),
            {.phase = Phase::HANDED_OVER, .handed = post("/p")}},
           // Room for all that is buffered, at most the cap.
           {ask(100), {.phase = Phase::READING_BODY, .room_wanted = 100}},
           {grant(),
            {.phase = Phase::HANDED_OVER,
             .handed = post("/p", BodyStatus::COMPLETE, "hello")}},
           {reply_ok(true), {.phase = Phase::WRITING}},
           {take_all(),
            {.phase = Phase::HANDED_OVER,
             .handed = pipelined(get("/b")),
             .wrote = OK_KEPT}},
       }},
      {"a Content-Length body in pieces after its head",
       {
           {send("POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\n"),
            {.phase = Phase::HANDED_OVER, .handed = post("/p")}},
           {at(50), {.phase = Phase::HANDED_OVER}},
           {ask(100), {.phase = Phase::READING_BODY, .deadline = 250}},
           {at(100), {.phase = Phase::READING_BODY, .deadline = 250}},
           {send("hel"), {.phase = Phase::READING_BODY, .deadline = 300}},
           {at(150), {.phase = Phase::READING_BODY, .deadline = 300}},
           {send("lo"),
            {.phase = Phase::HANDED_OVER,
             .handed = post("/p", BodyStatus::COMPLETE, "hello"),
             .deadline = NEVER}},
       }},
      {"a chunked body with extensions and trailers, then a request",
       {
           {send(chunked + chunks),
            {.phase = Phase::HANDED_OVER, .handed = post("/c")}},
           {ask(100), {.phase = Phase::READING_BODY, .room_wanted = 100}},
           {grant(),
            {.phase = Phase::HANDED_OVER,
             .handed = post("/c", BodyStatus::COMPLETE, "hello world")}},
           {reply_ok(true), {.phase = Phase::WRITING}},
           {take_all(), {.phase = Phase::READING_HEAD, .wrote = OK_KEPT}},
           {send(GET_B), {.phase = Phase::HANDED_OVER, .handed = get("/b")}},
       }},
      {"a chunked body split byte by byte",
       {
           {send(chunked), {.phase = Phase::HANDED_OVER, .handed = post("/c")}},
           {ask(100), {.phase = Phase::READING_BODY}},
           {send(chunks, 1),
            {.phase = Phase::READING_BODY, .room_wanted = 100}},
           {grant(),
            {.phase = Phase::HANDED_OVER,
             .handed = post("/c", BodyStatus::COMPLETE, "hello world")}},
       }},
      {"a body cut at the cap; the reply closes and drains the rest",
       {
           {send("POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789"),
            {.phase = Phase::HANDED_OVER, .handed = post("/p")}},
           {ask(4),
            {.phase = Phase::HANDED_OVER,
             .handed = post("/p", BodyStatus::CUT, "0123")}},
           {reply_ok(false), {.phase = Phase::WRITING}},
           {take_all(),
            {.phase = Phase::DRAINING,
             .wrote = OK_CLOSING,
             .deadline = 100,
             .shutdown_wanted = true}},
           {ended(), {.phase = Phase::CLOSED}},
       }},
      {"a malformed chunk size",
       {
           {send(chunked + "5\r\nhello\r\nzz\r\n"),
            {.phase = Phase::HANDED_OVER, .handed = post("/c")}},
           {ask(100),
            {.phase = Phase::HANDED_OVER,
             .handed = post("/c", BodyStatus::MALFORMED, "hello")}},
       }},
      {"a chunk longer than its size",
       {
           {send(chunked), {.phase = Phase::HANDED_OVER, .handed = post("/c")}},
           {ask(100), {.phase = Phase::READING_BODY}},
           {send("3\r\nabcdef\r\n"),
            {.phase = Phase::HANDED_OVER,
             .handed = post("/c", BodyStatus::MALFORMED, "abc")}},
       }},
      // The parser takes the same length given twice as one length: every
      // reader finds the same end of the body.
      {"the same Content-Length twice",
       {
           {send("POST /p HTTP/1.1\r\nContent-Length: 5\r\n"
                 "Content-Length: 5\r\n\r\nhello" +
                 GET_B),
            {.phase = Phase::HANDED_OVER, .handed = post("/p")}},
           {ask(100), {.phase = Phase::READING_BODY, .room_wanted = 100}},
           {grant(),
            {.phase = Phase::HANDED_OVER,
             .handed = post("/p", BodyStatus::COMPLETE, "hello")}},
           {reply_ok(true), {.phase = Phase::WRITING}},
           {take_all(),
            {.phase = Phase::HANDED_OVER,
             .handed = pipelined(get("/b")),
             .wrote = OK_KEPT}},
       }},
      {"a body that needs room, granted",
       {
           {send("POST /p HTTP/1.1\r\nContent-Length: 40\r\n\r\n"),
            {.phase = Phase::HANDED_OVER, .handed = post("/p")}},
           {ask(100), {.phase = Phase::READING_BODY}},
           {send("0123456789"), {.phase = Phase::READING_BODY}},
           {send(std::string(30, 'x')),
            {.phase = Phase::READING_BODY, .room_wanted = 100}},
           {grant(),
            {.phase = Phase::HANDED_OVER,
             .handed = post("/p", BodyStatus::COMPLETE,
                            "0123456789" + std::string(30, 'x'))}},
       }},
      {"a body that needs room, refused",
       {
           {send("POST /p HTTP/1.1\r\nContent-Length: 40\r\n\r\n"),
            {.phase = Phase::HANDED_OVER, .handed = post("/p")}},
           {ask(100), {.phase = Phase::READING_BODY}},
           {send("0123456789"), {.phase = Phase::READING_BODY}},
           {send(std::string(30, 'x')),
            {.phase = Phase::READING_BODY, .room_wanted = 100}},
           {refuse(),
            {.phase = Phase::CLOSED,
             .handed = post("/p", BodyStatus::CLOSED, "0123456789")}},
       }},
      {"a body asked for on a closed machine comes back at once",
       {
           {send("POST /p HTTP/1.1\r\nContent-Length: 4\r\n\r\n"),
            {.phase = Phase::HANDED_OVER, .handed = post("/p")}},
           {for_room(), {.phase = Phase::CLOSED}},
           {ask(100),
            {.phase = Phase::CLOSED, .handed = post("/p", BodyStatus::CLOSED)}},
           // And a reply to it is dropped.
           {reply_ok(true), {.phase = Phase::CLOSED}},
       }},
  };
  run_scripts(scripts);
}

// Each refused head is answered, the connection drains what follows and
// closes; nothing after the refused head is handed over.
TEST(Machine, RefusesBadHeadsAndReadsNoFurther) {
  struct Case {
    const char* name;
    std::string head;
    std::string status_line;
  };
  const std::string long_field = "X-Long: " + std::string(300, 'x') + "\r\n";
  const Case cases[] = {
      {"a bare LF", "GET /a HTTP/1.1\nHost: x\r\n\r\n", "400 Bad Request"},
      {"a lone CR", "GET /a HTTP/1.1\rHost: x\r\n\r\n", "400 Bad Request"},
      {"a bare LF ending the head", "GET /a HTTP/1.1\r\nHost: x\n\n",
       "400 Bad Request"},
      {"Transfer-Encoding not ending in chunked",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       "400 Bad Request"},
      {"Transfer-Encoding without chunked",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "400 Bad Request"},
      {"chunked twice over two fields",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "400 Bad Request"},
      {"conflicting Content-Length fields",
       "POST /a HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       "400 Bad Request"},
      {"a conflicting Content-Length list",
       "POST /a HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\n", "400 Bad Request"},
      {"Content-Length with chunked",
       "POST /a HTTP/1.1\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "400 Bad Request"},
      {"HTTP/2.0", "GET /a HTTP/2.0\r\nHost: x\r\n\r\n",
       "505 HTTP Version Not Supported"},
      {"HTTP/0.9", "GET /a HTTP/0.9\r\n\r\n", "505 HTTP Version Not Supported"},
      {"no version", "GET /a\r\n\r\n", "400 Bad Request"},
      {"a head over max_request_head",
       "GET /a HTTP/1.1\r\n" + long_field + "\r\n",
       "431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    const std::string refused = refusal(c.status_line);
    const std::vector<Script> scripts = {
        {c.name,
         {
             {send(c.head + GET_B), {.phase = Phase::WRITING, .deadline = 250}},
             {take_all(),
              {.phase = Phase::DRAINING,
               .wrote = refused,
               .deadline = 100,
               .shutdown_wanted = true}},
             {send(GET_B), {.phase = Phase::DRAINING}},
             {ended(), {.phase = Phase::CLOSED}},
         }},
        {"split byte by byte",
         {
             {send(c.head + GET_B, 1), {.phase = Phase::WRITING}},
             {take_all(),
              {.phase = Phase::DRAINING,
               .wrote = refused,
               .shutdown_wanted = true}},
             {send(GET_B), {.phase = Phase::DRAINING}},
         }},
    };
    SCOPED_TRACE(c.name);
    run_scripts(scripts);
  }
}

TEST(Machine, SendsTheInterimReplyBeforeABody) {
  const Handed asked = post("/u");
  const Handed complete = post("/u", BodyStatus::COMPLETE, "abcd");
  const std::vector<Script> scripts = {
      {"written whole, then the body",
       {
           {send(POST_CONTINUE),
            {.phase = Phase::HANDED_OVER, .handed = asked}},
           {at(10), {.phase = Phase::HANDED_OVER}},
           {ask(100), {.phase = Phase::SENDING_CONTINUE, .deadline = 260}},
           {take_all(),
            {.phase = Phase::READING_BODY, .wrote = CONTINUE, .deadline = 210}},
           {send("abcd"), {.phase = Phase::HANDED_OVER, .handed = complete}},
           {reply_ok(true), {.phase = Phase::WRITING}},
           {take_all(), {.phase = Phase::READING_HEAD, .wrote = OK_KEPT}},
       }},
      {"written in two pieces",
       {
           {send(POST_CONTINUE),
            {.phase = Phase::HANDED_OVER, .handed = asked}},
           {ask(100), {.phase = Phase::SENDING_CONTINUE}},
           {take(10),
            {.phase = Phase::SENDING_CONTINUE, .wrote = "HTTP/1.1 1"}},
           {take_all(),
            {.phase = Phase::READING_BODY, .wrote = "00 Continue\r\n\r\n"}},
           {send("ab"), {.phase = Phase::READING_BODY}},
           {send("cd"), {.phase = Phase::HANDED_OVER, .handed = complete}},
       }},
      {"the body sent before the interim reply is taken",
       {
           {send(POST_CONTINUE),
            {.phase = Phase::HANDED_OVER, .handed = asked}},
           {ask(100), {.phase = Phase::SENDING_CONTINUE}},
           // It waits in the socket: nothing is read while writing.
           {send("abcd"), {.phase = Phase::SENDING_CONTINUE}},
           {take_all(),
            {.phase = Phase::HANDED_OVER,
             .handed = complete,
             .wrote = CONTINUE}},
       }},
      {"the body sent with the head",
       {
           {send(POST_CONTINUE + "abcd"),
            {.phase = Phase::HANDED_OVER, .handed = asked}},
           {ask(100), {.phase = Phase::SENDING_CONTINUE}},
           {take_all(),
            {.phase = Phase::HANDED_OVER,
             .handed = complete,
             .wrote = CONTINUE}},
       }},
      {"the body never comes",
       {
           {send(POST_CONTINUE),
            {.phase = Phase::HANDED_OVER, .handed = asked}},
           {at(10), {.phase = Phase::HANDED_OVER}},
           {ask(100), {.phase = Phase::SENDING_CONTINUE}},
           {at(20), {.phase = Phase::SENDING_CONTINUE}},
           {take_all(),
            {.phase = Phase::READING_BODY, .wrote = CONTINUE, .deadline = 220}},
           {at(219), {.phase = Phase::READING_BODY}},
           {at(220),
            {.phase = Phase::HANDED_OVER,
             .handed = post("/u", BodyStatus::TIMED_OUT),
             .deadline = NEVER}},
       }},
      {"the body drips past body_timeout",
       {
           {send(POST_CONTINUE),
            {.phase = Phase::HANDED_OVER, .handed = asked}},
           {ask(100), {.phase = Phase::SENDING_CONTINUE}},
           {take_all(),
            {.phase = Phase::READING_BODY, .wrote = CONTINUE, .deadline = 200}},
           {at(150), {.phase = Phase::READING_BODY}},
           {send("a"), {.phase = Phase::READING_BODY, .deadline = 350}},
           {at(300), {.phase = Phase::READING_BODY}},
           {send("b"), {.phase = Phase::READING_BODY, .deadline = 500}},
           {at(450), {.phase = Phase::READING_BODY}},
           {send("c"), {.phase = Phase::READING_BODY, .deadline = 500}},
           {at(500),
            {.phase = Phase::HANDED_OVER,
             .handed = post("/u", BodyStatus::TIMED_OUT, "abc")}},
       }},
      {"the interim reply not taken within write_timeout",
       {
           {send(POST_CONTINUE),
            {.phase = Phase::HANDED_OVER, .handed = asked}},
           {at(10), {.phase = Phase::HANDED_OVER}},
           {ask(100), {.phase = Phase::SENDING_CONTINUE, .deadline = 260}},
           {at(100), {.phase = Phase::SENDING_CONTINUE}},
           // Progress does not move a write's deadline.
           {take(5),
            {.phase = Phase::SENDING_CONTINUE,
             .wrote = "HTTP/",
             .deadline = 260}},
           {at(260),
            {.phase = Phase::CLOSED,
             .handed = post("/u", BodyStatus::TIMED_OUT),
             .deadline = NEVER}},
       }},
      {"the input ends during the interim reply",
       {
           {send(POST_CONTINUE),
            {.phase = Phase::HANDED_OVER, .handed = asked}},
           {ask(100), {.phase = Phase::SENDING_CONTINUE}},
           {ended(), {.phase = Phase::SENDING_CONTINUE}},
           {take_all(),
            {.phase = Phase::HANDED_OVER,
             .handed = post("/u", BodyStatus::BROKEN_OFF),
             .wrote = CONTINUE}},
           {reply_ok(false), {.phase = Phase::WRITING}},
           // Closed, the connection needs no half close.
           {take_all(), {.phase = Phase::CLOSED, .wrote = OK_CLOSING}},
       }},
      // A failed interim reply is ignored: the body may come all the same.
      {"a failed write of the interim reply, the body on its way",
       {
           {send(POST_CONTINUE),
            {.phase = Phase::HANDED_OVER, .handed = asked}},
           {at(10), {.phase = Phase::HANDED_OVER}},
           {ask(100), {.phase = Phase::SENDING_CONTINUE}},
           {at(20), {.phase = Phase::SENDING_CONTINUE}},
           {write_fails(), {.phase = Phase::READING_BODY, .deadline = 220}},
           {send("abcd"), {.phase = Phase::HANDED_OVER, .handed = complete}},
       }},
      {"a failed write of the interim reply, the body already read",
       {
           {send(POST_CONTINUE + "abcd"),
            {.phase = Phase::HANDED_OVER, .handed = asked}},
           {ask(100), {.phase = Phase::SENDING_CONTINUE}},
           {write_fails(), {.phase = Phase::HANDED_OVER, .handed = complete}},
       }},
  };
  run_scripts(scripts);
}

TEST(Machine, AnswersPipelinedRequestsInTurn) {
  const std::vector<Script> scripts = {
      {"two GETs in one read",
       {
           {send(GET_A + GET_B),
            {.phase = Phase::HANDED_OVER, .handed = get("/a")}},
           {reply_ok(true), {.phase = Phase::WRITING}},
           {take_all(),
            {.phase = Phase::HANDED_OVER,
             .handed = pipelined(get("/b")),
             .wrote = OK_KEPT,
             .deadline = NEVER}},
           {reply_ok(true), {.phase = Phase::WRITING}},
           {take_all(), {.phase = Phase::READING_HEAD, .wrote = OK_KEPT}},
       }},
      {"a GET sent after a reply was taken",
       {
           {send(GET_A), {.phase = Phase::HANDED_OVER, .handed = get("/a")}},
           {reply_ok(true), {.phase = Phase::WRITING}},
           {take_all(), {.phase = Phase::READING_HEAD, .wrote = OK_KEPT}},
           {send(GET_B), {.phase = Phase::HANDED_OVER, .handed = get("/b")}},
       }},
      {"a GET whose head a later read completes",
       {
           {send(GET_A + GET_B.substr(0, 10)),
            {.phase = Phase::HANDED_OVER, .handed = get("/a")}},
           {reply_ok(true), {.phase = Phase::WRITING}},
           {take_all(), {.phase = Phase::READING_HEAD, .wrote = OK_KEPT}},
           {send(GET_B.substr(10)),
            {.phase = Phase::HANDED_OVER, .handed = get("/b")}},
       }},
      {"a reply that closes; the client ends its input",
       {
           {send(GET_A + GET_B),
            {.phase = Phase::HANDED_OVER, .handed = get("/a")}},
           {at(30), {.phase = Phase::HANDED_OVER}},
           {reply_ok(false), {.phase = Phase::WRITING, .deadline = 280}},
           {take_all(),
            {.phase = Phase::DRAINING,
             .wrote = OK_CLOSING,
             .deadline = 130,
             .shutdown_wanted = true}},
           {send(GET_A), {.phase = Phase::DRAINING, .deadline = 130}},
           {ended(), {.phase = Phase::CLOSED, .deadline = NEVER}},
       }},
      {"a reply that closes; the drain limit",
       {
           {send(GET_A), {.phase = Phase::HANDED_OVER, .handed = get("/a")}},
           {reply_ok(false), {.phase = Phase::WRITING}},
           {take_all(),
            {.phase = Phase::DRAINING,
             .wrote = OK_CLOSING,
             .shutdown_wanted = true}},
           {send(std::string(511, 'x')), {.phase = Phase::DRAINING}},
           {send("x"), {.phase = Phase::CLOSED}},
       }},
      {"a reply that closes; the drain time-out",
       {
           {send(GET_A), {.phase = Phase::HANDED_OVER, .handed = get("/a")}},
           {reply_ok(false), {.phase = Phase::WRITING}},
           {at(30), {.phase = Phase::WRITING}},
           {take_all(),
            {.phase = Phase::DRAINING,
             .wrote = OK_CLOSING,
             .deadline = 130,
             .shutdown_wanted = true}},
           {at(129), {.phase = Phase::DRAINING}},
           {at(130), {.phase = Phase::CLOSED}},
       }},
      {"the listener closes during a kept-alive reply",
       {
           {send(GET_A + GET_B),
            {.phase = Phase::HANDED_OVER, .handed = get("/a")}},
           {reply_ok(true), {.phase = Phase::WRITING}},
           {take(5), {.phase = Phase::WRITING, .wrote = "HTTP/"}},
           {with_listener(), {.phase = Phase::WRITING}},
           {take_all(),
            {.phase = Phase::DRAINING,
             .wrote = OK_KEPT.substr(5),
             .shutdown_wanted = true}},
       }},
      {"the holder drops a request; the one after it is never handed",
       {
           {send(GET_A + GET_B),
            {.phase = Phase::HANDED_OVER, .handed = get("/a")}},
           {drop(), {.phase = Phase::CLOSED, .deadline = NEVER}},
       }},
      {"a body of more pieces than one write takes",
       {
           {send(GET_A), {.phase = Phase::HANDED_OVER, .handed = get("/a")}},
           {reply({.body = "abcdefghijklmnopqrst", .in_pieces = true}),
            {.phase = Phase::WRITING}},
           // The head and MAX_OUTPUT_BUFFERS - 1 pieces.
           {take(std::numeric_limits<std::size_t>::max()),
            {.phase = Phase::WRITING,
             .wrote = "HTTP/1.1 200 OK\r\nDate: *\r\nServer: zelto-native\r\n"
                      "Content-Length: 20\r\n\r\nabcdefghijklmno"}},
           {take(std::numeric_limits<std::size_t>::max()),
            {.phase = Phase::READING_HEAD, .wrote = "pqrst"}},
       }},
  };
  run_scripts(scripts);
}

// The machine, not its holder, decides whether a connection carries more
// requests: the client's request must allow it, whatever the reply asks.
TEST(Machine, KeepsAConnectionOnlyAsTheRequestAllows) {
  run_scripts({
      {"the client asks to close",
       {
           {send("GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            {.phase = Phase::HANDED_OVER, .handed = get("/a")}},
           {reply_ok(true), {.phase = Phase::WRITING}},
           {take_all(),
            {.phase = Phase::DRAINING,
             .wrote = OK_CLOSING,
             .shutdown_wanted = true}},
       }},
      {"HTTP/1.0",
       {
           {send("GET /a HTTP/1.0\r\n\r\n"),
            {.phase = Phase::HANDED_OVER, .handed = get("/a")}},
           {reply_ok(true), {.phase = Phase::WRITING}},
           {take_all(),
            {.phase = Phase::DRAINING,
             .wrote = OK_CLOSING,
             .shutdown_wanted = true}},
       }},
      {"a body not read",
       {
           {send("POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"),
            {.phase = Phase::HANDED_OVER, .handed = post("/a")}},
           {reply_ok(true), {.phase = Phase::WRITING}},
           {take_all(),
            {.phase = Phase::DRAINING,
             .wrote = OK_CLOSING,
             .shutdown_wanted = true}},
       }},
      {"the driver asks to close",
       {
           {send(GET_A), {.phase = Phase::HANDED_OVER, .handed = get("/a")}},
           {reply_ok(false), {.phase = Phase::WRITING}},
           {take_all(),
            {.phase = Phase::DRAINING,
             .wrote = OK_CLOSING,
             .shutdown_wanted = true}},
       }},
  });
}

// Every head the machine ends carries the Date its driver gives with the
// input: a reply's, and a refusal's, also one read behind a reply.
TEST(Machine, WritesTheDateItIsGiven) {
  const auto written = [](const Machine& machine) {
    OutputBuffers buffers;
    std::string bytes;
    const std::size_t count = pending_output(machine, buffers);
    for (std::size_t i = 0; i < count; ++i) {
      bytes.append(static_cast<const char*>(buffers[i].data()),
                   buffers[i].size());
    }
    return bytes;
  };
  Rig rig;
  rig.inbox = GET_A;
  pump(rig);
  ASSERT_TRUE(rig.holding);
  begin_reply(*rig.holding, 204, {});
  reply_given(rig.machine, std::move(rig.holding), Body{}, false,
              {rig.now.at, "Tue, 05 Jan 2027 00:00:00 GMT"});
  EXPECT_EQ(written(rig.machine),
            "HTTP/1.1 204 No Content\r\nDate: Tue, 05 Jan 2027 00:00:00 "
            "GMT\r\nServer: zelto-native\r\nContent-Length: 0\r\n\r\n");

  // A head of another HTTP version, sent behind that request, is refused
  // with the Date of the read that brings it, once the reply is out.
  rig.inbox = "GET / HTTP/2.0\r\n\r\n";
  pump(rig);
  const std::string reply = written(rig.machine);
  bytes_written(rig.machine, reply.size(), rig.now);
  rig.now.date = "Tue, 05 Jan 2027 00:00:07 GMT";
  pump(rig);
  EXPECT_EQ(written(rig.machine),
            "HTTP/1.1 505 HTTP Version Not Supported\r\nDate: Tue, 05 Jan "
            "2027 00:00:07 GMT\r\nServer: zelto-native\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");

  // A head too big for the reader, read at once.
  Rig refused;
  const boost::asio::mutable_buffer room =
      prepare_read(refused.machine, read_room(refused.machine));
  const std::string big = "GET /" + std::string(300, 'a');
  ASSERT_GE(room.size(), big.size());
  std::memcpy(room.data(), big.data(), big.size());
  bytes_read(refused.machine, big.size(), true,
             {refused.now.at, "Tue, 05 Jan 2027 00:00:09 GMT"});
  EXPECT_EQ(written(refused.machine),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nDate: Tue, 05 "
            "Jan 2027 00:00:09 GMT\r\nServer: zelto-native\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

// A short body that came whole with its head is read where the request is,
// by the body's one reader; anything else is asked for on the I/O thread.
TEST(Machine, ReadsAShortBodyAtHandOnlyWhenAllOfItCame) {
  struct Case {
    const char* name;
    std::string sent;
    std::size_t cap;
    std::optional<BodyStatus> at_hand;
    std::string body;
    // What stays in the reader's buffer after it.
    std::string left;
  };
  const std::string big(SMALL_BODY + 1, 'b');
  const Case cases[] = {
      {"whole, and a request after it",
       "POST /c HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + GET_A, 100,
       BodyStatus::COMPLETE, "hello", GET_A},
      {"no body", "POST /c HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 100,
       BodyStatus::COMPLETE, "", ""},
      {"not all of it yet",
       "POST /c HTTP/1.1\r\nContent-Length: 9\r\n\r\nhello", 100, std::nullopt,
       "", "hello"},
      {"over the cap", "POST /c HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 4,
       std::nullopt, "", "hello"},
      {"over the short body's size",
       "POST /c HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) +
           "\r\n\r\n" + big,
       big.size(), std::nullopt, "", big},
      {"chunked",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       100, std::nullopt, "", "5\r\nhello\r\n0\r\n\r\n"},
      {"the interim reply asked for",
       "POST /c HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: "
       "5\r\n\r\nhello",
       100, std::nullopt, "", "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request as its holder has it, all it sent in the reader's buffer.
    auto held = std::make_unique<Held>(short_limits().max_request_head);
    auto& buffer = held->reader.buffer;
    const auto room = buffer.prepare(c.sent.size());
    std::memcpy(room.data(), c.sent.data(), c.sent.size());
    buffer.commit(c.sent.size());
    ASSERT_EQ(read_head(held->reader).kind, HeadOutcome::READY);
    std::optional<Handing> taken = body_at_hand(held, c.cap);
    ASSERT_EQ(taken.has_value(), c.at_hand.has_value());
    const std::unique_ptr<Held>& kept = taken ? taken->held : held;
    ASSERT_TRUE(kept);
    if (taken) {
      EXPECT_EQ(taken->status, *c.at_hand);
      EXPECT_EQ(taken->body, c.body);
      EXPECT_FALSE(held);
    }
    const auto& left = kept->reader.buffer;
    EXPECT_EQ(std::string_view(static_cast<const char*>(left.data().data()),
                               left.size()),
              c.left);
  }
}

// What the machine asks of its driver comes in the order it needs: a body
// closed for room goes back to its holder before the machine retires, and
// a reply that closes asks for the half close before the drain reads.
TEST(Machine, AsksItsDriverInTheOrderItNeeds) {
  // The machines keep a pointer to their limits.
  const ListenerLimits limits = short_limits();
  Machine machine(limits, Clock::time_point{});
  const Now at{Clock::time_point{}, DATE};
  EXPECT_EQ(start(machine, at), Next::READ);
  const std::string_view sent = POST_CONTINUE;
  const auto room = prepare_read(machine, read_room(machine));
  std::memcpy(room.data(), sent.data(), sent.size());
  ASSERT_EQ(bytes_read(machine, sent.size(), true, at), Next::HAND_OVER);
  std::unique_ptr<Held> held = take_handing(machine).held;
  EXPECT_EQ(next_step(machine), Next::WAIT);
  EXPECT_EQ(body_asked(machine, std::move(held), 100, at), Next::WRITE);
  ASSERT_EQ(close_for_room(machine), Next::HAND_OVER);
  Handing back = take_handing(machine);
  EXPECT_EQ(back.status, BodyStatus::CLOSED);
  EXPECT_EQ(next_step(machine), Next::RETIRE);

  Machine closing(limits, at.at);
  start(closing, at);
  const std::string_view get = GET_A;
  const auto into = prepare_read(closing, read_room(closing));
  std::memcpy(into.data(), get.data(), get.size());
  ASSERT_EQ(bytes_read(closing, get.size(), true, at), Next::HAND_OVER);
  held = take_handing(closing).held;
  begin_reply(*held, 204, {});
  ASSERT_EQ(reply_given(closing, std::move(held), Body{}, true, at),
            Next::WRITE);
  OutputBuffers buffers;
  ASSERT_EQ(pending_output(closing, buffers), 1u);
  EXPECT_EQ(bytes_written(closing, buffers[0].size(), at), Next::SHUT_SEND);
  EXPECT_EQ(shut_sent(closing), Next::READ);
  EXPECT_EQ(phase(closing), Phase::DRAINING);
}

TEST(Machine, AFailedWriteClosesAReplyAndSkipsTheInterimOne) {
  const std::string hello =
      "HTTP/1.1 200 OK\r\nDate: *\r\nServer: zelto-native\r\n"
      "Content-Length: 5\r\n\r\n";
  const Act answered = reply({.body = "hello"});
  const std::vector<Script> scripts = {
      {"before any byte",
       {
           {send(GET_A), {.phase = Phase::HANDED_OVER, .handed = get("/a")}},
           {answered, {.phase = Phase::WRITING}},
           {write_fails(), {.phase = Phase::CLOSED, .deadline = NEVER}},
       }},
      {"after part of the head",
       {
           {send(GET_A), {.phase = Phase::HANDED_OVER, .handed = get("/a")}},
           {answered, {.phase = Phase::WRITING}},
           {take(10), {.phase = Phase::WRITING, .wrote = "HTTP/1.1 2"}},
           {write_fails(), {.phase = Phase::CLOSED}},
       }},
      {"after the head",
       {
           {send(GET_A), {.phase = Phase::HANDED_OVER, .handed = get("/a")}},
           {answered, {.phase = Phase::WRITING}},
           {take_all_but(5), {.phase = Phase::WRITING, .wrote = hello}},
           {write_fails(), {.phase = Phase::CLOSED}},
       }},
      {"in the body, with a request pipelined",
       {
           {send(GET_A + GET_B),
            {.phase = Phase::HANDED_OVER, .handed = get("/a")}},
           {answered, {.phase = Phase::WRITING}},
           {take_all_but(2), {.phase = Phase::WRITING, .wrote = hello + "hel"}},
           {write_fails(), {.phase = Phase::CLOSED}},
       }},
      {"in a reply that closes",
       {
           {send(GET_A), {.phase = Phase::HANDED_OVER, .handed = get("/a")}},
           {reply_ok(false), {.phase = Phase::WRITING}},
           {take(10), {.phase = Phase::WRITING, .wrote = "HTTP/1.1 2"}},
           {write_fails(), {.phase = Phase::CLOSED}},
       }},
      {"in a refusal",
       {
           {send("GET /a HTTP/1.1\nHost: x\r\n\r\n"),
            {.phase = Phase::WRITING}},
           {take(10), {.phase = Phase::WRITING, .wrote = "HTTP/1.1 4"}},
           {write_fails(), {.phase = Phase::CLOSED}},
       }},
      {"before any byte of the interim reply",
       {
           {send(POST_CONTINUE),
            {.phase = Phase::HANDED_OVER, .handed = post("/u")}},
           {ask(100), {.phase = Phase::SENDING_CONTINUE}},
           {write_fails(), {.phase = Phase::READING_BODY, .deadline = 200}},
           {send("abcd"),
            {.phase = Phase::HANDED_OVER,
             .handed = post("/u", BodyStatus::COMPLETE, "abcd")}},
       }},
      {"in the interim reply",
       {
           {send(POST_CONTINUE),
            {.phase = Phase::HANDED_OVER, .handed = post("/u")}},
           {ask(100), {.phase = Phase::SENDING_CONTINUE}},
           {take(10),
            {.phase = Phase::SENDING_CONTINUE, .wrote = "HTTP/1.1 1"}},
           {write_fails(), {.phase = Phase::READING_BODY}},
           {send("abcd"),
            {.phase = Phase::HANDED_OVER,
             .handed = post("/u", BodyStatus::COMPLETE, "abcd")}},
       }},
  };
  run_scripts(scripts);
}

// Plays the exchange out: the holder answers what it holds with a reply
// that closes, the client takes every byte and then ends its input, time
// runs to each deadline. A live machine closes.
void play_out(Rig& rig) {
  Machine& machine = rig.machine;
  for (int turn = 0; turn < 64 && phase(machine) != Phase::CLOSED; ++turn) {
    if (phase(machine) == Phase::HANDED_OVER && rig.holding) {
      apply(rig, reply_ok(false));
    } else if (is_writing(phase(machine))) {
      if (pending_size(machine) == 0) return;
      apply(rig, take_all());
    } else if (room_wanted(machine) != 0) {
      apply(rig, grant());
    } else if (read_room(machine) > 0 && !rig.input_over) {
      apply(rig, ended());
    } else if (deadline(machine) != Clock::time_point::max()) {
      advance(rig, deadline(machine));
      pump(rig);
    } else {
      return;
    }
  }
}

TEST(Machine, FailureInputsLeaveEveryPhaseLive) {
  struct Setup {
    const char* name;
    std::vector<Act> acts;
    Phase phase;
    // What a body handed back holds.
    std::string body = {};
  };
  const std::string post_40 = "POST /p HTTP/1.1\r\nContent-Length: 40\r\n\r\n";
  constexpr std::size_t SETUPS = 7;
  const Setup setups[SETUPS] = {
      {"READING_HEAD", {send("GET /a HTTP/1.1\r\nHo")}, Phase::READING_HEAD},
      {"HANDED_OVER", {send(GET_A)}, Phase::HANDED_OVER},
      {"SENDING_CONTINUE",
       {send(POST_CONTINUE), ask(100)},
       Phase::SENDING_CONTINUE},
      {"READING_BODY",
       {send(post_40), ask(100), send("0123456789")},
       Phase::READING_BODY,
       "0123456789"},
      {"READING_BODY, room wanted",
       {send(post_40), ask(100), send("0123456789"),
        send(std::string(30, 'x'))},
       Phase::READING_BODY,
       "0123456789"},
      {"WRITING", {send(GET_A), reply_ok(true), take(5)}, Phase::WRITING},
      {"DRAINING", {send(GET_A), reply_ok(false), take_all()}, Phase::DRAINING},
  };

  // What the machine shows after the input; absent where the driver never
  // gives that input in that phase.
  struct Outcome {
    Phase phase;
    std::optional<BodyStatus> back = std::nullopt;
  };
  using Cell = std::optional<Outcome>;
  struct Input {
    const char* name;
    void (*give)(Rig&);
    std::array<Cell, SETUPS> after;
  };
  const Outcome closed{Phase::CLOSED};
  const Outcome closed_back{Phase::CLOSED, BodyStatus::CLOSED};
  const Outcome handed_over{Phase::HANDED_OVER};
  const Input inputs[] = {
      // Columns: READING_HEAD, HANDED_OVER, SENDING_CONTINUE, READING_BODY,
      // READING_BODY with room wanted, WRITING, DRAINING.
      //
      // A body asked for comes back when its input ends, whether or not
      // the interim reply is out: the holder answers it.
      {"input ended",
       [](Rig& rig) { input_ended(rig.machine); },
       {closed, handed_over,
        Outcome{Phase::HANDED_OVER, BodyStatus::BROKEN_OFF},
        Outcome{Phase::HANDED_OVER, BodyStatus::BROKEN_OFF},
        Outcome{Phase::HANDED_OVER, BodyStatus::BROKEN_OFF}, closed, closed}},
      // The listener takes no more requests: a body asked for does not
      // come back.
      {"close_with_listener",
       [](Rig& rig) { close_with_listener(rig.machine); },
       {closed, closed, closed, closed, closed, Outcome{Phase::WRITING},
        Outcome{Phase::DRAINING}}},
      {"close_for_room",
       [](Rig& rig) { close_for_room(rig.machine); },
       {closed, closed, closed_back, closed_back, closed_back, closed, closed}},
      {"refuse_body_room",
       [](Rig& rig) { refuse_body_room(rig.machine); },
       {closed, closed, closed_back, closed_back, closed_back, closed, closed}},
      {"request_dropped",
       [](Rig& rig) {
         request_dropped(rig.machine);
         rig.holding.reset();
       },
       {Outcome{Phase::READING_HEAD}, closed, Outcome{Phase::SENDING_CONTINUE},
        Outcome{Phase::READING_BODY}, Outcome{Phase::READING_BODY},
        Outcome{Phase::WRITING}, Outcome{Phase::DRAINING}}},
      {"deadline passed",
       [](Rig& rig) {
         const Clock::time_point at = deadline(rig.machine);
         rig.now.at = at == Clock::time_point::max()
                          ? rig.now.at + std::chrono::hours(1)
                          : at;
         deadline_passed(rig.machine, rig.now);
       },
       {closed, handed_over, Outcome{Phase::CLOSED, BodyStatus::TIMED_OUT},
        Outcome{Phase::HANDED_OVER, BodyStatus::TIMED_OUT},
        Outcome{Phase::HANDED_OVER, BodyStatus::TIMED_OUT}, closed, closed}},
      // A call before the deadline changes nothing.
      {"deadline passed early",
       [](Rig& rig) {
         const Clock::time_point at = deadline(rig.machine);
         rig.now.at = at == Clock::time_point::max()
                          ? rig.now.at + std::chrono::hours(1)
                          : at - std::chrono::milliseconds(1);
         deadline_passed(rig.machine, rig.now);
       },
       {Outcome{Phase::READING_HEAD}, handed_over,
        Outcome{Phase::SENDING_CONTINUE}, Outcome{Phase::READING_BODY},
        Outcome{Phase::READING_BODY}, Outcome{Phase::WRITING},
        Outcome{Phase::DRAINING}}},
      // The driver writes only in a write phase. A failed interim reply is
      // ignored, and the body may still come; a failed reply closes.
      {"write failed",
       [](Rig& rig) { write_failed(rig.machine, rig.now); },
       {std::nullopt, std::nullopt, Outcome{Phase::READING_BODY}, std::nullopt,
        std::nullopt, closed, std::nullopt}},
  };

  for (const Input& input : inputs) {
    for (std::size_t s = 0; s < SETUPS; ++s) {
      const Setup& setup = setups[s];
      if (!input.after[s]) continue;
      const Outcome& expected = *input.after[s];
      SCOPED_TRACE(std::string(input.name) + " in " + setup.name);
      Rig rig;
      for (const Act& act : setup.acts) apply(rig, act);
      ASSERT_EQ(name(phase(rig.machine)), name(setup.phase));
      rig.handed.reset();
      input.give(rig);
      EXPECT_EQ(stuck(rig.machine), "");
      collect(rig);
      EXPECT_EQ(name(phase(rig.machine)), name(expected.phase));
      if (expected.back) {
        EXPECT_EQ(
            describe(rig.handed),
            describe(Handed{
                "POST", setup.phase == Phase::SENDING_CONTINUE ? "/u" : "/p",
                *expected.back, setup.body}));
      } else {
        EXPECT_EQ(describe(rig.handed), "nothing");
      }
      pump(rig);
      EXPECT_EQ(stuck(rig.machine), "");
      play_out(rig);
      EXPECT_EQ(name(phase(rig.machine)), name(Phase::CLOSED));
    }
  }
}

}  // namespace
}  // namespace zelto::http
