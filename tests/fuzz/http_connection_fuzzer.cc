// The HTTP layer's own connection code, several connections at once, over
// scripted streams in memory (link.h) in place of sockets and a virtual
// clock: the real driver (connection.cc), admission and the waiting list,
// the byte account and making room, and the holder's receive(), reply(),
// read_body() and dropped Requests (holder.cc). Nothing of them is copied
// here. The fuzz thread is both the shard's I/O thread, running its
// context's ready handlers after each step until none is left, and the
// session thread that holds the listener.
//
// The input is what the clients send: after two bytes of settings, streams
// separated by "\xfe\xff", one per client. A generator seeded from the
// input picks each step: a client connects (through admit()) or sends a
// piece, ends its input or resets; a client takes some of its replies; the
// holder takes a request or answers the first it holds as a session would
// (a GET with a short reply, a POST's body read first, one dropped now and
// then); time passes and the deadlines are swept.
//
// Checked after every step: the handlers ran out within a bound; a
// connection in a write phase has bytes to write; the thread's account
// holds what its open connections were charged, within the budget, and no
// machine holds more memory than it was charged for; a request the holder
// holds is never closed under it; no request is handed over after a reply
// that closes its connection or a framing refusal; and the rule for making
// room, over the connections as they stand, chooses one with the least at
// stake. At the end, once the holder has answered everything, the clients
// have taken everything and ended, and time has passed every deadline:
// every body asked for came back, no connection is open and none waits,
// the account is empty, and each client's replies are whole and well
// formed, the holder's in the order it gave them, nothing after one that
// closes its connection.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz_check.h"
#include "http/connection.h"
#include "http/link.h"
#include "http/listener_state.h"
#include "http/machine.h"
#include "http/making_room.h"
#include "http/request_bytes.h"
#include "http/server.h"

namespace {

namespace http = zelto::http;
namespace bhttp = boost::beast::http;
using Clock = http::Clock;
using std::chrono::milliseconds;

constexpr std::size_t MAX_HEAD = 1024;
constexpr std::size_t BODY_CAP = 3000;
// The thread's request bytes: room for a few connections' first reads and
// bodies, or, small, for two, so that growth must make room for bytes.
constexpr std::size_t BUDGET = std::size_t{24} * 1024;
constexpr std::size_t SMALL_BUDGET = std::size_t{10} * 1024;
constexpr std::size_t MAX_CLIENTS = 8;
constexpr std::size_t MAX_BODIES = 2;
constexpr std::string_view SEPARATOR = "\xfe\xff";
// Slack of a string's reserve() over what was asked.
constexpr std::size_t RESERVE_SLACK = 32;
// Handlers the I/O thread may run after one step before it must be idle:
// a step is a few reads and writes of each connection.
constexpr std::size_t MAX_HANDLERS = 10'000;

// The listener's clock, moved only by the steps that pass time.
Clock::time_point virtual_time;
Clock::time_point virtual_now() { return virtual_time; }

http::ListenerLimits fuzz_limits(std::size_t cap, std::size_t budget) {
  http::ListenerLimits limits;
  limits.max_request_head = MAX_HEAD;
  limits.head_timeout = milliseconds(300);
  limits.io_timeout = milliseconds(200);
  limits.write_timeout = milliseconds(300);
  limits.body_timeout = milliseconds(500);
  limits.drain_timeout = milliseconds(100);
  limits.drain_limit = 2048;
  limits.body_grace = milliseconds(100);
  limits.max_connections = cap;
  limits.max_bodies = MAX_BODIES;
  limits.request_bytes = budget;
  limits.connection_threads = 1;
  limits.now = &virtual_now;
  return limits;
}

// The one I/O thread, run by the fuzz thread itself; it lives as long as
// the process, as the real ones do.
http::IoThread& io() {
  static auto* const IO = new http::IoThread;
  return *IO;
}

// Runs the handlers that are ready until none is: the driver's turns must
// come to rest after each step.
void settle() {
  boost::asio::io_context& context = io().context;
  for (std::size_t ran = 0; ran < MAX_HANDLERS; ++ran) {
    if (context.stopped()) context.restart();
    if (context.poll_one() == 0) return;
  }
  FUZZ_CHECK(context.poll_one() == 0);
}

// A small generator, so that the schedule follows from the input alone.
struct Generator {
  std::uint64_t state;
  std::uint32_t next(std::uint32_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33) % bound;
  }
};

struct Client {
  std::string_view to_send;
  std::shared_ptr<http::ScriptedStream> stream;
  bool opened = false;
  bool done_sending = false;
  // The statuses of the holder's replies on its connection, in order.
  std::vector<unsigned> replied;
  // Whether a request that asked to close the connection (HTTP/1.0
  // without keep-alive, or "Connection: close") was answered on it.
  bool answered_a_close = false;
};

// A request the holder took from receive(), and whose connection was
// still open with it then: it must stay so until the holder lets go.
struct Holding {
  http::Request request;
  std::size_t client = 0;
  bool open = false;
};

struct World {
  std::shared_ptr<http::ListenerState> state;
  http::Shard* shard = nullptr;
  http::Listener listener;
  std::vector<Client> clients;
  std::deque<Holding> held;
  std::size_t bodies_asked = 0;
  std::size_t bodies_back = 0;
  // Whether the holder takes every request waiting when it takes one.
  bool take_all = false;
  Generator random{0};
};

bool is_refusal(unsigned status) {
  return status == 400 || status == 431 || status == 505;
}

// The replies a client received, read one after another with a client's
// parser: each whole and well formed but a last one cut short, and none
// after a refusal of the server's (400, 431, 505) or a reply that closes
// the connection.
struct Replies {
  std::vector<unsigned> statuses;  // the interim 100 left out
  bool closing = false;            // the last closes the connection
};

Replies read_replies(std::string_view received) {
  Replies replies;
  while (!received.empty()) {
    FUZZ_CHECK(!replies.closing);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    boost::system::error_code error;
    const std::size_t used = parser.put(
        boost::asio::buffer(received.data(), received.size()), error);
    if (error == bhttp::error::need_more) break;
    FUZZ_CHECK(!error);
    if (!parser.is_done()) break;
    const auto& response = parser.get();
    FUZZ_CHECK(response.version() == 11);
    const unsigned status = response.result_int();
    received.remove_prefix(used);
    // The interim reply is the server's own, a status line alone.
    if (status == 100) continue;
    FUZZ_CHECK(response.count(bhttp::field::date) == 1);
    FUZZ_CHECK(response.count(bhttp::field::content_length) == 1);
    FUZZ_CHECK(response[bhttp::field::server] == "zelto-native");
    replies.statuses.push_back(status);
    replies.closing = is_refusal(status) || !response.keep_alive();
  }
  return replies;
}

// The rule's order, written out again to check the choice against: 0 for
// nothing at stake, a connection silent past the grace since its opening
// and a stalled body; 1 for bodies beyond those kept; 2 for one opening
// within the grace and the one arriving; 3 for bodies kept; 4 never.
int rank_of(const http::RoomEntry& entry, bool bodies_in_excess,
            Clock::time_point now, Clock::duration grace) {
  switch (entry.stake) {
    case http::Stake::NOTHING:
      return 0;
    case http::Stake::OPENING:
      return now - entry.since >= grace ? 0 : 2;
    case http::Stake::ARRIVING:
      return 2;
    case http::Stake::BODY:
      if (now - entry.since >= grace) return 0;
      return bodies_in_excess ? 1 : 3;
    case http::Stake::HELD:
      return 4;
  }
  return 4;
}

// Chooses by the real rule, and checks that what it chose has the least at
// stake: no request in flight goes while a connection without one could,
// and a body in flight goes for a connection only beyond those kept.
std::optional<std::size_t> choose(const std::vector<http::RoomEntry>& entries,
                                  http::RoomNeed need, Clock::time_point now,
                                  const http::ListenerLimits& limits) {
  const std::optional<std::size_t> chosen = http::cheapest_to_close(
      entries, need, http::RoomTerms{now, limits.body_grace, MAX_BODIES});
  std::size_t coming = 0;
  for (const http::RoomEntry& entry : entries) {
    if (entry.stake == http::Stake::BODY &&
        now - entry.since < limits.body_grace) {
      ++coming;
    }
  }
  const bool excess = coming > MAX_BODIES;
  const int highest = need == http::RoomNeed::CONNECTION ? 2 : 3;
  int least = 5;
  for (const http::RoomEntry& entry : entries) {
    if (need == http::RoomNeed::BYTES && entry.bytes == 0) continue;
    const int rank = rank_of(entry, excess, now, limits.body_grace);
    if (rank <= highest) least = std::min(least, rank);
  }
  if (!chosen) {
    FUZZ_CHECK(least == 5);
    return chosen;
  }
  FUZZ_CHECK(rank_of(entries[*chosen], excess, now, limits.body_grace) ==
             least);
  return chosen;
}

// The rule over the shard's connections as they stand, for one more
// connection and for bytes.
void check_rule(const http::Shard& shard) {
  std::vector<http::RoomEntry> entries;
  for (const std::shared_ptr<http::Connection>& connection : shard.open) {
    entries.push_back(http::room_entry(
        connection->machine,
        connection->charged_buffer + connection->charged_body));
  }
  choose(entries, http::RoomNeed::BYTES, virtual_time, shard.limits);
  entries.push_back({http::Stake::ARRIVING, virtual_time, 0, {}});
  // The one arriving may always go: it waits then.
  FUZZ_CHECK(
      choose(entries, http::RoomNeed::CONNECTION, virtual_time, shard.limits)
          .has_value());
}

std::size_t client_of(const World& world, const http::Request& request) {
  const auto* stream = std::get_if<std::shared_ptr<http::ScriptedStream>>(
      &request.connection->link);
  FUZZ_CHECK(stream != nullptr);
  for (std::size_t i = 0; i < world.clients.size(); ++i) {
    if (world.clients[i].stream == *stream) return i;
  }
  FUZZ_CHECK(false);
  return 0;
}

// The holder takes the next request from receive(); false when none
// waits.
bool take(World& world) {
  auto got = http::receive(world.listener, milliseconds(0));
  FUZZ_CHECK(got.ok());
  if (!got.value()) return false;
  Holding holding{std::move(*got.value())};
  http::Request& request = holding.request;
  FUZZ_CHECK(request.connection != nullptr && request.held != nullptr);
  FUZZ_CHECK(request.body.size() <= BODY_CAP);
  holding.client = client_of(world, request);
  const http::Connection& connection = *request.connection;
  holding.open = !connection.retired &&
                 http::phase(connection.machine) == http::Phase::HANDED_OVER;
  if (request.body_status == http::BodyStatus::NOT_READ) {
    // A request handed over is open with it until its holder lets go, and
    // none comes after a reply that closes its connection or a refusal.
    FUZZ_CHECK(holding.open);
    const Client& client = world.clients[holding.client];
    FUZZ_CHECK(!read_replies(client.stream->received).closing);
    FUZZ_CHECK(!client.answered_a_close);
  } else {
    ++world.bodies_back;
    // A body read whole or to its cap stays with its holder.
    if (request.body_status == http::BodyStatus::COMPLETE ||
        request.body_status == http::BodyStatus::CUT) {
      FUZZ_CHECK(holding.open);
    }
  }
  world.held.push_back(std::move(holding));
  return true;
}

// A body of many pieces, more than one write takes.
const std::vector<std::string_view>& many_pieces() {
  static const auto* const PIECES = new std::vector<std::string_view>(
      http::MAX_OUTPUT_BUFFERS + 5, std::string_view("piece"));
  return *PIECES;
}

// The holder answers the first request it holds, taking one if it holds
// none.
void answer(World& world) {
  if (world.held.empty() && !take(world)) return;
  Holding holding = std::move(world.held.front());
  world.held.pop_front();
  http::Request& request = holding.request;
  Client& client = world.clients[holding.client];
  const http::BodyStatus status = request.body_status;
  client.answered_a_close |= !request.held->reader.parser->get().keep_alive();
  if (status != http::BodyStatus::NOT_READ) {
    // The body's bytes live in the reply's owner until it is out.
    auto owner = std::make_shared<std::string>(std::move(request.body));
    const std::string_view bytes = *owner;
    const unsigned code =
        status == http::BodyStatus::COMPLETE || status == http::BodyStatus::CUT
            ? 201
            : 422;
    client.replied.push_back(code);
    http::reply(std::move(request), code, {}, http::Body{owner, bytes});
    return;
  }
  const std::uint32_t choice = world.random.next(8);
  // Dropped unanswered: its connection closes.
  if (choice == 0) return;
  if (http::request_method(request) != "POST") {
    client.replied.push_back(200);
    http::reply(std::move(request), 200, {},
                choice == 1 ? http::Body{nullptr, {}, many_pieces()}
                            : http::Body{nullptr, "ok"});
    return;
  }
  ++world.bodies_asked;
  http::read_body(std::move(request), BODY_CAP);
}

void open(World& world, Client& client) {
  client.opened = true;
  http::admit(world.state, *world.shard, http::Link(client.stream));
}

void pass_time(World& world, milliseconds by) {
  virtual_time += by;
  http::sweep_deadlines(*world.shard);
}

// What holds after every step.
void check_step(const World& world) {
  const http::Shard& shard = *world.shard;
  const http::ThreadAccount& account = http::thread_account();
  FUZZ_CHECK(shard.open.size() <= shard.limits.max_connections);
  std::size_t charged = 0;
  for (const std::shared_ptr<http::Connection>& connection : shard.open) {
    const http::Machine& machine = connection->machine;
    const http::Phase phase = http::phase(machine);
    FUZZ_CHECK(!connection->retired && phase != http::Phase::CLOSED);
    charged += connection->charged_buffer + connection->charged_body;
    // A write phase always has bytes to write.
    if (phase == http::Phase::WRITING ||
        phase == http::Phase::SENDING_CONTINUE) {
      http::OutputBuffers buffers;
      const std::size_t count = http::pending_output(machine, buffers);
      FUZZ_CHECK(count > 0 && buffers[0].size() > 0);
    }
    // The driver answered what the machine asked for.
    const http::Next next = http::next_step(machine);
    FUZZ_CHECK(next != http::Next::HAND_OVER && next != http::Next::BODY_ROOM);
    // No machine grows its memory without asking.
    FUZZ_CHECK(http::read_buffer_capacity(machine) <=
               connection->charged_buffer);
    FUZZ_CHECK(
        http::body_capacity(machine) <=
        std::max(connection->charged_body + RESERVE_SLACK, RESERVE_SLACK));
  }
  // The account holds what its open connections were charged.
  FUZZ_CHECK(account.shards.size() <= 1);
  FUZZ_CHECK(account.held == charged);
  FUZZ_CHECK(account.held <= shard.limits.request_bytes);
  // A request the holder holds is never closed for room, nor by anything
  // but its holder.
  for (const Holding& holding : world.held) {
    if (!holding.open) continue;
    const http::Connection& connection = *holding.request.connection;
    FUZZ_CHECK(!connection.retired &&
               http::phase(connection.machine) == http::Phase::HANDED_OVER);
  }
  check_rule(shard);
}

bool queue_empty(http::ListenerState& state) {
  const http::MutexLock hold(state.mutex);
  return state.queue.empty();
}

std::vector<std::string_view> streams_of(std::string_view input) {
  std::vector<std::string_view> streams;
  while (streams.size() + 1 < MAX_CLIENTS) {
    const std::size_t at = input.find(SEPARATOR);
    if (at == std::string_view::npos) break;
    streams.push_back(input.substr(0, at));
    input.remove_prefix(at + SEPARATOR.size());
  }
  streams.push_back(input);
  return streams;
}

// One step of the schedule.
void play_step(World& world, const std::vector<std::size_t>& sending,
               std::size_t piece) {
  const std::uint32_t action = world.random.next(10);
  if (action < 5 && !sending.empty()) {
    Client& client = world.clients[sending[world.random.next(
        static_cast<std::uint32_t>(sending.size()))]];
    if (!client.opened) {
      open(world, client);
      return;
    }
    const std::size_t n = std::min<std::size_t>(
        1 + world.random.next(static_cast<std::uint32_t>(piece)),
        client.to_send.size());
    client.stream->inbox.append(client.to_send.substr(0, n));
    client.to_send.remove_prefix(n);
    // Done, it closes its side or keeps the connection open.
    if (client.to_send.empty()) {
      client.done_sending = true;
      client.stream->ended = world.random.next(2) == 0;
    }
    http::deliver(*client.stream);
  } else if (action == 5) {
    while (take(world) && world.take_all) {
    }
  } else if (action == 6) {
    answer(world);
  } else if (action < 9) {
    Client& client = world.clients[world.random.next(
        static_cast<std::uint32_t>(world.clients.size()))];
    client.stream->quota += world.random.next(300);
    http::deliver(*client.stream);
  } else if (world.random.next(8) == 0) {
    // A client resets its connection, at any step of its exchange.
    Client& client = world.clients[world.random.next(
        static_cast<std::uint32_t>(world.clients.size()))];
    if (client.opened && !client.stream->reset) {
      client.stream->reset = true;
      client.stream->inbox.clear();
      client.to_send = {};
      client.done_sending = true;
      http::deliver(*client.stream);
    }
  } else {
    pass_time(world, milliseconds(world.random.next(120)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) return 0;
  virtual_time = Clock::time_point(std::chrono::hours(1));
  World world;
  // The first byte: the largest piece a client sends at a time; the
  // second: whether the holder takes every waiting request at once, the
  // shard's connection cap, and whether the budget is small.
  const std::size_t piece = 1 + data[0] % 64;
  world.take_all = (data[1] & 1) != 0;
  const std::size_t cap = 1 + (data[1] >> 1) % 4;
  const std::size_t budget = (data[1] & 8) != 0 ? SMALL_BUDGET : BUDGET;
  const http::ListenerLimits limits = fuzz_limits(cap, budget);
  world.state = std::make_shared<http::ListenerState>(limits);
  world.state->shards.push_back(std::make_unique<http::Shard>(io(), limits));
  world.shard = world.state->shards.front().get();
  world.listener = http::Listener(world.state);

  const std::string_view input(reinterpret_cast<const char*>(data) + 2,
                               size - 2);
  std::uint64_t seed = 1469598103934665603ULL;
  for (const char c : input) {
    seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  world.random.state = seed;
  for (const std::string_view stream : streams_of(input)) {
    Client& client = world.clients.emplace_back();
    client.to_send = stream;
    client.stream = std::make_shared<http::ScriptedStream>(io().context);
  }

  // Until every client has sent all it has and the holder is idle.
  for (int step = 0; step < 100'000; ++step) {
    std::vector<std::size_t> sending;
    for (std::size_t i = 0; i < world.clients.size(); ++i) {
      const Client& client = world.clients[i];
      if (!client.done_sending) sending.push_back(i);
    }
    if (sending.empty() && world.held.empty() && queue_empty(*world.state)) {
      break;
    }
    play_step(world, sending, piece);
    settle();
    check_step(world);
  }

  // The holder answers the rest, the clients send and read everything and
  // end, and time passes every deadline: every body asked for must have
  // come back.
  for (int round = 0; round < 64; ++round) {
    while (take(world)) {
    }
    while (!world.held.empty()) answer(world);
    settle();
    for (Client& client : world.clients) {
      if (!client.opened) open(world, client);
      client.stream->inbox.append(client.to_send);
      client.to_send = {};
      client.stream->quota += std::size_t{1} << 20;
      client.stream->ended = true;
      http::deliver(*client.stream);
    }
    settle();
    pass_time(world, milliseconds(1000));
    settle();
    check_step(world);
  }
  FUZZ_CHECK(queue_empty(*world.state));
  FUZZ_CHECK(world.held.empty());
  FUZZ_CHECK(world.bodies_back == world.bodies_asked);
  FUZZ_CHECK(world.shard->open.empty());
  FUZZ_CHECK(world.shard->waiting.empty());
  FUZZ_CHECK(http::thread_account().held == 0);
  for (const Client& client : world.clients) {
    // Taken in, or waited and ended: either way its stream is closed.
    FUZZ_CHECK(client.stream->closed);
    const Replies replies = read_replies(client.stream->received);
    // The holder's replies in the order it gave them, a refusal of the
    // server's last.
    std::vector<unsigned> holders = replies.statuses;
    if (!holders.empty() && is_refusal(holders.back())) holders.pop_back();
    FUZZ_CHECK(holders.size() <= client.replied.size());
    FUZZ_CHECK(
        std::equal(holders.begin(), holders.end(), client.replied.begin()));
  }

  // The listener closes as close_listener() closes it, its shard on its
  // own thread, here this one: the shard leaves the thread's account, and
  // its sweep ends.
  http::close_shard(*world.shard);
  world.shard->sweep.cancel();
  settle();
  FUZZ_CHECK(http::thread_account().shards.empty());
  // Closed already: the Listener has nothing left to wait for.
  world.listener.state.reset();
  world.state.reset();
  settle();
  return 0;
}
